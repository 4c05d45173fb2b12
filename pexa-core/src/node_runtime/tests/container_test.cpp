/*
 * Builds node containers in memory, sound or deliberately broken, and checks what the verifier
 * returns: the component with its parsed manifest, or an error with a kind and a text. A test
 * edits a Parts value, the fixture's build signs the manifest with key_ and zips the entries, and
 * verify checks the bytes against the public half of that key. The signature covers the manifest
 * and the manifest carries the component's digest, which ties the component to the signer. The
 * package tests lay such containers out in folders; the Base64 and data folder tests stand alone.
 */
#include "node_runtime/container.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "pexa/build_config.hpp"
#include "zip/tests/raw_zip.hpp"
#include "zip/zip.hpp"

namespace pexa::node_runtime {
namespace {

namespace fs = std::filesystem;
using Kind = NodeError::Kind;

// The explicit length keeps the NUL bytes: from the literal alone the string would end before the
// first one and be empty. It counts 8 header bytes and 20 of text.
const std::string kWasm("\0asm\x0d\x00\x01\x00 a component's bytes", 28);

json::OrderedJson manifest_for(std::string_view component) {
  return {{"node_id", "echo"},           {"version", "1.0.0"},
          {"author_email", "a@b.c"},     {"component_sha256", crypto::sha256_hex(component)},
          {"git_commit", "abc123"},      {"wit_hash", "w1"},
          {"compiled_at", 1700000000.5}, {"tarnel_version", "0.3.1"}};
}

// A container as the signing tool makes it; each part can be replaced to build a faulty one.
struct Parts {
  std::string component = kWasm;
  // Made from kWasm, not from `component`, so changing only the component leaves a well-signed
  // manifest whose digest no longer matches.
  std::string manifest = json::compact(manifest_for(kWasm));
  std::optional<std::string> signature;  // default: URL-safe, unpadded, over `manifest`
  std::vector<zip::NewEntry> extra;
  bool drop_signature = false;
  bool drop_component = false;
  std::string prefix;  // folder the three entries are placed in
  zip::Method method = zip::Method::Stored;
};

class Containers : public ::testing::Test {
 protected:
  std::string key_b64() const { return crypto::base64_encode(key_.public_key()); }
  // An Ed25519 signature has 64 bytes, which gives 86 characters without padding and 88 with it.
  std::string sign_b64u(std::string_view manifest, crypto::Padding pad = crypto::Padding::None) const {
    return crypto::base64_encode(key_.sign(manifest), crypto::Alphabet::UrlSafe, pad);
  }
  // Unless a signature is given, one is made over the manifest as it stands now, so an edited
  // manifest is still well signed. A test that wants a bad signature must set it.
  std::string build(const Parts& p) const {
    std::vector<zip::NewEntry> entries = p.extra;
    if (!p.drop_component) entries.push_back({p.prefix + "component.wasm", p.component});
    entries.push_back({p.prefix + "manifest.json", p.manifest});
    if (!p.drop_signature)
      entries.push_back({p.prefix + "signature.ed25519", p.signature ? *p.signature : sign_b64u(p.manifest)});
    return *zip::write(entries, p.method);
  }
  Result<VerifiedNode, NodeError> verify(std::string_view bytes) const {
    return verify_container(bytes, key_b64());
  }

