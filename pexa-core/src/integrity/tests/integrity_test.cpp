/*
 * Checks the package hash, the signed message and signature verification on real folders in a
 * temporary directory. A fixture writes files and signs manifests through the same sign_message
 * that verification uses. One test builds the hash input by hand, which fixes its exact format;
 * the others compare hashes or change one thing and look at the error. Error texts are compared as
 * well as kinds, so changing the wording or the order of checks breaks tests here.
 */
#include "integrity/integrity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/testing/temp_dir.hpp"
#include "crypto/crypto.hpp"

namespace pexa::integrity {
namespace {

using Kind = IntegrityError::Kind;

// Gives each test its own temporary package folder, with qac.json as the manifest.
class Package : public ::testing::Test {
 protected:
  // Also called by hand inside one test; it takes the path again and does not empty the folder.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
  }

  void put(const std::string& rel, std::string_view bytes) { tmp_.write(rel, bytes); }
  fs::path manifest() const { return root_ / "qac.json"; }
  // Records a failure and returns "" when hashing fails, so a test can go on comparing.
  std::string hash() {
    auto h = content_hash(root_, manifest());
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : "";
  }
  // Writes the manifest with an integrity block signed by `key`.
  void sign(json::Json m, const crypto::SigningKey& key) {
    // Signing runs in two passes: the manifest is written without the block, hashed and signed,
    // then written again with it. This works because the block is left out of the hash.
    m.erase("integrity");
    put("qac.json", json::pretty(m));
    auto msg = sign_message(root_, manifest());
    ASSERT_TRUE(msg) << msg.error().message();
    m["integrity"] = {{"algorithm", "sha256"},
                      {"content_hash", msg->hash},
                      {"signature", crypto::base64_encode(key.sign(msg->message))}};
    put("qac.json", json::pretty(m));
  }

  pexa::testing::TempDir tmp_{"pexa-integrity"};
  fs::path root_;
};

TEST_F(Package, HashInputIsFileLinesInComponentOrderThenTheCanonicalManifest) {
  // The names a.txt, a/b.txt and a-b/c sort differently by component than as plain text.
  put("a.txt", "1");
  put("a/b.txt", "2");
  put("a-b/c", "3");
  put(".DS_Store", "4");
  // A backslash inside a single file name, which must appear as "x/y" in the hash input.
  put("x\\y", "5");
  put("manifest.json", "6");  // only qac.json is the manifest here
  put("qac.json",
      "{\n  \"version\": \"1.0\", \"id\": \"demo\",\n  \"integrity\": {\"algorithm\": \"sha256\"},\n"
      "  \"z\": [1, -2, 2.5, 18446744073709551615, \"\\u00e9\\u0001\\n\\\"/\", {\"b\": 1, \"a\": "
      "null}]\n}\n");
  const std::string canonical =
      "{\"id\":\"demo\",\"version\":\"1.0\",\"z\":[1,-2,2.5,18446744073709551615,\"\xC3\xA9\\u0001\\n\\\"/\","
      "{\"a\":null,\"b\":1}]}";
  std::string input;
  // Listed in the expected order. The hidden file counts like any other.
  for (auto [name, bytes] : {std::pair{".DS_Store", "4"},
                             {"a/b.txt", "2"},
                             {"a-b/c", "3"},
                             {"a.txt", "1"},
                             {"manifest.json", "6"},
                             {"x/y", "5"}})
    input += std::string(name) + ":" + crypto::sha256_hex(bytes) + "\n";
  input += "manifest.json:" + crypto::sha256_hex(canonical) + "\n";
  EXPECT_EQ(hash(), crypto::sha256_hex(input));
}

TEST_F(Package, ManifestAloneGivesOneLine) {
  put("qac.json", "{\"id\":\"x\"}");
  EXPECT_EQ(hash(), crypto::sha256_hex("manifest.json:" + crypto::sha256_hex("{\"id\":\"x\"}") + "\n"));
}

TEST_F(Package, HashFollowsContentNotManifestLayout) {
  put("nodes/n/node.json", "{}");
  put("qac.json", R"({"id": "p", "version": "1", "integrity": {"content_hash": "x"}})");
  const std::string base = hash();
  // One change to the package and whether the hash must stay equal to the base.
  struct Case {
    const char* what;
    const char* file;
    const char* bytes;
    bool same;
  };
  const Case cases[] = {
      {"members reordered, white space", "qac.json", "{ \"version\" : \"1\",\n\"id\":\"p\" }", true},
      {"integrity changed", "qac.json", R"({"id":"p","version":"1","integrity":{"signature":"y"}})", true},
      {"member changed", "qac.json", R"({"id":"p","version":"2"})", false},
      {"file byte changed", "nodes/n/node.json", "{ }", false},
      {"hidden file added", ".DS_Store", "", false},
  };
  for (const Case& c : cases) {
    // This does not clear the folder, so each round rewrites both files to undo the previous case.
    // The hidden file added by the last case is never removed, so that case has to stay last.
    SetUp();
    put("nodes/n/node.json", "{}");
    put("qac.json", R"({"id":"p","version":"1"})");
    put(c.file, c.bytes);
    EXPECT_EQ(hash() == base, c.same) << c.what;
  }
}

TEST_F(Package, WalkFollowsLinksAndEndsOnCycles) {
  put("qac.json", "{}");
  put("real/f", "x");
  // The target is relative to the link's own folder. real/f is now listed under two paths, which
  // is allowed because neither folder is an ancestor of the other.
  fs::create_directory_symlink("real", root_ / "linked");
  const std::string with_link = hash();
  EXPECT_NE(with_link, "");

  // real/up leads to the package root, which is on the chain from the start.
  fs::create_directory_symlink("..", root_ / "real" / "up");
  auto cycle = content_hash(root_, manifest());
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().kind, Kind::Other);
  EXPECT_EQ(cycle.error().text.rfind("symbolic link cycle at ", 0), 0u) << cycle.error().text;
  // The cycle would hide the next case: the walk finishes before any file is read, so its error
  // would come first.
  fs::remove(root_ / "real" / "up");

