#pragma once
// SHA-256 of downloads, computed while they are written (OpenSSL libcrypto), and the published
// forms a digest arrives in.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; ends this hash. Empty when hashing failed.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Exactly 64 hexadecimal digits, returned in lower case; nullopt for anything else.
std::optional<std::string> parse_sha256_hex(std::string_view text);

// A release listing's "sha256:<64 hex>"; any other form counts as no digest.
std::optional<std::string> parse_sha256_digest(std::string_view text);

}  // namespace qv
