/*
 * Checks a signed ZIP container held in memory and remembers the ones that passed, so that the
 * same bytes need not be verified twice in a process. The signature covers only the manifest
 * bytes; the component is tied to it by the SHA-256 the manifest names, so both checks are needed.
 * Lookups and insertions share one process-wide map under one mutex, with separate stores for
 * small and big containers. A lookup comes first, and its result is handed back when the container
 * is remembered, carrying the digest of a big one.
 */
#include "node_runtime/container.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>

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

// Asks open_error before reading, so an entry that cannot be opened is refused with its name in
// front of the reason; an error from the read itself is passed on as it comes.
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
  // The results of the field calls above are not looked at: finish() is the one place where their
  // failures are taken up, so m must not be used before it.
  if (!f.finish()) return err(r.error());
  return m;
}

namespace {

// A verification key as standard Base64 text, decoded and checked: nothing when it is no valid key.
std::optional<std::string> usable_key(std::string_view key_base64) {
  auto key = crypto::base64_decode(key_base64, crypto::Alphabet::Standard, crypto::Padding::Required);
  // The length is tested first, so the point check only ever sees 32 bytes.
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

  // An absent key is reported only here, after the entries and the manifest, so a malformed
  // container gets its own error whatever the key.
  if (!key) return err(NodeError::signature());
  auto signature = b64u_decode(*signature_text);
  if (!signature || signature->size() != 64) return err(NodeError::signature());
  // Verified over the bytes as read from the ZIP, not over the parsed fields: a manifest with the
  // same values but different spacing fails.
  if (!crypto::ed25519_verify(*key, *manifest_bytes, *signature)) return err(NodeError::signature());

  // An exact text comparison, so a manifest digest written with hex letters in the other case does
  // not match.
  if (crypto::sha256_hex(*component) != manifest->component_sha256) return err(NodeError::checksum());
  return VerifiedNode{std::move(*component), std::move(*manifest)};
}

// Containers that passed with the build's key, oldest first in each kind.
struct VerifiedMap {
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mutex;
  // Big containers: their digest -> component key.
  std::map<crypto::Digest, std::string> keys;
  // Holds each digest of `keys` once; the two must change together under the mutex.
  std::deque<crypto::Digest> order;
  // Small ones whole, in buckets of a few sampled bytes; equality is decided by comparing all of them.
  struct Kept {
    std::string bytes;
    std::string key;
  };
  std::unordered_multimap<std::size_t, Kept> kept;
  // The pointers stay valid when `kept` rehashes, since its elements do not move; they die only
  // with the erase of their element.
  std::deque<std::pair<std::size_t, const Kept*>> kept_order;
  // Sum of the sizes of Kept::bytes; the component keys are not counted.
  std::size_t kept_bytes = 0;
};

VerifiedMap& verified_map() {
  static VerifiedMap* map = new VerifiedMap();  // lives until the process ends
  return *map;
}

// A bucket for kept bytes: the size, the head and the tail (where a ZIP lists its entries' checksums).
// Only a bucket: the bytes themselves are compared.
std::size_t bucket_of(std::string_view bytes) {
  constexpr std::size_t kSample = 256;
  // For 1000 bytes the samples are 0-255 and 744-999, so containers differing only between them
  // share a bucket; up to 256 bytes, both samples are the whole input.
  const std::size_t n = std::min(bytes.size(), kSample);
  std::size_t h = std::hash<std::string_view>{}(bytes.substr(0, n));
  h ^= std::hash<std::string_view>{}(bytes.substr(bytes.size() - n)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h ^ (bytes.size() * 0x9e3779b97f4a7c15ull);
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

VerifiedLookup find_verified(std::string_view container) {
  VerifiedMap& m = verified_map();
  if (container.size() > kVerifiedKeptBytes) {
    // Hashed before the lock is taken, so that a big container does not hold up other threads. The
    // digest is returned on a miss too and saves remember_verified a second hash.
    VerifiedLookup out{std::nullopt, crypto::sha256(container)};
    std::lock_guard lock(m.mutex);
    if (auto it = m.keys.find(*out.digest); it != m.keys.end()) out.component_key = it->second;
    return out;
  }
  const std::size_t bucket = bucket_of(container);
  std::lock_guard lock(m.mutex);
  auto [it, end] = m.kept.equal_range(bucket);
  for (; it != end; ++it)
    if (it->second.bytes == container) return {it->second.key, std::nullopt};
  return {};
}

void remember_verified(std::string_view container, const VerifiedLookup& lookup, std::string component_key) {
  VerifiedMap& m = verified_map();
  if (lookup.component_key) return;  // known already
  if (lookup.digest) {
    std::lock_guard lock(m.mutex);
    // A digest another thread added meanwhile gets the new key but keeps its place: a second entry
    // in `order` would later evict it too early.
    auto [it, fresh] = m.keys.insert_or_assign(*lookup.digest, std::move(component_key));
    if (!fresh) return;
    m.order.push_back(*lookup.digest);
    if (m.order.size() > VerifiedMap::kMaxEntries) {
      m.keys.erase(m.order.front());
      m.order.pop_front();
    }
    return;
  }
  if (container.size() > kVerifiedKeptBytes) return;  // a lookup of other bytes: nothing to keep
  const std::size_t bucket = bucket_of(container);
  std::lock_guard lock(m.mutex);
  auto [it, end] = m.kept.equal_range(bucket);
  for (; it != end; ++it)
    if (it->second.bytes == container) return;  // another thread kept them meanwhile
  auto added = m.kept.emplace(bucket, VerifiedMap::Kept{std::string(container), std::move(component_key)});
  m.kept_order.emplace_back(bucket, &added->second);
  m.kept_bytes += container.size();
  // One newcomer can push out several: with 4096 containers of 1 KiB kept (4 MiB), adding one of
  // 256 KiB drops the 256 oldest. The newcomer itself stays, as it fits the total alone.
  while (m.kept_order.size() > VerifiedMap::kMaxEntries || m.kept_bytes > kVerifiedKeptTotal) {
    const auto [old_bucket, old] = m.kept_order.front();
    m.kept_order.pop_front();
    auto [at, stop] = m.kept.equal_range(old_bucket);
    for (; at != stop; ++at) {
      // Matched by address, because other containers may share the bucket.
      if (&at->second != old) continue;
      m.kept_bytes -= at->second.bytes.size();
      m.kept.erase(at);
      break;
    }
  }
}

Status check_container(std::string_view container) {
  auto r = verify_container(container);
  if (!r) return err(r.error().message());
  return {};
}

// A 64-byte signature is 86 characters unpadded or 88 with "==", and both forms pass.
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