  // The walk lists the dangling link as a file, so the error comes from reading it.
  fs::create_symlink("missing", root_ / "dangling");
  auto dangling = content_hash(root_, manifest());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(),
            "integrity: READ-FAIL " + (root_ / "dangling").string() +
                ": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  std::vector<fs::path> files;
  EXPECT_FALSE(collect(root_ / "absent", files));
}

TEST_F(Package, VerifyQacEdgeCases) {
  const crypto::SigningKey author = crypto::SigningKey::generate();
  const json::Json base = {{"id", "demo"}, {"version", "1.2.0"}, {"title", "Demo"}};
  put("docs/readme.md", "hello");

  sign(base, author);
  ASSERT_TRUE(verify_qac(root_, manifest(), author.public_key()));
  // The inner lambda returns the file's text in a temporary that lives until the parse is done.
  auto signed_json = json::parse(*[&] {
    std::ifstream in(manifest());
    return std::optional<std::string>(std::string(std::istreambuf_iterator<char>(in), {}));
  }());
  const json::Json good = *signed_json;
  const std::string sig = good["integrity"]["signature"];

  // Returns the good manifest with one member of the block replaced, or removed when the value is
  // null.
  auto with = [&](const char* key, json::Json value) {
    json::Json m = good;
    if (value.is_null()) {
      m["integrity"].erase(key);
    } else {
      m["integrity"][key] = std::move(value);
    }
    return json::pretty(m);
  };
  // The same digest in capitals, to show that the comparison is on text and not on the decoded
  // bytes.
  std::string upper = good["integrity"]["content_hash"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 63 bytes encode to 84 characters without padding. The text is valid base64, so the case gets
  // past the decoder and reaches the length check.
  std::string short_sig = crypto::base64_encode(
      crypto::base64_decode(sig, crypto::Alphabet::Standard, crypto::Padding::Required)->substr(0, 63));
  std::string bad_key(32, '\0');
  bad_key[0] = 2;  // no curve point has y = 2

  // `message` is the start of the expected error text; anything after it is ignored.
  struct Case {
    const char* what;
    std::string manifest;
    std::string key;
    std::string message;
  };
  const std::string key = author.public_key();
  // The package file is not touched by these cases, so the differences come from the manifest and
  // the key alone. Dropping two characters from the signature removes exactly its "==", since 64
  // bytes leave one byte in the last group.
  const Case cases[] = {
      {"no integrity", json::pretty(base), key, "integrity: поле integrity отсутствует в манифесте"},
      {"not an object", "[1]", key, "integrity: поле integrity отсутствует в манифесте"},
      {"not JSON", "{", key, "integrity: EOF while parsing"},
      {"algorithm in capitals", with("algorithm", "SHA256"), key, "integrity: неизвестный алгоритм SHA256"},
      {"algorithm missing", with("algorithm", nullptr), key, "integrity: неизвестный алгоритм ?"},
      {"content_hash not text", with("content_hash", 5), key, "integrity: content_hash"},
      {"signature missing", with("signature", nullptr), key, "integrity: signature"},
      {"upper-case digest", with("content_hash", upper), key,
       "integrity: чексумма не совпадает (файлы изменены)"},
      {"line break", with("signature", sig + "\n"), key, "integrity: signature b64"},
      {"padding missing", with("signature", sig.substr(0, sig.size() - 2)), key, "integrity: signature b64"},
      {"63 bytes", with("signature", short_sig), key, "integrity: signature slice"},
      {"key off the curve", with("signature", sig), bad_key, "integrity: author pubkey"},
      {"other author", with("signature", sig), crypto::SigningKey::generate().public_key(),
       "integrity: подпись автора недействительна"},
  };
  for (const Case& c : cases) {
    put("qac.json", c.manifest);
    auto r = verify_qac(root_, manifest(), c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message)
        << c.what << ": " << r.error().message();
  }

  // Puts back the correctly signed manifest, so the changed file is the single difference.
  put("qac.json", json::pretty(good));
  put("docs/readme.md", "changed");
  auto changed = verify_qac(root_, manifest(), key);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, Kind::ChecksumMismatch);

  // A manifest that cannot be read gives the system's error, not a missing integrity block.
  auto missing = verify_qac(root_, root_ / "absent.json", key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "integrity: No such file or directory (os error 2)");
}

