/*
 * Wraps an OpenSSL EVP digest context behind Sha256 so bytes can be fed in pieces and finished
 * once into lower-case hex. It also checks the two textual forms a published digest may take.
 */
#include "runtime/sha256.h"

#include <openssl/evp.h>

#include "common/text.h"

namespace qv {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // False when allocation or initialization failed. From then on update does nothing and
  // hex_digest returns empty.
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (ctx_->ok) ctx_->ok = EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1;
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A hash that failed gives no digest, which matches no published one.
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md, digest, &len) != 1) return {};
  // Finalizing ends the context, so a second call returns an empty string.
  ctx_->ok = false;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[digest[i] >> 4];
    // Each byte gives two digits, high nibble first: 171 becomes "ab".
    hex += digits[digest[i] & 15];
  }
  return hex;
}

std::optional<std::string> parse_sha256_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  return ascii_lower(text);
}

std::optional<std::string> parse_sha256_digest(std::string_view text) {
  if (!text.starts_with("sha256:")) return std::nullopt;
  return parse_sha256_hex(text.substr(7));
}

}  // namespace qv
