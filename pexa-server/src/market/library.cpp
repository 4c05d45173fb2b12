/*
 * Turns the account's list of owned products into packages on disk. A sync fetches the owned ids,
 * compares them with the ids in the manifests under the catalog root, installs the missing ones
 * and checks the files of the rest, reinstalling a package that fails the check. Both cases go
 * through the same download-and-install step, whose failure keeps apart whether the download or
 * the install went wrong. That distinction later decides which HTTP status a route answers.
 */
#include "market/library.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include "account/client.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "packages/installer.hpp"

namespace pexa::market {

namespace {

// When both files exist, qac.json wins. The error code overload turns an unreadable folder into
// "no manifest" instead of an exception.
std::optional<fs::path> manifest_of(const fs::path& folder) {
  std::error_code ec;
  for (const char* name : {"qac.json", "manifest.json"})
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  return std::nullopt;
}

}  // namespace

// ---- account errors ----

AccountError AccountError::from(const ProductError& failure) {
  // Only the account client's own kinds are account failures; an install's failure never is, whatever
  // its text says.
  if (failure.kind == ProductError::Kind::Download) {
    const account::ClientError& e = failure.download;
    // A missing login has no server status, so 0 stands in; answer() goes by the kind here and
    // never reads it.
    if (e.kind == account::ClientError::Kind::NotLoggedIn) return {Kind::NotLoggedIn, 0, {}};
    if (e.kind == account::ClientError::Kind::RefreshRefused) return {Kind::Http, e.status, {}};
  }
  // Reached by install failures and by the client's remaining download failures alike; answer()
  // reports both as 500 with this text.
  return {Kind::Other, 0, failure.message()};
}

std::pair<int, json::Json> AccountError::answer() const {
  // A refresh refused with 401 reads the same as no login at all, so the front end has one case to
  // handle. A refusal with 403 means no entitlement, and one with 500, say, becomes a 502 whose
  // text ends in "500".
  if (kind == Kind::NotLoggedIn || (kind == Kind::Http && status == 401))
    return {401, {{"error", "pexa_not_logged_in"}}};
  if (kind == Kind::Http && status == 403) return {403, {{"error", "no_entitlement"}}};
  if (kind == Kind::Http) return {502, {{"error", "account auth error: " + std::to_string(status)}}};
  return {500, {{"error", text}}};
}

// ---- owned and installed products ----

std::vector<std::string> entitlement_ids(const json::Json& body) {
  std::vector<std::string> ids;
  // A body of another shape yields an empty list, not an error, so a sync on it installs nothing.
  if (!body.is_object()) return ids;
  auto list = body.find("entitlements");
  if (list == body.end() || !list->is_array()) return ids;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    // The first key holding text wins and the break keeps an element from adding two ids:
    // {"product_id": 7, "id": "a"} gives "a".
    for (const char* key : {"product_id", "id"}) {
      auto it = e.find(key);
      if (it != e.end() && it->is_string()) {
        ids.push_back(it->get<std::string>());
        break;
      }
    }
  }
  return ids;
}

Result<std::vector<std::string>> my_entitlements() {
  auto a = account::market_get("/market/entitlements");
  if (!a) return err(a.error());
  if (a->status != 200) return err("entitlements: HTTP " + std::to_string(a->status));
  auto body = json::parse(a->body);
  if (!body) return err(body.error());
  return entitlement_ids(*body);
}

