#include "packages/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "mcp/fs_util.hpp"
#include "node_runtime/components.hpp"
#include "node_runtime/container.hpp"
#include "node_runtime/tarnel_runner.hpp"
#include "packages/agent.hpp"
#include "packages/migrate.hpp"
#include "packages/settings_flag.hpp"
#include "packages/versions.hpp"
#include "pexa/build_config.hpp"

namespace pexa::packages {

namespace {

using json::Json;
using mcp::exists_no_follow;
using mcp::is_file;

constexpr const char* kNotQac = "not a qac package: no qac.json/manifest.json";
constexpr const char* kUnsignedLine = "UNSIGNED: установка без проверки подписи (флаг включён)";

std::string os_text(const std::error_code& ec) { return files::os_error(ec.value()); }

std::string now_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count() < 0 ? 0 : ns.count());
}

long long now_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The source's name with every trailing ".qac" removed, at most 128 bytes (cut at a character boundary)
// so that the folder name stays within the system's limit.
std::string source_stem(const std::string& name) {
  std::string stem = utf8::lossy(name);
  while (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".qac") == 0) stem.resize(stem.size() - 4);
  if (stem.size() > 128) {
    std::size_t cut = 128;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

// A new, empty folder "pexa-install-{pid}-{thread}-{nanoseconds}-{stem}" under `staging`, made
// exclusively: an existing folder or link of that name is never reused.
Result<fs::path> make_unpack_folder(const fs::path& staging, const std::string& stem) {
  const std::string head =
      "pexa-install-" + std::to_string(::getpid()) + "-" + std::to_string(::syscall(SYS_gettid)) + "-";
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    fs::create_directories(staging, ec);  // again each time: a finished install may have just removed it
    if (ec) return err(os_text(ec));
    const fs::path folder = staging / (head + now_nanos() + "-" + stem);
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    error = errno;
    if (error != EEXIST && error != ENOENT) break;
  }
  return err(files::os_error(error));
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The folder holding the package manifest: the unpack folder, or its single subfolder.
Result<fs::path> find_package_root(const fs::path& folder) {
  if (is_file(folder / "qac.json") || is_file(folder / "manifest.json")) return folder;
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return err(os_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::error_code dec;
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0], dec))) return entries[0];
  return folder;
}

std::optional<fs::path> manifest_of(const fs::path& root) {
  if (is_file(root / "qac.json")) return root / "qac.json";
  if (is_file(root / "manifest.json")) return root / "manifest.json";
  return std::nullopt;
}

fs::path copy_destination(const fs::path& root, const std::string& id) {
  fs::path dest = root / (id + "-copy");
  for (unsigned long long n = 2; exists_no_follow(dest); ++n)
    dest = root / (id + "-copy-" + std::to_string(n));
  return dest;
}

// The manifest's text content_hash matches the package's content: an unsigned install may go on.
bool unsigned_install_allowed(const InstallContext& c, const fs::path& root, const fs::path& manifest) {
  if (!settings_flag(c.data_dir, kAllowUnsignedQac)) return false;
  auto text = files::read(manifest);
  if (!text) return false;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return false;
  auto block = value->find("integrity");
  if (block == value->end() || !block->is_object()) return false;
  auto stated = block->find("content_hash");
  if (stated == block->end() || !stated->is_string()) return false;
  auto computed = integrity::content_hash(root, manifest);
  return computed && *computed == stated->get<std::string>();
}

