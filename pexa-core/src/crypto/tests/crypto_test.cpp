/*
 * Pins the hash, text and signature functions to known values and to what they must refuse. Fixed
 * digests and an RFC signature check agreement with the standards, and round trips check that
 * encoder and decoder, or signer and verifier, agree with each other. The refusal cases matter as
 * much as the accepted ones, since callers depend on the decoders being strict.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace pexa::crypto {
namespace {

// For well-formed constants only: the optional is dereferenced without a check.
std::string unhex(std::string_view h) { return *hex_decode(h); }

TEST(Sha256, KnownDigestsAndIncrementalFeed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(hex(h.finish()), sha256_hex("abc"));
  h.update("abc");  // a finished hash starts over
  EXPECT_EQ(hex(h.finish()), sha256_hex("abc"));
}

TEST(Hex, LowerCaseOutEitherCaseIn) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(hex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

// One decoder call and its expected result; nullopt means that the text must be refused.
struct B64Case {
  const char* text;
  Alphabet alphabet;
  Padding padding;
  std::optional<std::string> bytes;
};

TEST(Base64, DecodeIsStrict) {
  // Chosen to hit both characters that differ between the alphabets: FB FF splits into 62, 63 and
  // 60, "+/8" or "-_8".
  const std::string fb("\xfb\xff", 2);
  const B64Case cases[] = {
      {"", Alphabet::Standard, Padding::Required, ""},
      {"Zm9vYg==", Alphabet::Standard, Padding::Required, "foob"},
      {"Zm9vYg", Alphabet::Standard, Padding::Required, std::nullopt},  // padding missing
      {"Zm9vYg", Alphabet::UrlSafe, Padding::None, "foob"},
      {"Zm9vYg==", Alphabet::UrlSafe, Padding::None, std::nullopt},       // padding refused
      {"Zm9vYh==", Alphabet::Standard, Padding::Required, std::nullopt},  // trailing bits set
      {"Zm9vYg=", Alphabet::Standard, Padding::Required, std::nullopt},
      {"Zm9vY===", Alphabet::Standard, Padding::Required, std::nullopt},
      {"Zm9v\n", Alphabet::Standard, Padding::Required, std::nullopt},
      {"+/8=", Alphabet::Standard, Padding::Required, fb},
      {"+/8=", Alphabet::UrlSafe, Padding::Required, std::nullopt},  // wrong alphabet
      {"-_8", Alphabet::UrlSafe, Padding::None, fb},
      {"-_8", Alphabet::Standard, Padding::None, std::nullopt},
      {"Z", Alphabet::UrlSafe, Padding::None, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text, c.alphabet, c.padding), c.bytes) << c.text;
  }
}

TEST(Base64, EncodeRoundTripsEveryLength) {
  std::string bytes;
  // The lengths 0 to 69 cover each remainder modulo 3 many times, so full groups and both kinds of
  // tail are tested.
  for (int n = 0; n < 70; ++n) {
    for (auto a : {Alphabet::Standard, Alphabet::UrlSafe}) {
      for (auto p : {Padding::Required, Padding::None}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes, a, p), a, p), bytes) << n;
      }
    }
    // Appended after the checks, so the first round tests empty input. The cast wraps modulo 256:
    // 250, then 287 becomes 31, which mixes high and low bytes.
    bytes += static_cast<char>(n * 37 + 250);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2), Alphabet::UrlSafe, Padding::None), "-_8");
}

// RFC 8032, section 7.1, test 2.
TEST(Ed25519, VerifiesTheRfcVectorAndNothingElse) {
  const std::string key = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string msg = unhex("72");
  const std::string sig = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519_public_key_valid(key));
  EXPECT_TRUE(ed25519_verify(key, msg, sig));
  // The signed message is the byte 72, "r"; "s" is 73, a change of a single bit.
  EXPECT_FALSE(ed25519_verify(key, "s", sig));
  std::string bad = sig;
  // Byte 5 lies in the first half of the signature, the encoded point R.
  bad[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, msg, bad));
  EXPECT_FALSE(ed25519_verify(key, msg, sig.substr(0, 63)));
  EXPECT_FALSE(ed25519_verify(key.substr(1), msg, sig));
}

TEST(Ed25519, PointCheckRefusesBytesOffTheCurve) {
  // Builds a key from a small y. The encoding is little-endian, so the value goes into the first
  // byte and the sign of x into the top bit of the last.
  auto y = [](unsigned char v, bool sign = false) {
    std::string k(32, '\0');
    k[0] = static_cast<char>(v);
    if (sign) k[31] = static_cast<char>(0x80);
    return k;
  };
  // y = 2, 7 and 8 have no x on the curve; 0, 1, 3 do (small-order points included).
  for (unsigned char v : {2, 7, 8}) EXPECT_FALSE(ed25519_public_key_valid(y(v))) << int(v);
  // y = 3 is tried with the sign bit set, so the case also covers masking that bit out of y.
  for (unsigned char v : {0, 1, 3}) EXPECT_TRUE(ed25519_public_key_valid(y(v, v == 3))) << int(v);
  EXPECT_FALSE(ed25519_public_key_valid(std::string(31, '\0')));
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  SigningKey k = SigningKey::generate();
  const std::string sig = k.sign("message");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ed25519_public_key_valid(k.public_key()));
  EXPECT_TRUE(ed25519_verify(k.public_key(), "message", sig));
  // A valid signature must fail under an unrelated key.
  EXPECT_FALSE(ed25519_verify(SigningKey::generate().public_key(), "message", sig));
  EXPECT_FALSE(SigningKey::load_pem("/nonexistent/key.pem"));
}

}  // namespace
}  // namespace pexa::crypto
