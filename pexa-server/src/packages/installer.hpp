// Installing one qac file into the catalog root: unpack, verify, assemble an agent preset, carry the
// user's data over from the folder it replaces, move that folder to the trash and the new one into place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "packages/unpack.hpp"

namespace pexa::packages {

namespace fs = std::filesystem;

// Everything an install reads besides its arguments.
struct InstallContext {
  fs::path data_dir;         // settings.json (allow_unsigned_qac) and .trash
  std::string author_key;    // the package author's Ed25519 key, 32 raw bytes
  fs::path agent_templates;  // the template node folders for agent presets
  UnpackLimits limits;

  // The data directory, the build's package author key and the installed agent templates.
  static InstallContext from_environment();
};

// The installer's integrity decision for an unpacked package: the author's signature verifies (false), or
// an unsigned install is allowed by `allow_unsigned_qac` and a matching stated content hash (true).
// Otherwise the error "integrity: установка отклонена: {}". `signed_only` allows no unsigned install
// whatever the flag says. The desktop's package import shares it.
Result<bool> check_package_integrity(const InstallContext& context, const fs::path& root,
                                     const fs::path& manifest, bool signed_only = false);

// The package author key of this build (standard Base64 of 32 bytes) decoded; empty when it does not decode.
std::string author_pubkey();

struct InstallOptions {
  // Install under the first free "<id>-copy", "<id>-copy-2", ... instead of the package's id.
  bool as_copy = false;
  // A detached thread pre-compiles the package's node containers afterwards.
  bool background_warm_up = false;
  // An installed package is never replaced by an older version (by compare_qac_versions) unless
  // `allow_qac_downgrade` is on: the install fails as DowngradeRefused.
  bool refuse_older = false;
  // Only a package that its author's signature verifies, whatever `allow_unsigned_qac` says: what a
  // page of the maker's web origins asks for.
  bool signed_only = false;
};

inline constexpr const char* kDowngradeRefused = "включите в настройках разрешение на откат версии";

// Why an install failed: an older version refused (its message is kDowngradeRefused), which the install
// routes answer apart, or the failure's text.
struct InstallError {
  enum class Kind { DowngradeRefused, Other };
  Kind kind = Kind::Other;
  std::string text;  // for Other

  static InstallError downgrade_refused() { return {Kind::DowngradeRefused, {}}; }
  static InstallError other(std::string t) { return {Kind::Other, std::move(t)}; }

  std::string message() const;
};

// Installs `source` into `catalog_root` and answers the name of the folder that now holds the package:
// its id, or for a copy its copy name. A failure leaves an installed package of the same id as it was.
// Unpacking happens in a private folder under <catalog root>/.pexa-install, so the final renames never
// cross file systems. A replaced package is renamed aside there, the new one into its place, and only
// then are the user's canvases and settings carried over from the old folder, which then goes to the
// trash; a journal beside the unpack folder lets the next start finish or undo an install that was
// killed (recover_staging).
Result<std::string, InstallError> install_from_file(const fs::path& catalog_root, const fs::path& source,
                                                    const InstallOptions& options);
Result<std::string, InstallError> install_qac(const InstallContext& context, const fs::path& catalog_root,
                                              const fs::path& source, const InstallOptions& options);
// The same with the failure as its message.
Result<std::string> install_from_file_with_copy_impl(const fs::path& catalog_root, const fs::path& source,
                                                     bool as_copy, bool background_warm_up);
Result<std::string> install_qac(const InstallContext& context, const fs::path& catalog_root,
                                const fs::path& source, bool as_copy, bool background_warm_up);

// The staging folder for unpacking, inside the catalog root; hidden, and never a package.
inline constexpr const char* kStagingFolder = ".pexa-install";

// At start, before any install runs: what killed installs left in the staging folder is finished (the
// new package was in place: the user's data is carried over from the old one, which goes to the trash)
// or undone (the old package had been moved aside: it is put back), and their unpack folders removed.
// Folders there that no journal explains are moved into the trash, never deleted. Installs of live
// processes are left alone.
void recover_staging(const InstallContext& context, const fs::path& catalog_root);

// Every node.container.v1 under `package` that is a regular file (links are not followed), depth first,
// in walk order.
std::vector<fs::path> node_containers(const fs::path& package);

// Pre-compiles every node.container.v1 under <catalog root>/<id> (the warm-up's body, run on the calling
// thread) and answers how many compiled.
std::size_t warm_up(const fs::path& catalog_root, const std::string& id);
// Waits until every warm-up thread started so far has ended.
void wait_for_warm_ups();

}  // namespace pexa::packages