void append_update_log(const fs::path& package, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  int fd =
      ::open((package / ".update.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  (void)files::write_all(fd, text);
  ::close(fd);
}

// Warm-up threads are joined, not merely counted: a thread's engine isolate is disposed by its
// thread-exit destructors, after its work is done, and a short-lived process must not reach its own
// exit while one of them is still running.
struct WarmUp {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};
struct WarmUps {
  std::mutex mutex;
  std::vector<WarmUp> threads;
};
WarmUps& warm_ups() {
  static WarmUps* w = new WarmUps();  // never destroyed: a thread may still end after static destruction
  return *w;
}

// Installs choose their folder and move packages in one at a time, so two installs never pick the same
// copy name or replace the same folder at once. Held only for those quick steps.
std::mutex& placing() {
  static std::mutex m;
  return m;
}

void start_warm_up(fs::path root, std::string id) {
  WarmUps& w = warm_ups();
  std::lock_guard lock(w.mutex);
  // A long-running daemon joins the threads that have ended, so they do not pile up.
  std::erase_if(w.threads, [](WarmUp& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  w.threads.push_back({std::thread([root = std::move(root), id = std::move(id), finished] {
                         warm_up(root, id);
                         finished->store(true);
                       }),
                       finished});
}

}  // namespace

Result<bool> check_package_integrity(const InstallContext& context, const fs::path& root,
                                     const fs::path& manifest) {
  auto verified = integrity::verify_qac(root, manifest, context.author_key);
  if (verified) return false;
  if (unsigned_install_allowed(context, root, manifest)) return true;
  return err("integrity: установка отклонена: " + verified.error().message());
}

std::string author_pubkey() {
  auto key =
      crypto::base64_decode(build::kAuthorPubkey, crypto::Alphabet::Standard, crypto::Padding::Required);
  return key && key->size() == 32 ? *key : std::string();
}

InstallContext InstallContext::from_environment() {
  InstallContext c;
  c.data_dir = paths::app_data();
  c.author_key = author_pubkey();
  if (auto templates = agent_template_dir()) c.agent_templates = *templates;
  return c;
}

Result<std::string> install_from_file_with_copy_impl(const fs::path& catalog_root, const fs::path& source,
                                                     bool as_copy, bool background_warm_up) {
  return install_qac(InstallContext::from_environment(), catalog_root, source, as_copy, background_warm_up);
}

Result<std::string> install_qac(const InstallContext& c, const fs::path& catalog_root, const fs::path& source,
                                bool as_copy, bool background_warm_up) {
  const fs::path source_name = source.filename();
  if (source_name.empty() || source_name == "." || source_name == "..") return err("bad zip path");

  // The unpack folder lies inside the catalog root, so the package moves into place by a rename.
  std::error_code ec;
  const fs::path staging = catalog_root / kStagingFolder;
  auto temp = make_unpack_folder(staging, source_stem(source_name.string()));
  if (!temp) return err(std::move(temp).error());
  // Nothing in the unpack folder is worth keeping unless an install that failed late left user data
  // there; the staging folder goes too once no install uses it.
  struct RemoveUnlessKept {
    fs::path folder;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      remove_tree(folder);
      ::rmdir(folder.parent_path().c_str());
    }
  } cleanup{*temp};

  if (auto s = unpack_qac(source, *temp, c.limits); !s) return err(std::move(s).error());
  auto root = find_package_root(*temp);
  if (!root) return err(std::move(root).error());
  auto manifest_path = manifest_of(*root);
  if (!manifest_path) return err(kNotQac);
  auto manifest_text = files::read(*manifest_path);
  if (!manifest_text) return err("bad qac manifest");
  auto manifest = json::parse(*manifest_text);
  if (!manifest) return err("bad qac manifest");
  if (!manifest->is_object() || !manifest->contains("id") || !(*manifest)["id"].is_string())
    return err("manifest has no id");
  const std::string id = (*manifest)["id"].get<std::string>();
  if (!names::installable_package_id(id)) return err("bad qac id");

  auto integrity_checked = check_package_integrity(c, *root, *manifest_path);
  if (!integrity_checked) return err(std::move(integrity_checked).error());
  const bool unsigned_install = *integrity_checked;
  if (auto nodes = integrity::verify_nodes(*root, node_runtime::check_container); !nodes)
    return err("integrity: ноды не прошли проверку: " + nodes.error().message());
  if (auto s = assemble_agent(*root, c.agent_templates); !s) return err(std::move(s).error());

  std::unique_lock place_lock(placing());
  const fs::path dest = as_copy ? copy_destination(catalog_root, id) : catalog_root / id;
  if (as_copy && !names::installable_package_id(dest.filename().string())) return err("bad qac id");
  std::optional<std::string> old_version;
  std::vector<std::string> items;
  bool replaced = false;
  fs::path aside;  // where the replaced folder went
  bool aside_in_trash = false;
  if (!as_copy && exists_no_follow(dest)) {
    old_version = get_installed_version(catalog_root, id);
    items = migrate_user_data(dest, *root);
    auto fail_restoring = [&](const std::error_code& error) {
      restore_moved_canvases(dest, *root, items);
      return err(os_text(error));
    };
    const fs::path trash = c.data_dir / ".trash";
    fs::create_directories(trash, ec);
    if (ec) return fail_restoring(ec);
    // Into the trash by a rename; where that crosses file systems, aside in the staging folder first
    // (removed once the new package is in place), so the old package stays whole until then.
    aside = trash / (id + "-" + now_nanos());
    fs::rename(dest, aside, ec);
    aside_in_trash = !ec;
    if (ec) {
      aside = fs::path(temp->string() + ".replaced");
      fs::rename(dest, aside, ec);
      if (ec) return fail_restoring(ec);
    }
    replaced = true;
  }

  if (!items.empty()) std::fprintf(stderr, "[install] migrated user data: %s\n", join(items).c_str());
  fs::rename(*root, dest, ec);
  if (ec) {
    const std::string text = os_text(ec);
    if (replaced) {
      std::error_code back;
      fs::rename(aside, dest, back);
      if (!back) restore_moved_canvases(dest, *root, items);
      // Had the old folder not come back, the user data stays with the new package in the unpack folder.
      cleanup.keep = back && !items.empty();
    }
    return err(text);
  }
  place_lock.unlock();
  if (replaced && !aside_in_trash) remove_tree(aside);

  std::vector<std::string> log;
  if (unsigned_install) log.push_back(kUnsignedLine);
  if (!items.empty()) log.push_back("migrated: " + join(items));
  auto new_version = manifest->find("version");
  if (replaced && old_version && new_version != manifest->end() && new_version->is_string())
    log.push_back("updated " + std::to_string(now_seconds()) + ": " + *old_version + " -> " +
                  new_version->get<std::string>() + ", migrated: " + join(items));
  append_update_log(dest, log);

  const std::string answer = as_copy ? dest.filename().string() : id;
  if (background_warm_up) start_warm_up(catalog_root, answer);
  const std::string shown = utf8::valid(source_name.string()) ? source_name.string() : std::string();
  std::fprintf(stderr, "[install] %s installed as qac %s\n", shown.c_str(), answer.c_str());
  return answer;
}

std::vector<fs::path> node_containers(const fs::path& package) {
  std::vector<fs::path> found;
  std::vector<fs::path> stack{package};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      const auto status = it->symlink_status(tec);
      if (tec) continue;
      if (fs::is_directory(status))
        stack.push_back(it->path());
      else if (fs::is_regular_file(status) && it->path().filename() == node_runtime::kContainerFile)
        found.push_back(it->path());
    }
  }
  return found;
}

