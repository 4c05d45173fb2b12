// Packages made by the tests: signed with the build's development keys, zipped in process or by the
// system's archivers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "packages/installer.hpp"
#include "pexa/build_config.hpp"
#include "zip/zip.hpp"

namespace pexa::packages::testing {

namespace fs = std::filesystem;

inline bool have_dev_keys() {
  return std::string(build::kDevNodePrivateKeyFile).size() &&
         std::string(build::kDevAuthorPrivateKeyFile).size();
}

inline crypto::SigningKey dev_key(const char* file) {
  auto key = crypto::SigningKey::load_pem(file);
  EXPECT_TRUE(key) << file;
  return key ? *key : crypto::SigningKey::generate();
}
inline const crypto::SigningKey& author_key() {
  static const crypto::SigningKey k = dev_key(build::kDevAuthorPrivateKeyFile);
  return k;
}
inline const crypto::SigningKey& node_key() {
  static const crypto::SigningKey k = dev_key(build::kDevNodePrivateKeyFile);
  return k;
}

// The template nodes this build made, with their signed containers.
inline fs::path built_templates() { return fs::path(PEXA_BINARY_DIR) / "bin/agent-template/nodes"; }

// Writes the integrity block into the package's manifest (qac.json, else manifest.json), signed by `key`.
inline void sign_package(const fs::path& dir, const crypto::SigningKey& key = author_key()) {
  const fs::path manifest = fs::exists(dir / "qac.json") ? dir / "qac.json" : dir / "manifest.json";
  auto message = integrity::sign_message(dir, manifest);
  ASSERT_TRUE(message) << message.error().message();
  auto m = json::OrderedJson::parse(pexa::testing::slurp(manifest));
  m["integrity"] = {{"algorithm", "sha256"},
                    {"content_hash", message->hash},
                    {"signature", crypto::base64_encode(key.sign(message->message))}};
  ASSERT_TRUE(files::write_in_place(manifest, json::pretty(m) + "\n"));
}

// A node container of `component` for node `id`, signed by `key`.
inline std::string signed_container(const std::string& component, const std::string& id,
                                    const crypto::SigningKey& key = node_key()) {
  json::OrderedJson m;
  m["node_id"] = id;
  m["version"] = "1.0.0";
  m["author_email"] = "tests@example.invalid";
  m["component_sha256"] = crypto::sha256_hex(component);
  m["wit_hash"] = "";
  m["compiled_at"] = 0;
  m["tarnel_version"] = "test";
  const std::string manifest = json::compact(m);
  const std::string signature =
      crypto::base64_encode(key.sign(manifest), crypto::Alphabet::UrlSafe, crypto::Padding::None);
  auto zip = zip::write(
      {{"component.wasm", component}, {"manifest.json", manifest}, {"signature.ed25519", signature}},
      zip::Method::Stored);
  EXPECT_TRUE(zip);
  return zip ? *zip : std::string();
}

// Every file under `dir` as (relative path, bytes), in a stable order.
inline std::vector<zip::NewEntry> folder_entries(const fs::path& dir, const std::string& prefix = "") {
  std::vector<zip::NewEntry> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file())
      out.push_back({prefix + fs::relative(it->path(), dir).string(), pexa::testing::slurp(it->path())});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The package folder as a qac file written in process.
inline std::string zip_folder(const fs::path& dir, zip::Method method = zip::Method::Deflate,
                              const std::string& prefix = "") {
  auto z = zip::write(folder_entries(dir, prefix), method);
  EXPECT_TRUE(z) << z.error();
  return z ? *z : std::string();
}

// Runs `command` in `dir` (an archiver); fails the test when it fails.
inline void run_in(const fs::path& dir, const std::string& command) {
  const std::string cmd = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << command << " (scripts/setup.sh installs zip and 7zip)";
}

}  // namespace pexa::packages::testing
