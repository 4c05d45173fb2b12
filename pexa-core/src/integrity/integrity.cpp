/*
 * Computes one hash over a package folder and checks the author's signature on it. The files are
 * walked, sorted by path component and fed to SHA-256 as "name:hash" lines, followed by a line for
 * the manifest without its integrity block. Signing and verifying share sign_message, so both
 * build the same text from that hash and the manifest's id and version. Verification compares the
 * stated hash first and the signature after it. Node containers are checked separately, through a
 * callback supplied by the caller.
 */
#include "integrity/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"

namespace pexa::integrity {

namespace {

using Kind = IntegrityError::Kind;

// Returns the bare error, which converts to an Outcome of whatever value type the calling function
// has.
Err<IntegrityError> fail(Kind kind, std::string text = {}) {
  return err(IntegrityError{kind, std::move(text)});
}
Err<IntegrityError> other(std::string text) { return fail(Kind::Other, std::move(text)); }
Err<IntegrityError> os_failure(const std::error_code& ec) { return other(files::os_error(ec.value())); }

// The error as a debugging dump shows it: code, kind and the system's text.
std::string debug_form(int errnum) {
  // This code gets its own text and does not reach the lookup or strerror.
  if (errnum == files::kNotRegular) return "not a regular file";
  static const std::pair<int, const char*> kKinds[] = {
      {ENOENT, "NotFound"},     {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
      {EISDIR, "IsADirectory"}, {ENOTDIR, "NotADirectory"},   {ELOOP, "FilesystemLoop"},
      {EINTR, "Interrupted"},   {ENOMEM, "OutOfMemory"},      {EIO, "Uncategorized"},
      {EFBIG, "FileTooLarge"},
  };
  // Stays in place for codes that the table does not list.
  const char* kind = "Uncategorized";
  for (const auto& [code, name] : kKinds)
    if (code == errnum) kind = name;
  // Code 2 gives: Os { code: 2, kind: NotFound, message: "No such file or directory" }.
  return "Os { code: " + std::to_string(errnum) + ", kind: " + kind + ", message: \"" +
         std::strerror(errnum) + "\" }";
}

// Reads and parses the manifest without requiring an object; callers check that themselves. Each
// failure has kind Other.
Outcome<json::Json> read_manifest(const fs::path& manifest) {
  auto text = files::read(manifest);
  if (!text) return other(text.error());
  if (!utf8::valid(*text)) return other("stream did not contain valid UTF-8");
  auto value = json::parse(*text);
  if (!value) return other(value.error());
  return std::move(*value);
}

// A missing member, a value that is not a string and a manifest that is not an object all give "",
// so the signed message keeps its bars with nothing between them.
std::string string_member(const json::Json& manifest, const char* key) {
  if (!manifest.is_object()) return "";
  auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : "";
}

// Identifies a folder whatever path led to it. Inode numbers are unique within one device only,
// hence the pair.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// Depth-first listing. `chain` holds the folders from the root down to the current one, not all
// folders seen: a folder reached through two links is listed twice, and only a link to an ancestor
// is an error. On failure `out` may already hold part of the listing.
Outcome<void> walk(const fs::path& folder, std::vector<fs::path>& out, std::vector<DirId>& chain) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return os_failure(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_failure(ec);
    const fs::path path = it->path();
    std::error_code kind_ec;
    // Follows links. A dangling link is not a folder, so it is listed as a file and fails later
    // when content_hash reads it.
    if (!fs::is_directory(path, kind_ec)) {
      out.push_back(path);
      continue;
    }
    struct stat st {};
    // stat, not lstat: the identity must be that of the link's target for a cycle to be seen.
    if (::stat(path.c_str(), &st) != 0) return other(files::os_error(errno));
    DirId id{st.st_dev, st.st_ino};
    if (std::find(chain.begin(), chain.end(), id) != chain.end())
      return other("symbolic link cycle at " + files::display(path));
    chain.push_back(id);
    auto r = walk(path, out, chain);
    // Popped before the result is examined, so the chain is balanced on failure too.
    chain.pop_back();
    if (!r) return r;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up here.
  if (ec) return os_failure(ec);
  return {};
}

// Orders by whole components, not by the joined text. "a/b.txt" sorts before "a-b/c" because "a"
// is a prefix of "a-b"; as plain text '-' would come before '/'. The order is part of the hash, so
// changing it invalidates existing signatures.
bool component_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // When one path is a prefix of the other, the shorter one comes first.
  return ia == a.end() && ib != b.end();
}

// The path below `package`, or nothing when it does not lie there.
std::optional<std::string> relative_to(const fs::path& path, const fs::path& package) {
  const std::string& p = path.native();
  std::string base = package.native();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (p.size() <= base.size() || p.compare(0, base.size(), base) != 0) return std::nullopt;
  std::size_t start = base.size();
  if (base != "/") {
    // Requires a component boundary: "/pkg2/a" starts with "/pkg" but does not lie below it. The
    // root is exempt because its own slash is that boundary.
    if (p[start] != '/') return std::nullopt;
    while (start < p.size() && p[start] == '/') ++start;
  }
  return p.substr(start);
}

}  // namespace

std::string IntegrityError::message() const {
  switch (kind) {
    case Kind::MissingBlock:
      return "integrity: поле integrity отсутствует в манифесте";
    case Kind::UnsupportedAlgorithm:
      return "integrity: неизвестный алгоритм " + text;
    case Kind::ChecksumMismatch:
      return "integrity: чексумма не совпадает (файлы изменены)";
    case Kind::InvalidSignature:
      return "integrity: подпись автора недействительна";
    case Kind::Other:
      // Leaves the switch for the shared return, which adds the detail text.
      break;
  }
  return "integrity: " + text;
}

Outcome<void> collect(const fs::path& folder, std::vector<fs::path>& out) {
  std::vector<DirId> chain;
  struct stat st {};
  // Seeding the chain with the root catches a link that points straight back to it. If stat fails
  // the chain starts empty, and walk then tries to open the folder itself.
  if (::stat(folder.c_str(), &st) == 0) chain.push_back({st.st_dev, st.st_ino});
  return walk(folder, out, chain);
}

std::string canonical_manifest(json::Json manifest) {
  // The block holds the hash and the signature, so it cannot be part of what they cover. Without
  // it, adding or changing the block leaves the hash as it was.
  if (manifest.is_object()) manifest.erase("integrity");
  return json::compact(manifest);
}

Outcome<std::string> content_hash(const fs::path& package, const fs::path& manifest) {
  std::vector<fs::path> paths;
  if (auto r = collect(package, paths); !r) return err(std::move(r).error());
  // Compares paths as spelled, so `manifest` must be written as `package` plus its name to match
  // the walked entry.
  std::erase_if(paths, [&](const fs::path& p) { return p == manifest; });
  // Listing order depends on the file system; sorting makes the hash reproducible. It uses the
  // native names, before backslashes are replaced below.
  std::sort(paths.begin(), paths.end(), component_less);

  crypto::Sha256 outer;
  for (const fs::path& path : paths) {
    auto rel = relative_to(path, package);
    if (!rel) return other("path");
    std::string name = files::display(fs::path(*rel));
    std::replace(name.begin(), name.end(), '\\', '/');
    // Each file is one line "name:hash": a name with a line feed could stand for other lines, and
    // control and bidirectional format characters make a name show as another.
    if (names::has_control_or_bidi(name))
      return other("file name holds a control or bidirectional format character: " + names::escape_unsafe(name));
    auto bytes = files::read_errno(path);
    if (!bytes) return other("READ-FAIL " + files::display(path) + ": " + debug_form(bytes.error()));
    outer.update(name);
    outer.update(":");
    // A file contributes the hex digest of its content, so its line has a fixed length after the
    // name.
    outer.update(crypto::sha256_hex(*bytes));
    outer.update("\n");
  }

  auto text = files::read(manifest);
  if (!text) return other(text.error());
  if (!utf8::valid(*text)) return other("stream did not contain valid UTF-8");
  auto value = json::parse(*text);
  if (!value) return other(value.error());
  if (!value->is_object()) return other("manifest not object");
  // The label is fixed, whatever the manifest file is called. A package file that is itself named
  // manifest.json has its own line earlier.
  outer.update("manifest.json:");
  outer.update(crypto::sha256_hex(canonical_manifest(std::move(*value))));
  outer.update("\n");
  return crypto::hex(outer.finish());
}

Outcome<SignedMessage> sign_message(const fs::path& package, const fs::path& manifest) {
  auto value = read_manifest(manifest);
  if (!value) return err(std::move(value).error());
  auto hash = content_hash(package, manifest);
  if (!hash) return err(std::move(hash).error());
  SignedMessage m;
  // Built before the hash is moved out on the next line. For hash H, id "demo" and version "1.0"
  // the text is "H|demo|1.0".
  m.message = *hash + "|" + string_member(*value, "id") + "|" + string_member(*value, "version");
  m.hash = std::move(*hash);
  return m;
}

// The order of the checks decides which error is reported: block, algorithm, presence of both
// strings, content hash, signature text, author key, signature. The cheap manifest checks come
// before any package file is read.
Outcome<void> verify_qac(const fs::path& package, const fs::path& manifest, std::string_view author_key) {
  auto value = read_manifest(manifest);
  if (!value) return err(std::move(value).error());
  if (!value->is_object() || !value->contains("integrity")) return fail(Kind::MissingBlock);
  const json::Json& block = (*value)["integrity"];
  // Gives a string member of the block or null, also when the block is not an object. The pointer
  // refers into `value`, which outlives its uses.
  auto member = [&](const char* key) -> const json::Json* {
    if (!block.is_object()) return nullptr;
    auto it = block.find(key);
    return it != block.end() && it->is_string() ? &*it : nullptr;
  };
  const json::Json* algorithm = member("algorithm");
  if (!algorithm) return fail(Kind::UnsupportedAlgorithm, "?");
  if (algorithm->get<std::string>() != "sha256")
    return fail(Kind::UnsupportedAlgorithm, algorithm->get<std::string>());
  const json::Json* stated = member("content_hash");
  if (!stated) return other("content_hash");
  const json::Json* signature = member("signature");
  if (!signature) return other("signature");

  auto signed_message = sign_message(package, manifest);
  if (!signed_message) return err(std::move(signed_message).error());
  // An exact text comparison, so the stated digest must be in lower case.
  if (signed_message->hash != stated->get<std::string>()) return fail(Kind::ChecksumMismatch);
  auto sig = crypto::base64_decode(signature->get<std::string>(), crypto::Alphabet::Standard,
                                   crypto::Padding::Required);
  if (!sig) return other("signature b64");
  // ed25519_verify would return false for a bad key or length as well; these checks come first so
  // that such input is reported as malformed and not as an invalid signature.
  if (!crypto::ed25519_public_key_valid(author_key)) return other("author pubkey");
  if (sig->size() != 64) return other("signature slice");
  if (!crypto::ed25519_verify(author_key, signed_message->message, *sig)) return fail(Kind::InvalidSignature);
  return {};
}

Outcome<std::size_t> verify_nodes(const fs::path& package, const ContainerCheck& check) {
  std::vector<fs::path> node_folders;
  std::error_code ec;
  const fs::path canvases = package / "canvases";
  // When a canvases folder exists, node folders are taken from its entries; the top-level nodes
  // folder is used only when it does not.
  if (fs::is_directory(canvases, ec)) {
    fs::directory_iterator it(canvases, ec);
    if (ec) return os_failure(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return os_failure(ec);
      fs::path nodes = it->path() / "nodes";
      std::error_code kind_ec;
      // A plain file among the canvases has no nodes folder below it and is passed over.
      if (fs::is_directory(nodes, kind_ec)) node_folders.push_back(nodes);
    }
    if (ec) return os_failure(ec);
  } else if (std::error_code kind_ec; fs::is_directory(package / "nodes", kind_ec)) {
    node_folders.push_back(package / "nodes");
  }

  std::size_t count = 0;
  for (const fs::path& folder : node_folders) {
    fs::directory_iterator it(folder, ec);
    if (ec) return os_failure(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return os_failure(ec);
      const fs::path node = it->path();
      const fs::path container = node / "node.container.v1";
      std::error_code kind_ec;
      // Entries without a regular container file are skipped and not counted, so the result can be
      // smaller than the number of entries.
      if (!fs::is_regular_file(container, kind_ec)) continue;
      auto bytes = files::read(container);
      if (!bytes) return other(bytes.error());
      // The first failing container ends the run, and its node's path is put in front of the
      // reason.
      if (auto r = check(*bytes); !r) return other("нода " + files::display(node) + ": " + r.error());
      ++count;
    }
    if (ec) return os_failure(ec);
  }
  return count;
}

}  // namespace pexa::integrity
