// Signed node containers (`node.container.v1`): a ZIP of component.wasm, manifest.json and
// signature.ed25519, verified in memory before any node code runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "crypto/crypto.hpp"

namespace pexa::node_runtime {

struct NodeError {
  enum class Kind { Archive, Manifest, Signature, Checksum, Execution };
  Kind kind = Kind::Execution;
  std::string text;  // detail for Archive, Manifest and Execution

  static NodeError archive(std::string t) { return {Kind::Archive, std::move(t)}; }
  static NodeError manifest(std::string t) { return {Kind::Manifest, std::move(t)}; }
  static NodeError signature() { return {Kind::Signature, {}}; }
  static NodeError checksum() { return {Kind::Checksum, {}}; }
  static NodeError execution(std::string t) { return {Kind::Execution, std::move(t)}; }

  std::string message() const;
};

struct NodeManifest {
  std::string node_id;
  std::string version;
  std::string author_email;
  std::string component_sha256;
  std::string git_commit;  // empty when absent
  std::string wit_hash;
  double compiled_at = 0;
  std::string tarnel_version;
};

struct VerifiedNode {
  std::string component;  // bytes of component.wasm
  NodeManifest manifest;
};

// The container's entries, the manifest, the signature over the manifest bytes and the component's
// digest, in that order; the first failure is the result. Touches no file.
Result<VerifiedNode, NodeError> verify_container(std::string_view container);
// The same with another key (standard Base64 of 32 bytes) in place of the build's container key.
Result<VerifiedNode, NodeError> verify_container(std::string_view container, std::string_view key_base64);

// Containers that passed `verify_container` with the build's key in this process, each with the component
// key of its verified node. Only the very same bytes are found: nothing about the file (name, size, times)
// stands for its content. A small container is kept whole and compared byte for byte, which costs far
// less than hashing it; a bigger one is known by the SHA-256 of its whole bytes. Bounded: the oldest
// entries go first.
struct VerifiedLookup {
  std::optional<std::string> component_key;  // the bytes passed before
  std::optional<crypto::Digest> digest;      // of bytes too big to be kept whole
};
VerifiedLookup find_verified(std::string_view container);
// The caller vouches that `container` is the very bytes that passed and `lookup` its answer for them.
void remember_verified(std::string_view container, const VerifiedLookup& lookup, std::string component_key);

// Containers up to this size are kept whole, up to this total.
inline constexpr std::size_t kVerifiedKeptBytes = 256 * 1024;
inline constexpr std::size_t kVerifiedKeptTotal = 4 * 1024 * 1024;

// A verification as package checks take it: the error is the NodeError's message.
Status check_container(std::string_view container);

Result<NodeManifest> parse_node_manifest(std::string_view text);

// The signature text: URL-safe Base64, unpadded or with canonical padding.
std::optional<std::string> b64u_decode(std::string_view text);

// The application identifier directory: the per-user data folder joined with the application's
// reverse-DNS identifier, or "." without a home folder.
std::filesystem::path dirs_data();

inline constexpr const char* kApplicationId = "com.quorvane.pexa";

}  // namespace pexa::node_runtime
