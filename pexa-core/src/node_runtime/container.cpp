#include "node_runtime/container.hpp"

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/record.hpp"
#include "crypto/crypto.hpp"
#include "pexa/build_config.hpp"
#include "zip/zip.hpp"

namespace pexa::node_runtime {

namespace {

constexpr const char* kComponent = "component.wasm";
constexpr const char* kManifest = "manifest.json";
constexpr const char* kSignature = "signature.ed25519";

Result<std::string, NodeError> read_entry(zip::Archive& archive, const char* name) {
  const zip::Entry* entry = archive.find(name);
  if (!entry) return err(NodeError::archive(std::string(name) + ": " + zip::kNotFound));
  if (auto why = archive.open_error(*entry)) return err(NodeError::archive(std::string(name) + ": " + *why));
  auto bytes = archive.read(*entry);
  if (!bytes) return err(NodeError::archive(std::move(bytes).error()));
  return std::move(*bytes);
}

}  // namespace

std::string NodeError::message() const {
  switch (kind) {
    case Kind::Archive:
      return "zip: " + text;
    case Kind::Manifest:
      return "manifest: " + text;
    case Kind::Signature:
      return "signature: invalid";
    case Kind::Checksum:
      return "checksum: wasm не совпадает с manifest.component_sha256";
    case Kind::Execution:
      break;
  }
  return "runtime: " + text;
}

Result<NodeManifest> parse_node_manifest(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return err(std::move(doc).error());
  json::Reader r(*doc);
  json::Fields f(r, "", "struct NodeManifest");
  NodeManifest m;
  f.required("node_id", m.node_id);
  f.required("version", m.version);
  f.required("author_email", m.author_email);
  f.required("component_sha256", m.component_sha256);
  f.with_default("git_commit", m.git_commit);
  f.required("wit_hash", m.wit_hash);
  f.required("compiled_at", m.compiled_at);
  f.required("tarnel_version", m.tarnel_version);
  if (!f.finish()) return err(r.error());
  return m;
}

namespace {

// A verification key as standard Base64 text, decoded and checked: nothing when it is no valid key.
std::optional<std::string> usable_key(std::string_view key_base64) {
  auto key = crypto::base64_decode(key_base64, crypto::Alphabet::Standard, crypto::Padding::Required);
  if (!key || key->size() != 32 || !crypto::ed25519_public_key_valid(*key)) return std::nullopt;
  return key;
}

Result<VerifiedNode, NodeError> verify_with(std::string_view container, const std::optional<std::string>& key) {
  auto archive = zip::Archive::open(container);
  if (!archive) return err(NodeError::archive(std::move(archive).error()));
  auto component = read_entry(*archive, kComponent);
  if (!component) return err(std::move(component).error());
  auto manifest_bytes = read_entry(*archive, kManifest);
  if (!manifest_bytes) return err(std::move(manifest_bytes).error());
  auto signature_text = read_entry(*archive, kSignature);
  if (!signature_text) return err(std::move(signature_text).error());

  auto manifest = parse_node_manifest(*manifest_bytes);
  if (!manifest) return err(NodeError::manifest(std::move(manifest).error()));

  if (!key) return err(NodeError::signature());
  auto signature = b64u_decode(*signature_text);
  if (!signature || signature->size() != 64) return err(NodeError::signature());
  if (!crypto::ed25519_verify(*key, *manifest_bytes, *signature)) return err(NodeError::signature());

  if (crypto::sha256_hex(*component) != manifest->component_sha256) return err(NodeError::checksum());
  return VerifiedNode{std::move(*component), std::move(*manifest)};
}

// Containers that passed with the build's key: container digest -> component key, oldest first.
struct VerifiedMap {
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mutex;
  std::map<crypto::Digest, std::string> keys;
  std::deque<crypto::Digest> order;
};

VerifiedMap& verified_map() {
  static VerifiedMap* map = new VerifiedMap();  // lives until the process ends
  return *map;
}

}  // namespace

Result<VerifiedNode, NodeError> verify_container(std::string_view container) {
  // The build's key never changes: it is decoded and checked once per process.
  static const std::optional<std::string> key = usable_key(build::kNodePubkey);
  return verify_with(container, key);
}

Result<VerifiedNode, NodeError> verify_container(std::string_view container, std::string_view key_base64) {
  return verify_with(container, usable_key(key_base64));
}

std::optional<std::string> verified_component_key(const crypto::Digest& container) {
  VerifiedMap& m = verified_map();
  std::lock_guard lock(m.mutex);
  auto it = m.keys.find(container);
  if (it == m.keys.end()) return std::nullopt;
  return it->second;
}

void remember_verified(const crypto::Digest& container, std::string component_key) {
  VerifiedMap& m = verified_map();
  std::lock_guard lock(m.mutex);
  auto [it, fresh] = m.keys.insert_or_assign(container, std::move(component_key));
  if (!fresh) return;
  m.order.push_back(container);
  if (m.order.size() > VerifiedMap::kMaxEntries) {
    m.keys.erase(m.order.front());
    m.order.pop_front();
  }
}

Status check_container(std::string_view container) {
  auto r = verify_container(container);
  if (!r) return err(r.error().message());
  return {};
}

std::optional<std::string> b64u_decode(std::string_view text) {
  // Only ASCII passes either decoder, so text that is not UTF-8 is refused with the rest.
  if (auto out = crypto::base64_decode(text, crypto::Alphabet::UrlSafe, crypto::Padding::None)) return out;
  return crypto::base64_decode(text, crypto::Alphabet::UrlSafe, crypto::Padding::Required);
}

std::filesystem::path dirs_data() {
  if (auto d = paths::user_data_dir()) return *d / kApplicationId;
  return ".";
}

}  // namespace pexa::node_runtime