TEST_F(Package, MessageWithoutIdAndVersionIsHashAndTwoBars) {
  // The id is a number, which counts as empty just like the absent version.
  put("qac.json", R"({"id": 5})");
  auto m = sign_message(root_, manifest());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->message, m->hash + "||");
  const crypto::SigningKey author = crypto::SigningKey::generate();
  // A package without id and version can still be signed and verified, since both sides build the
  // same message.
  sign(json::Json{{"title", "t"}}, author);
  EXPECT_TRUE(verify_qac(root_, manifest(), author.public_key()));
}

// Two files removed and one added whose name spells their two lines: the hash input would be the same
// bytes, so the author's signature would still verify. Such a name is refused instead.
TEST_F(Package, ANameThatForgesLinesOfTheHashIsRefused) {
  const crypto::SigningKey author = crypto::SigningKey::generate();
  put("a.txt", "first");
  put("b.txt", "second");
  sign(json::Json{{"id", "p"}, {"version", "1.0"}}, author);
  ASSERT_TRUE(verify_qac(root_, manifest(), author.public_key()));

  ASSERT_TRUE(fs::remove(root_ / "a.txt") && fs::remove(root_ / "b.txt"));
  // The name holds the whole first line and the start of the second; the file's content supplies
  // the second hash.
  const std::string forged = "a.txt:" + crypto::sha256_hex("first") + "\nb.txt";
  put(forged, "second");
  // The forgery is real: its line is the two lines it replaced.
  EXPECT_EQ(forged + ":" + crypto::sha256_hex("second") + "\n",
            "a.txt:" + crypto::sha256_hex("first") + "\nb.txt:" + crypto::sha256_hex("second") + "\n");
  // The manifest still carries the original signature. The refusal comes while the hash is being
  // built, so the kind is Other and not ChecksumMismatch.
  auto got = verify_qac(root_, manifest(), author.public_key());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Other);
  EXPECT_EQ(got.error().message(),
            "integrity: file name holds a control or bidirectional format character: a.txt:" +
                crypto::sha256_hex("first") + "\\u{A}b.txt");
  // Removed so that the next refusal can come only from the bidirectional character.
  fs::remove(root_ / forged);

  // A bidirectional override in a name is refused the same way; an ordinary colon is not.
  put("docs/report\u202Etxt.exe", "x");
  auto bidi = content_hash(root_, manifest());
  ASSERT_FALSE(bidi);
  EXPECT_EQ(bidi.error().message(),
            "integrity: file name holds a control or bidirectional format character: docs/report\\u{202E}txt.exe");
  // The refused name goes before the colon is tried. Hashing alone is checked here, since the
  // manifest's signature no longer fits the changed files.
  fs::remove_all(root_ / "docs");
  put("a:b.txt", "colon");
  EXPECT_TRUE(content_hash(root_, manifest()));
}

}  // namespace
}  // namespace pexa::integrity
