// The library of bought packages: the products the account owns, installing one by id, and the sync
// that installs what is missing and repairs what was damaged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account/client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "packages/install_record.hpp"
#include "packages/installer.hpp"

namespace pexa::market {

namespace fs = std::filesystem;

// Why installing a marketplace product failed: its download, with the account client's kind, or its
// install, with the installer's.
struct ProductError {
  enum class Kind { Download, Install };
  Kind kind = Kind::Install;
  account::ClientError download;   // for Download
  packages::InstallError install;  // for Install

  static ProductError download_failed(account::ClientError e) { return {Kind::Download, std::move(e), {}}; }
  static ProductError install_failed(packages::InstallError e) { return {Kind::Install, {}, std::move(e)}; }

  bool downgrade_refused() const {
    return kind == Kind::Install && install.kind == packages::InstallError::Kind::DowngradeRefused;
  }
  std::string message() const { return kind == Kind::Download ? download.message() : install.message(); }
};

// A failed product install as the install routes answer it: not signed in, a token refresh the
// account server refused with a status, or any other failure with its text.
struct AccountError {
  enum class Kind { NotLoggedIn, Http, Other };
  Kind kind = Kind::Other;
  std::uint16_t status = 0;  // Http
  std::string text;          // Other

  static AccountError from(const ProductError& failure);
  // The route's status and {"error": ...}.
  std::pair<int, json::Json> answer() const;
};

// The product ids of GET /market/entitlements, in the server's order.
Result<std::vector<std::string>> my_entitlements();
// The ids named by an entitlement answer's body: elements with a text product_id, else a text id.
std::vector<std::string> entitlement_ids(const json::Json& body);

// Ids of the packages installed in `root` (copies not counted).
std::vector<std::string> list_installed_ids(const fs::path& root);
// A folder name that marks a copy: "...-copy" or "...-copy-<digits>".
bool is_copy_name(std::string_view name);

// Downloads the product into <data>/downloads and installs it with `options` (a background warm-up
// always); answers the package id. With `refuse_older` an older version never replaces the installed
// one unless `allow_qac_downgrade` is on (a DowngradeRefused failure).
Result<std::string, ProductError> install_product_by_id_with_copy(const fs::path& root,
                                                                  std::string_view product_id,
                                                                  packages::InstallOptions options = {});

using packages::kInstalledFilesRecord;

// Whether a package folder still holds what it was installed with: every recorded file unchanged (a
// canvas the user deleted as a whole does not count). Without a record the package must pass the
// author's signature over its whole content. The error is the failure's text.
Status package_intact(const fs::path& package);

struct SyncOutcome {
  std::vector<std::string> installed, repaired, errors;
};
// Installs every owned product that is missing and reinstalls every one that is damaged; installed
// packages the account does not own are left alone. `signed_only`: no package passes unsigned.
Result<SyncOutcome> sync_entitlements(const fs::path& root, bool signed_only = false);

}  // namespace pexa::market
