// Hashes, signatures and the text forms of binary data used by containers and packages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pexa::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

std::string hex(std::string_view bytes);  // lower case
inline std::string hex(const Digest& d) {
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
// Either case; nothing for an odd length or a non-hex character.
std::optional<std::string> hex_decode(std::string_view text);

enum class Alphabet { Standard, UrlSafe };  // "+/" or "-_"
enum class Padding {
  Required,  // "=" up to a multiple of four
  None,      // "=" refused
};
std::string base64_encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard,
                          Padding padding = Padding::Required);
// Strict: only the given alphabet, padding as asked, and unused trailing bits must be zero.
std::optional<std::string> base64_decode(std::string_view text, Alphabet alphabet, Padding padding);

// True when the 32 bytes decode to a point of the Ed25519 curve (the check a verifying key gets
// before use; small-order points pass, as ordinary RFC 8032 verification allows them).
bool ed25519_public_key_valid(std::string_view key);

// Ordinary RFC 8032 verification (not the strict variant). False for keys or signatures of the
// wrong length.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature);

// A private key for developer tooling and tests.
class SigningKey {
 public:
  // A PEM file as `openssl genpkey -algorithm ed25519` writes it.
  static Result<SigningKey> load_pem(const std::filesystem::path& file);
  static SigningKey generate();

  std::string public_key() const;                    // 32 raw bytes
  std::string sign(std::string_view message) const;  // 64 raw bytes

 private:
  explicit SigningKey(std::shared_ptr<void> pkey) : pkey_(std::move(pkey)) {}
  std::shared_ptr<void> pkey_;  // EVP_PKEY
};

}  // namespace pexa::crypto