  // GoogleTest makes a new fixture object for each test, so each starts with a fresh key.
  crypto::SigningKey key_ = crypto::SigningKey::generate();
};

TEST_F(Containers, SignedContainerVerifies) {
  for (zip::Method method : {zip::Method::Stored, zip::Method::Deflate}) {
    Parts p;
    p.method = method;
    // build writes these ahead of the real entries. The second ends in component.wasm, so a lookup
    // by anything less than the whole name would return the wrong bytes.
    p.extra = {{"README", "ignored"}, {"dir/component.wasm", "ignored too"}};
    auto v = verify(build(p));
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->component, kWasm);
    EXPECT_EQ(v->manifest.node_id, "echo");
    EXPECT_EQ(v->manifest.version, "1.0.0");
    EXPECT_EQ(v->manifest.author_email, "a@b.c");
    EXPECT_EQ(v->manifest.component_sha256, crypto::sha256_hex(kWasm));
    EXPECT_EQ(v->manifest.git_commit, "abc123");
    EXPECT_EQ(v->manifest.wit_hash, "w1");
    // A half has an exact binary form, so comparing the doubles for equality is sound.
    EXPECT_EQ(v->manifest.compiled_at, 1700000000.5);
    EXPECT_EQ(v->manifest.tarnel_version, "0.3.1");
  }
}

TEST_F(Containers, FailuresCarryTheirKindAndText) {
  const std::string good = build({});
  std::string bad_crc = good;
  // A stored entry keeps its bytes plain, so the component can be found in the archive. Byte 10
  // lies in its text; flipping a bit there leaves the ZIP structure intact but breaks the CRC.
  bad_crc[good.find(kWasm) + 10] ^= 1;

  auto manifest_with = [](const std::function<void(json::OrderedJson&)>& edit) {
    json::OrderedJson m = manifest_for(kWasm);
    edit(m);
    return json::compact(m);
  };
  // The same digest in the other letter case: the comparison is by text, so it must not match.
  std::string upper = crypto::sha256_hex(kWasm);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string signed_manifest = json::compact(manifest_for(kWasm));
  std::string altered = signed_manifest;
  // The text keeps its length and stays valid JSON with all its fields, so only the old signature
  // gives the change away.
  altered.replace(altered.find("a@b.c"), 5, "x@b.c");

  struct Case {
    const char* what;
    std::string container;
    Kind kind;
    std::string message;  // whole message, or its start when `prefix_only`
    bool prefix_only = false;
  };
  // Builds after the edit, so the signature covers the edited manifest unless the edit sets its
  // own. Otherwise a signature error could hide the error a case is about.
  auto mk = [&](std::function<void(Parts&)> edit) {
    Parts p;
    edit(p);
    return build(p);
  };
  // Where two things are wrong, the case fixes which one is reported: a missing signature entry
  // comes before an unreadable manifest. Cutting 30 bytes removes more than the 22-byte record
  // that ends a ZIP without a comment. The manifest that breaks off has 12 characters, hence
  // column 12.
  const Case cases[] = {
      {"not a ZIP", "MZ\x90 plainly not an archive", Kind::Archive, "zip: Unrecognized archive format"},
      {"truncated", good.substr(0, good.size() - 30), Kind::Archive, "zip: ", true},
      {"wrong CRC", bad_crc, Kind::Archive, "zip: ZIP bad CRC", true},
      {"no signature", mk([](Parts& p) { p.drop_signature = true; }), Kind::Archive,
       "zip: signature.ed25519: specified file not found in archive"},
      {"no signature, broken manifest", mk([](Parts& p) { p.drop_signature = true, p.manifest = "{"; }),
       Kind::Archive, "zip: signature.ed25519: specified file not found in archive"},
      {"no component", mk([](Parts& p) { p.drop_component = true; }), Kind::Archive,
       "zip: component.wasm: specified file not found in archive"},
      {"unknown method",
       zip::raw::raw_zip({{"component.wasm", 6, "imploded", zip::crc32("x"), 1},
                          zip::raw::stored("manifest.json", signed_manifest),
                          zip::raw::stored("signature.ed25519", sign_b64u(signed_manifest))}),
       Kind::Archive, "zip: component.wasm: unsupported compression method 6"},
      {"entries in a folder", mk([](Parts& p) { p.prefix = "node/"; }), Kind::Archive,
       "zip: component.wasm: specified file not found in archive"},
      {"manifest not JSON", mk([](Parts& p) { p.manifest = "{\"node_id\": "; }), Kind::Manifest,
       "manifest: EOF while parsing a value at line 1 column 12"},
      {"compiled_at missing",
       mk([&](Parts& p) { p.manifest = manifest_with([](auto& m) { m.erase("compiled_at"); }); }),
       Kind::Manifest, "manifest: missing field `compiled_at`", true},
      {"compiled_at as text",
       mk([&](Parts& p) { p.manifest = manifest_with([](auto& m) { m["compiled_at"] = "1700000000"; }); }),
       Kind::Manifest, "manifest: invalid type: string \"1700000000\", expected f64", true},
      {"key given twice", mk([](Parts& p) { p.manifest.insert(1, "\"node_id\":\"x\","); }), Kind::Manifest,
       "manifest: duplicate field `node_id`", true},
      {"text after the object", mk([](Parts& p) { p.manifest += " x"; }), Kind::Manifest,
       "manifest: trailing characters", true},
      {"signature with a line break", mk([&](Parts& p) { p.signature = sign_b64u(p.manifest) + "\n"; }),
       Kind::Signature, "signature: invalid"},
      {"signature of 63 bytes", mk([&](Parts& p) {
         // 63 bytes encode to exactly 84 characters, so the Base64 is valid and only the decoded
         // length is wrong.
         p.signature = crypto::base64_encode(key_.sign(p.manifest).substr(0, 63), crypto::Alphabet::UrlSafe,
                                             crypto::Padding::None);
       }),
       Kind::Signature, "signature: invalid"},
      {"manifest changed after signing",
       mk([&](Parts& p) { p.manifest = altered, p.signature = sign_b64u(signed_manifest); }), Kind::Signature,
       "signature: invalid"},
      {"upper-case digest",
       mk([&](Parts& p) { p.manifest = manifest_with([&](auto& m) { m["component_sha256"] = upper; }); }),
       Kind::Checksum, "checksum: wasm не совпадает с manifest.component_sha256"},
      {"component changed", mk([](Parts& p) { p.component[3] ^= 1; }), Kind::Checksum,
       "checksum: wasm не совпадает с manifest.component_sha256"},
  };
  for (const Case& c : cases) {
    auto v = verify(c.container);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().kind, c.kind) << c.what << ": " << v.error().message();
    const std::string got = v.error().message();
    EXPECT_EQ(c.prefix_only ? got.substr(0, c.message.size()) : got, c.message) << c.what << ": " << got;
  }
}