// "demo-copy" and "demo-copy-2" are copies; "demo-copy-" and "demo-copy-2b" are not, since at
// least one digit and nothing else must follow.
bool is_copy_name(std::string_view name) {
  constexpr std::string_view kCopy = "-copy";
  if (name.size() >= kCopy.size() && name.substr(name.size() - kCopy.size()) == kCopy) return true;
  std::size_t at = name.find("-copy-");
  if (at == std::string_view::npos) return false;
  // 6 is the length of "-copy-".
  std::string_view digits = name.substr(at + 6);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> list_installed_ids(const fs::path& root) {
  std::vector<std::string> ids;
  std::error_code ec;
  // A root that cannot be opened gives an empty iteration, so every owned product then counts as
  // missing.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    std::error_code e2;
    if (!entry.is_directory(e2) || is_copy_name(entry.path().filename().string())) continue;
    auto manifest = manifest_of(entry.path());
    if (!manifest) continue;
    auto text = files::read(*manifest);
    if (!text) continue;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) continue;
    // The id comes from the manifest, not from the folder name. Folders without a readable
    // manifest or a text id are passed over, which makes their product count as missing.
    auto id = v->find("id");
    if (id != v->end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// ---- installing ----

Result<std::string, ProductError> install_product_by_id_with_copy(const fs::path& root,
                                                                  std::string_view product_id,
                                                                  packages::InstallOptions options) {
  auto file = account::download_product(product_id, paths::app_data());
  if (!file) return err(ProductError::download_failed(std::move(file).error()));
  options.background_warm_up = true;
  auto id = packages::install_from_file(root, *file, options);
  if (!id) return err(ProductError::install_failed(std::move(id).error()));
  // A string_view need not end in a null byte, so %s gets a copy that does.
  std::fprintf(stderr, "[install] %s installed as qac %s\n", std::string(product_id).c_str(), id->c_str());
  return std::move(*id);
}

// ---- checking and syncing ----

Status package_intact(const fs::path& package) {
  auto text = files::read(package / kInstalledFilesRecord);
  auto record = text ? json::parse(*text) : Result<json::Json>(err("no record"));
  // A record that is absent, unparsable or without a "files" object falls back to the signature
  // check of the whole package.
  if (!record || !record->is_object() || !(*record)["files"].is_object()) {
    auto manifest = manifest_of(package);
    if (!manifest) return err("no qac.json/manifest.json");
    auto verified = integrity::verify_qac(package, *manifest, packages::author_pubkey());
    if (!verified) return err(verified.error().message());
    return {};
  }
  // Only recorded files are checked, so a file added later does not count as damage. The first
  // mismatch ends the check.
  for (const auto& [rel, digest] : (*record)["files"].items()) {
    fs::path p = fs::path(rel);
    // A name such as docs/v1..2.md is a file of the package; only a ".." segment leads out of it.
    const bool climbs = std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
    if (p.is_absolute() || climbs || !digest.is_string()) return err(rel + ": not a file of the package");
    std::error_code ec;
    if (!fs::is_regular_file(package / p, ec)) {
      // A canvas the user removed as a whole is the user's choice, not damage.
      auto parts = p.begin();
      // With canvases/main/a.json recorded, a missing canvases/main is accepted, but a missing
      // a.json inside an existing canvases/main is damage. The iterator advances only after the
      // first segment matched.
      if (*parts == "canvases" && ++parts != p.end() && !fs::exists(package / "canvases" / *parts, ec))
        continue;
      return err(rel + ": missing");
    }
    auto bytes = files::read(package / p);
    if (!bytes) return err(rel + ": " + bytes.error());
    if (crypto::sha256_hex(*bytes) != digest.get<std::string>())
      return err(rel + ": changed since installation");
  }
  return {};
}

Result<SyncOutcome> sync_entitlements(const fs::path& root, bool signed_only) {
  auto owned = my_entitlements();
  // Only a failure to get the owned ids fails the whole sync; a product's own failure goes into
  // errors and the loop moves on.
  if (!owned) return err(owned.error());
  std::vector<std::string> listed = list_installed_ids(root);
  const std::set<std::string> present(listed.begin(), listed.end());
  std::set<std::string> done;
  SyncOutcome out;
  for (const std::string& id : *owned) {
    if (!done.insert(id).second) continue;  // named twice by the server: once is enough
    auto fail = [&](const std::string& text) { out.errors.push_back(id + ": " + text); };
    // The id becomes a folder name below, so one that path_segment refuses or would alter is
    // rejected before it reaches a path.
    if (auto safe = names::path_segment(id); !safe || *safe != id) {
      fail("bad product id");
      continue;
    }
    if (!present.count(id)) {
      auto installed = install_product_by_id_with_copy(root, id, {.signed_only = signed_only});
      if (installed)
        out.installed.push_back(id);
      else
        fail(installed.error().message());
      continue;
    }
    Status intact = package_intact(root / id);
    if (intact) continue;
    std::fprintf(stderr, "[install] repair %s: битый пакет integrity: %s — переустановка\n", id.c_str(),
                 intact.error().c_str());
    auto repaired = install_product_by_id_with_copy(root, id, {.signed_only = signed_only});
    if (repaired)
      out.repaired.push_back(id);
    else
      fail(repaired.error().message());
  }
  return out;
}

}  // namespace pexa::market
