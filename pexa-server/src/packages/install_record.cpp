/*
 * Writes and reads back the note of what a package shipped. Recording walks the package tree,
 * hashes the files that pass a name filter, and stores the digests beside a node policy, either
 * handed in or gathered from the node settings on disk. An install records before the user's data
 * joins the package, and a later record made after canvases are carried over passes the stored
 * policy back in, so the shipped values survive.
 */
#include "packages/install_record.hpp"

#include <algorithm>
#include <system_error>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"

namespace pexa::packages {

namespace {

// A record larger than this is no record of this system.
constexpr std::size_t kRecordBound = 64u << 20;

// Relative path with "/" between components.
std::string relative_name(const fs::path& file, const fs::path& base) {
  return fs::path(file).lexically_relative(base).generic_string();
}

bool recorded(std::string_view rel) {
  // The record cannot hold its own digest, and the log grows after the record is written.
  if (rel == ".update.log" || rel == kInstalledFilesRecord) return false;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so a root file keeps its whole
  // name.
  const std::string_view name = rel.substr(rel.rfind('/') + 1);
  if (name == "node.json") return false;  // the node's settings, the user's to edit
  // "canvases/" is 9 characters long: canvases/default/canvas.json is left out, while
  // agent/canvas.json is recorded.
  return rel.substr(0, 9) != "canvases/" || name == "node.container.v1";
}

// Folders (not links to folders) directly in `dir` whose names are UTF-8.
std::vector<files::DirEntry> folders(const fs::path& dir) {
  // Stays empty when the folder is missing or unreadable, so a package without canvases gets an
  // empty policy.
  std::vector<files::DirEntry> out;
  if (auto entries = files::list_dir(dir))
    for (auto& e : *entries)
      if (e.own_dir && utf8::valid(e.name)) out.push_back(std::move(e));
  return out;
}

}  // namespace

bool is_policy_key(std::string_view key) {
  return std::find(kPolicyKeys.begin(), kPolicyKeys.end(), key) != kPolicyKeys.end();
}

json::Json policy_of(const fs::path& package) {
  json::Json out = json::Json::object();
  for (const auto& canvas : folders(package / "canvases")) {
    for (const auto& node : folders(canvas.path / "nodes")) {
      auto text = files::read(node.path / "node.json");
      // A failed read becomes a failed parse, so the next check skips unreadable, malformed and
      // non-object settings alike.
      auto decl = text ? json::parse(*text) : Result<json::Json>(err(std::string()));
      if (!decl || !decl->is_object()) continue;
      auto config = decl->find("config");
      if (config == decl->end() || !config->is_object()) continue;
      json::Json policy = json::Json::object();
      for (std::string_view key : kPolicyKeys)
        if (auto v = config->find(std::string(key)); v != config->end()) policy[std::string(key)] = *v;
      // A config with none of the keys still gets an empty entry; a node without a usable config
      // gets no entry.
      out[canvas.name + "/" + node.name] = std::move(policy);
    }
  }
  return out;
}

Status record_installed_files(const fs::path& package, const std::optional<json::Json>& policy) {
  json::Json record = json::Json::object();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(package, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // is_regular_file follows links, so a link to a file needs the second test to be left out.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    std::string rel = relative_name(it->path(), package);
    if (!recorded(rel)) continue;
    auto bytes = files::read(it->path());
    if (!bytes) return err(rel + ": " + bytes.error());
    record[rel] = crypto::sha256_hex(*bytes);
  }
  // A walk that broke off fails here, before a partial record could replace the existing one.
  if (ec) return err(files::os_error(ec.value()));
  return files::replace(package / kInstalledFilesRecord,
                        json::pretty(json::Json{{"files", record}, {"policy", policy ? *policy : policy_of(package)}}));
}

std::optional<json::Json> recorded_policy(const fs::path& package) {
  auto text = files::read_no_follow(package / kInstalledFilesRecord, kRecordBound);
  if (!text) return std::nullopt;
  auto record = json::parse(*text);
  if (!record || !record->is_object()) return std::nullopt;
  auto policy = record->find("policy");
  // A record without a policy object counts as no record, which is distinct from an empty policy.
  if (policy == record->end() || !policy->is_object()) return std::nullopt;
  return *policy;
}

}  // namespace pexa::packages