std::size_t warm_up(const fs::path& catalog_root, const std::string& id) {
  std::fprintf(stderr, "[warm] background warm-up started for qac %s\n", id.c_str());
  const fs::path package = catalog_root / id;
  std::size_t count = 0;
  if (!exists_no_follow(package)) {
    std::fprintf(stderr, "[warm] QAC not found: %s\n", id.c_str());
  } else {
    for (const fs::path& container : node_containers(package)) {
      auto bytes = files::read(container);
      if (!bytes) continue;
      const std::string shown = files::display(container);
      if (auto compiled = node_runtime::precompile_node(*bytes); compiled) {
        std::fprintf(stderr, "[warm] compiled %s\n", shown.c_str());
        ++count;
      } else {
        std::fprintf(stderr, "[warm] failed to compile %s: %s\n", shown.c_str(),
                     compiled.error().message().c_str());
      }
    }
  }
  std::fprintf(stderr, "[warm] compiled %zu containers for qac %s\n", count, id.c_str());
  return count;
}

void wait_for_warm_ups() {
  WarmUps& w = warm_ups();
  std::vector<WarmUp> running;
  {
    std::lock_guard lock(w.mutex);
    running.swap(w.threads);
  }
  for (WarmUp& t : running) t.thread.join();
}

}  // namespace pexa::packages
