/*
 * Hashes, encodes and checks bytes on top of OpenSSL: SHA-256, hex, base64 and Ed25519. OpenSSL
 * objects sit in owning handles, so early returns release them. The decoders report bad text as an
 * empty optional and the Ed25519 checks report failure as false. A streaming hash is restarted by
 * its own finish, while the one-shot digest keeps no state. A signing key holds its OpenSSL key
 * behind an untyped shared pointer, which keeps OpenSSL types out of the header.
 */
#include "crypto/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "common/c_handle.hpp"

namespace pexa::crypto {

namespace {

using MdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using BnCtx = CHandle<BN_CTX, BN_CTX_free>;
using Bn = CHandle<BIGNUM, BN_free>;

// The result carries no length and no terminating zero, so callers pass the size separately.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The position of a character is its 6-bit value; the two tables differ at 62 and 63 alone, which
// is why b64_value branches on the alphabet just for those.
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  // '=' ends up here too, which is how base64_decode refuses padding that it did not strip.
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct Sha256::State {
  MdCtx ctx{EVP_MD_CTX_new()};
};

// The context is initialised here so that update can be called straight away.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}
// Defined here because destroying the unique_ptr needs the complete State type, which the header
// only declares.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), d.data(), &n);
  // A finalised context takes no more data until it is initialised again; this makes the object
  // ready for the next message.
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
  return d;
}

Digest sha256(std::string_view bytes) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative table index. 0xAB gives
  // indexes 10 and 11, "ab".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // With an even length, text[i + 1] below stays in range. Empty text decodes to an empty string,
  // not to a failure.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const char* table = alphabet == Alphabet::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "foo" is 66 6F 6F, which splits into 25, 38, 61, 47
    // and gives "Zm9v".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two leftover bytes give three; the missing low
    // bits are zero. "b" (62) gives 24 and 32, "Yg", then "==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    if (rest == 2) out += table[(v >> 6) & 63];
    if (padding == Padding::Required) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::size_t data_len = text.size();
  if (padding == Padding::Required) {
    // At most two '=' are stripped below, so a third one stays in the data and fails the alphabet
    // lookup.
    if (text.size() % 4 != 0) return std::nullopt;
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  }
  // A single character left over carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = b64_value(text[i], alphabet);
    if (v < 0) return std::nullopt;
    // Old bits may shift out at the top: no more than 12 bits are pending at once. Over four
    // characters the pending count runs 6, 12 to 4, 10 to 2, 8 to 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Non-canonical text: bits left over that are not zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool ed25519_public_key_valid(std::string_view key) {
  if (key.size() != 32) return false;
  // Decompression: y from the low 255 bits, then x^2 = (y^2 - 1) / (d y^2 + 1) must be a square mod p.
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), e(BN_new());
  if (!ctx || !p || !d || !y || !t || !u || !v || !e) return false;
  // p = 2^255 - 19, the field prime.
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666
  Bn num(BN_new()), den(BN_new());
  BN_set_word(num.get(), 121665);
  // p - 121665 stands for -121665 mod p, which keeps the numerator non-negative.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

  std::string le(key);
  // The top bit of the last byte is the sign of x and not part of y.
  le[31] = static_cast<char>(le[31] & 0x7F);
  BN_lebin2bn(bytes_of(le), 32, y.get());
  // 255 bits can hold values from p upwards, so y is reduced before use.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());                  // y^2
  BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get());  // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());  // d y^2 + 1 (never 0: d is no square)
  // This must come before the power below, which would give 0 for x^2 = 0 and so count a valid
  // point as a non-square.
  if (BN_is_zero(u.get())) return true;                              // x = 0
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());  // x^2
  // e = (p - 1) / 2. Raising a non-zero value to e gives 1 for a square and p - 1 for a
  // non-square.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());  // Euler's criterion
  return BN_is_one(t.get());
}

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
  if (key.size() != 32 || signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key), key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 takes the whole message in one call. The result is compared with 1 because errors can
  // be negative, which a plain truth test would accept.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message),
                          message.size()) == 1;
}

Result<SigningKey> SigningKey::load_pem(const std::filesystem::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return err("cannot open " + file.string());
  EVP_PKEY* raw = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!raw) return err(file.string() + " is not a PEM private key");
  // Ownership is taken before the type check, so the early return for another key type frees the
  // key as well.
  std::shared_ptr<void> pkey(raw, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  if (EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519) return err(file.string() + " is not an Ed25519 key");
  return SigningKey(std::move(pkey));
}

SigningKey SigningKey::generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return SigningKey(std::shared_ptr<void>(raw, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }));
}

std::string SigningKey::public_key() const {
  std::string out(32, '\0');
  // n goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t n = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_.get()),
                              reinterpret_cast<unsigned char*>(out.data()), &n);
  out.resize(n);
  return out;
}

std::string SigningKey::sign(std::string_view message) const {
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_.get()));
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes_of(message),
                 message.size());
  sig.resize(n);
  return sig;
}

}  // namespace pexa::crypto
