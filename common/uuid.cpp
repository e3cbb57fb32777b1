/*
 * Fills 16 bytes from getrandom, looping over short reads and EINTR, then stamps the version and
 * variant bits and prints the bytes as lower-case hex in 8-4-4-4-12 groups.
 */
#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace qv {

std::string uuid_v4() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for a meeting id");
    }
    got += static_cast<size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become 10
  // (the variant).
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace qv