TEST_F(Containers, DecompressionBombFailsAsArchive) {
  // 300 MiB of zeros whose headers claim 1,000 bytes; reading stops at the 256 MiB bound.
  const std::string manifest = json::compact(manifest_for(kWasm));
  // The claimed 1,000 bytes are within the bound, so a check of the headers alone would pass; the
  // output itself has to be counted.
  const std::string container = zip::raw::raw_zip(
      {zip::raw::zstd_bomb("component.wasm", 300, 1000), zip::raw::stored("manifest.json", manifest),
       zip::raw::stored("signature.ed25519", sign_b64u(manifest))});
  auto v = verify(container);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Kind::Archive);
  // 256 * 1,048,576 = 268,435,456, while the whole entry would give 314,572,800 bytes.
  EXPECT_EQ(v.error().message(), "zip: decompressed size exceeds the limit of 268435456 bytes");
}

TEST_F(Containers, SignatureForms) {
  // Find a manifest whose signature uses "-" or "_", so the standard alphabet differs from it.
  Parts p;
  std::string sig;
  // `sig` starts empty, so the body runs at least once. Ed25519 gives the same signature for the
  // same text, so the counter in the manifest is what makes each round differ.
  for (int i = 0; sig.find_first_of("-_") == std::string::npos; ++i) {
    json::OrderedJson m = manifest_for(kWasm);
    m["build"] = i;  // extra keys are accepted
    p.manifest = json::compact(m);
    sig = sign_b64u(p.manifest);
  }
  std::string standard = crypto::base64_encode(key_.sign(p.manifest));
  // 64 bytes take either no padding or two = signs, so a single = is refused.
  const std::pair<std::string, bool> cases[] = {
      {sig, true},        {sign_b64u(p.manifest, crypto::Padding::Required), true},
      {sig + "=", false}, {sig + "\n", false},
      {" " + sig, false}, {standard, false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    p.signature = text;
    auto v = verify(build(p));
    EXPECT_EQ(v.ok(), ok) << text;
    if (!v) {
      EXPECT_EQ(v.error().message(), "signature: invalid");
    }
  }
  // Keys: another author's, one that is not Base64, one off the curve.
  p.signature = sig;
  // The loop left its last case in p.signature, so the good one was put back above; now only the
  // key can make the check fail.
  const std::string container = build(p);
  // 32 bytes is the right length for a key, so this one can fail only as a curve point.
  std::string off_curve(32, '\0');
  off_curve[0] = 2;
  for (const std::string& key : {crypto::base64_encode(crypto::SigningKey::generate().public_key()),
                                 std::string("not base64"), crypto::base64_encode(off_curve)}) {
    auto v = verify_container(container, key);
    ASSERT_FALSE(v) << key;
    EXPECT_EQ(v.error().kind, Kind::Signature);
  }
}

TEST_F(Containers, GitCommitMayBeAbsent) {
  Parts p;
  json::OrderedJson m = manifest_for(kWasm);
  // Unlike compiled_at, whose absence is an error, this field may be missing and then reads as
  // empty.
  m.erase("git_commit");
  m["compiled_at"] = 1700000000;  // an integer reads as well
  p.manifest = json::compact(m);
  auto v = verify(build(p));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->manifest.git_commit, "");
  EXPECT_EQ(v->manifest.compiled_at, 1700000000.0);
}

