#pragma once
// Compresses a test page file the way the build's page table does, for tables made in a test.
#include <brotli/encode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

inline std::vector<unsigned char> brotli_pack(const std::string& raw) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &n, out.data());
  out.resize(n);
  return out;
}

}  // namespace qv::test
