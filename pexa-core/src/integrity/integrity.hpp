// Package integrity: the content hash of an unpacked package folder, the author's signature over
// it and the package's node containers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::integrity {

namespace fs = std::filesystem;

struct IntegrityError {
  enum class Kind { MissingBlock, UnsupportedAlgorithm, ChecksumMismatch, InvalidSignature, Other };
  Kind kind = Kind::Other;
  std::string text;  // the algorithm for UnsupportedAlgorithm, the detail for Other

  std::string message() const;
};

template <class T>
using Outcome = Result<T, IntegrityError>;

// Every file under `folder` (links followed into folders; anything that is not a folder is a file),
// appended to `out` in listing order. A link back into one of its own ancestors ends the walk.
Outcome<void> collect(const fs::path& folder, std::vector<fs::path>& out);

// The manifest without `integrity`, compact, keys in ascending byte order.
std::string canonical_manifest(json::Json manifest);

// 64 lower-case hex digits over the package's file lines and the canonical manifest line.
Outcome<std::string> content_hash(const fs::path& package, const fs::path& manifest);

struct SignedMessage {
  std::string message;  // "{hash}|{id}|{version}"
  std::string hash;
};
Outcome<SignedMessage> sign_message(const fs::path& package, const fs::path& manifest);

// `author_key`: the 32 raw bytes of the package author's Ed25519 key.
Outcome<void> verify_qac(const fs::path& package, const fs::path& manifest, std::string_view author_key);

// Verifies one node container's bytes; the error is the container failure's message.
using ContainerCheck = std::function<Status(std::string_view container)>;
// Number of node containers verified under the package's node folders.
Outcome<std::size_t> verify_nodes(const fs::path& package, const ContainerCheck& check);

}  // namespace pexa::integrity