TEST_F(Containers, BuildKeyVerifiesContainersSignedWithTheDevelopmentKey) {
  if (std::string(build::kDevNodePrivateKeyFile).empty()) GTEST_SKIP() << "built with a release key";
  auto dev = crypto::SigningKey::load_pem(build::kDevNodePrivateKeyFile);
  ASSERT_TRUE(dev) << dev.error();
  // build signs with key_, so the loaded key has to be in place before the container is made.
  key_ = *dev;
  const std::string container = build({});
  // No key is passed, so this succeeds only if the default key is the public half of the one just
  // loaded.
  auto v = verify_container(container);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(check_container(container));
}

// Three characters carry 18 bits, that is two bytes and 2 spare bits: - is 62, _ is 63 and 8 is
// 60, which gives fb ff and two zero bits. This length takes one = or none, so == is refused.
// Empty text is a success with no bytes, not a failure.
TEST(B64u, UrlSafeWithOrWithoutPadding) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"-_8", std::string("\xfb\xff", 2)},
      {"-_8=", std::string("\xfb\xff", 2)},
      {"+/8=", std::nullopt},
      {"-_8==", std::nullopt},
      {"-_8\n", std::nullopt},
      {std::string("\xff\xfe", 2), std::nullopt},
      {"", std::string()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(b64u_decode(text), want) << text;
}

// A relative XDG_DATA_HOME counts as unset, while an absolute one is enough even without HOME.
TEST(DirsData, DataFolderAndIdentifier) {
  const char* saved_home = std::getenv("HOME");
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // The values are copied because setenv may invalidate what getenv returned. The old pointers
  // then serve only to tell whether a variable was set.
  std::string home = saved_home ? saved_home : "", xdg = saved_xdg ? saved_xdg : "";
  struct Case {
    const char* home;
    const char* xdg;
    std::string want;
  };
  const Case cases[] = {
      {"/home/u", nullptr, "/home/u/.local/share/com.quorvane.pexa"},
      {"/home/u", "/data", "/data/com.quorvane.pexa"},
      {"/home/u", "relative", "/home/u/.local/share/com.quorvane.pexa"},
      // Without HOME (or with an empty one) there is no per-user folder: the current folder stands for it.
      {nullptr, nullptr, "."},
      {"", "relative", "."},
      {nullptr, "/data", "/data/com.quorvane.pexa"},
  };
  for (const Case& c : cases) {
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    // EXPECT rather than ASSERT: a mismatch must not leave the test before the environment is
    // restored below.
    EXPECT_EQ(dirs_data().string(), c.want);
  }
  saved_home ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
  saved_xdg ? setenv("XDG_DATA_HOME", xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

// Package checks over real containers.
class PackageNodes : public Containers {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
  }
  void put(const std::string& rel, std::string_view bytes) { tmp_.write(rel, bytes); }
  // integrity finds the containers and this callback judges each one with the fixture's key. The
  // error is reduced to its text, which integrity puts after the node's folder.
  integrity::Outcome<std::size_t> verify_nodes() {
    return integrity::verify_nodes(root_, [&](std::string_view bytes) -> Status {
      auto v = verify(bytes);
      if (!v) return err(v.error().message());
      return {};
    });
  }
  pexa::testing::TempDir tmp_{"pexa-nodes"};
  fs::path root_;
};

TEST_F(PackageNodes, CanvasNodeFoldersAreCheckedAndCounted) {
  const std::string good = build({});
  put("canvases/main/nodes/a/node.container.v1", good);
  put("canvases/main/nodes/b/node.json", "{}");  // no container: skipped, not counted
  put("canvases/second/nodes/c/node.container.v1", good);
  put("canvases/empty/manifest.json", "{}");
  put("nodes/ignored/node.container.v1", "not checked while canvases exist");
  auto n = verify_nodes();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);

  // Without canvases the top-level nodes folder is checked instead. Its old content has to go too,
  // since that unreadable container would now fail the check.
  fs::remove_all(root_ / "canvases");
  fs::remove_all(root_ / "nodes");
  put("nodes/a/node.container.v1", good);
  n = verify_nodes();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);

  // The ZIP and manifest stay sound, so the signature is the one fault. The good node `a` beside
  // it does not save the package: the whole check fails and names folder z.
  Parts broken;
  broken.signature = sign_b64u(broken.manifest) + "\n";
  put("nodes/z/node.container.v1", build(broken));
  n = verify_nodes();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(),
            "integrity: нода " + (root_ / "nodes" / "z").string() + ": signature: invalid");

  // A package without nodes passes with a count of zero.
  fs::remove_all(root_);
  fs::create_directories(root_);
  n = verify_nodes();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace pexa::node_runtime
