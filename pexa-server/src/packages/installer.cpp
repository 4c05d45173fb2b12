#include "packages/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "common/pause_point.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "node_runtime/components.hpp"
#include "node_runtime/container.hpp"
#include "node_runtime/tarnel_runner.hpp"
#include "packages/agent.hpp"
#include "packages/install_record.hpp"
#include "packages/migrate.hpp"
#include "packages/settings_flag.hpp"
#include "packages/versions.hpp"
#include "pexa/build_config.hpp"

namespace pexa::packages {

namespace {

using json::Json;
using files::exists_no_follow;
using files::is_file;

constexpr const char* kNotQac = "not a qac package: no qac.json/manifest.json";
constexpr const char* kUnsignedLine = "UNSIGNED: установка без проверки подписи (флаг включён)";

std::string os_text(const std::error_code& ec) { return files::os_error(ec.value()); }

Err<InstallError> failed(std::string text) { return err(InstallError::other(std::move(text))); }

// An install's outcome for callers that take a failure as its message.
Result<std::string> as_text(Result<std::string, InstallError> installed) {
  if (!installed) return err(installed.error().message());
  return std::move(*installed);
}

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

// The journal of the unpack folder `folder`: "{folder}.journal" beside it, JSON {"pid"} and, once a
// replacement begins, "package" (the folder name in the catalog root being replaced). The old package
// is moved aside to "{folder}.replaced".
fs::path journal_of(const fs::path& folder) { return fs::path(folder.native() + ".journal"); }
fs::path aside_of(const fs::path& folder) { return fs::path(folder.native() + ".replaced"); }

Status write_journal(const fs::path& folder, const std::optional<std::string>& package) {
  json::Json j = {{"pid", ::getpid()}};
  if (package) j["package"] = *package;
  return files::replace(journal_of(folder), json::compact(j));
}

// A new, empty folder "pexa-install-{pid}-{thread}-{nanoseconds}-{stem}" under `staging`, made
// exclusively (an existing folder or link of that name is never reused), its journal written first: an
// unpack folder without a journal is never one of a running install.
Result<fs::path> make_unpack_folder(const fs::path& staging, const std::string& stem) {
  const std::string head =
      "pexa-install-" + std::to_string(::getpid()) + "-" + std::to_string(::syscall(SYS_gettid)) + "-";
  // Another install that finishes removes the staging folder once it is empty, at any moment between
  // these steps: each attempt starts again from making it.
  std::string failure = files::os_error(EEXIST);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    fs::create_directories(staging, ec);
    // "File exists" too when one install made the folder and another removed it between the library's
    // mkdir and its second look: another attempt.
    if (ec.value() == EEXIST) continue;
    if (ec) return err(os_text(ec));
    // Never unpack, or put a replaced package aside, through a link planted in its place.
    if (!files::is_own_dir(staging)) {
      if (!exists_no_follow(staging)) continue;
      return err(files::os_error(ENOTDIR));
    }
    const fs::path folder = staging / (head + now_nanos() + "-" + stem);
    if (exists_no_follow(journal_of(folder))) continue;
    if (auto s = write_journal(folder, std::nullopt); !s) {
      failure = std::move(s).error();
      continue;
    }
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    const int error = errno;
    failure = files::os_error(error);
    ::unlink(journal_of(folder).c_str());
    if (error != EEXIST && error != ENOENT) break;
  }
  return err(std::move(failure));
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

// The install record again once canvases were carried over whole (their node containers are the old
// version's), keeping the policy that the package shipped.
void note_carried_over(const fs::path& package, const std::vector<std::string>& items) {
  if (std::none_of(items.begin(), items.end(), [](const std::string& i) { return i.starts_with("canvas:"); }))
    return;
  if (auto s = record_installed_files(package, recorded_policy(package).value_or(Json::object())); !s)
    std::fprintf(stderr, "[install] %s: could not note the carried-over canvases: %s\n",
                 files::display(package.filename()).c_str(), s.error().c_str());
}

// The process id in "pexa-install-{pid}-..." names.
std::optional<long long> unpack_folder_pid(std::string_view name) {
  constexpr std::string_view kHead = "pexa-install-";
  if (!name.starts_with(kHead)) return std::nullopt;
  name.remove_prefix(kHead.size());
  long long pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  return pid;
}

// The replaced package folder into the trash: by a rename, or where the trash lies on another file
// system by a copy that is complete before the folder is removed. The folder is never removed
// without a copy.
Status retire_replaced(const fs::path& aside, const fs::path& entry) {
  std::error_code ec;
  fs::rename(aside, entry, ec);
  if (!ec) return {};
  if (ec.value() != EXDEV) return err(os_text(ec));
  fs::copy(aside, entry, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(entry, ignored);
    return err(os_text(ec));
  }
  (void)files::remove_tree(aside);
  return {};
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
                                     const fs::path& manifest, bool signed_only) {
  auto verified = integrity::verify_qac(root, manifest, context.author_key);
  if (verified) return false;
  if (!signed_only && unsigned_install_allowed(context, root, manifest)) return true;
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

std::string InstallError::message() const {
  return kind == Kind::DowngradeRefused ? std::string(kDowngradeRefused) : text;
}

Result<std::string, InstallError> install_from_file(const fs::path& catalog_root, const fs::path& source,
                                                    const InstallOptions& options) {
  return install_qac(InstallContext::from_environment(), catalog_root, source, options);
}

Result<std::string> install_from_file_with_copy_impl(const fs::path& catalog_root, const fs::path& source,
                                                     bool as_copy, bool background_warm_up) {
  return as_text(install_from_file(catalog_root, source,
                                   {.as_copy = as_copy, .background_warm_up = background_warm_up}));
}

Result<std::string> install_qac(const InstallContext& c, const fs::path& catalog_root, const fs::path& source,
                                bool as_copy, bool background_warm_up) {
  return as_text(
      install_qac(c, catalog_root, source, {.as_copy = as_copy, .background_warm_up = background_warm_up}));
}

Result<std::string, InstallError> install_qac(const InstallContext& c, const fs::path& catalog_root,
                                              const fs::path& source, const InstallOptions& options) {
  const bool as_copy = options.as_copy;
  const fs::path source_name = source.filename();
  if (source_name.empty() || source_name == "." || source_name == "..") return failed("bad zip path");

  // The unpack folder lies inside the catalog root, so the package moves into place by a rename.
  std::error_code ec;
  const fs::path staging = catalog_root / kStagingFolder;
  auto temp = make_unpack_folder(staging, source_stem(source_name.string()));
  if (!temp) return failed(std::move(temp).error());
  // The unpack folder only ever holds what was unpacked: it goes at the end, with its journal, and the
  // staging folder too once no install uses it. A journal that still has an old package to put away
  // stays for the next start.
  struct Cleanup {
    fs::path folder;
    bool keep_journal = false;
    ~Cleanup() {
      (void)files::remove_tree(folder);
      if (!keep_journal) ::unlink(journal_of(folder).c_str());
      ::rmdir(folder.parent_path().c_str());
    }
  } cleanup{*temp};

  if (auto s = unpack_qac(source, *temp, c.limits); !s) return failed(std::move(s).error());
  auto root = find_package_root(*temp);
  if (!root) return failed(std::move(root).error());
  auto manifest_path = manifest_of(*root);
  if (!manifest_path) return failed(kNotQac);
  auto manifest_text = files::read(*manifest_path);
  if (!manifest_text) return failed("bad qac manifest");
  auto manifest = json::parse(*manifest_text);
  if (!manifest) return failed("bad qac manifest");
  if (!manifest->is_object() || !manifest->contains("id") || !(*manifest)["id"].is_string())
    return failed("manifest has no id");
  const std::string id = (*manifest)["id"].get<std::string>();
  if (!names::installable_package_id(id)) return failed("bad qac id");
  auto new_version = manifest->find("version");
  const std::optional<std::string> version =
      new_version != manifest->end() && new_version->is_string() ? std::optional(new_version->get<std::string>())
                                                                 : std::nullopt;

  auto integrity_checked = check_package_integrity(c, *root, *manifest_path, options.signed_only);
  if (!integrity_checked) return failed(std::move(integrity_checked).error());
  const bool unsigned_install = *integrity_checked;
  if (auto nodes = integrity::verify_nodes(*root, node_runtime::check_container); !nodes)
    return failed("integrity: ноды не прошли проверку: " + nodes.error().message());
  if (auto s = assemble_agent(*root, c.agent_templates); !s) return failed(std::move(s).error());
  // What the package ships, noted before anything of the user's joins it.
  if (auto s = record_installed_files(*root); !s) return failed(std::move(s).error());
  seams::pause_point("install:verified");

  std::unique_lock place_lock(placing());
  const fs::path dest = as_copy ? copy_destination(catalog_root, id) : catalog_root / id;
  if (as_copy && !names::installable_package_id(dest.filename().string())) return failed("bad qac id");
  std::optional<std::string> old_version;
  Migration migration;
  const std::vector<std::string>& items = migration.items;
  const bool replacing = !as_copy && exists_no_follow(dest);
  if (!replacing) {
    fs::rename(*root, dest, ec);
    if (ec) return failed(os_text(ec));
  } else {
    old_version = get_installed_version(catalog_root, id);
    if (options.refuse_older && old_version && version &&
        compare_qac_versions(*version, *old_version) == std::strong_ordering::less &&
        !settings_flag(c.data_dir, kAllowQacDowngrade))
      return err(InstallError::downgrade_refused());
    // The trash must be there before anything moves; the replaced folder goes there at the end. A link
    // in its place would take the old version wherever it leads: the install is refused instead.
    const fs::path trash = c.data_dir / ".trash";
    if (Status s = files::make_own_dir(trash); !s) return failed(std::move(s).error());
    if (auto s = write_journal(*temp, dest.filename().string()); !s) return failed(std::move(s).error());
    seams::pause_point("install:journal");
    const fs::path aside = aside_of(*temp);
    fs::rename(dest, aside, ec);
    if (ec) return failed(os_text(ec));
    seams::pause_point("install:aside");
    fs::rename(*root, dest, ec);
    if (ec) {
      std::error_code back;
      fs::rename(aside, dest, back);
      cleanup.keep_journal = static_cast<bool>(back);  // the next start puts it back
      return failed(os_text(ec));
    }
    seams::pause_point("install:placed");
    // The user's work moves over only now that the new package is in place: a kill from here on leaves
    // it in the old folder, which the next start carries over as this install would have.
    migration = migrate_user_data(aside, dest);
    note_carried_over(dest, items);
    seams::pause_point("install:migrated");
    if (auto s = retire_replaced(aside, trash / (id + "-" + now_nanos())); !s) {
      std::fprintf(stderr, "[install] %s: the replaced version stays in %s: %s\n", id.c_str(),
                   files::display(aside).c_str(), s.error().c_str());
      cleanup.keep_journal = true;
    }
    seams::pause_point("install:trashed");
  }
  place_lock.unlock();

  if (!items.empty()) std::fprintf(stderr, "[install] migrated user data: %s\n", join(items).c_str());
  std::vector<std::string> log;
  if (unsigned_install) log.push_back(kUnsignedLine);
  if (!items.empty()) log.push_back("migrated: " + join(items));
  if (replacing && old_version && version)
    log.push_back("updated " + std::to_string(now_seconds()) + ": " + *old_version + " -> " + *version +
                  ", migrated: " + join(items));
  log.insert(log.end(), migration.widenings.begin(), migration.widenings.end());
  append_update_log(dest, log);

  const std::string answer = as_copy ? dest.filename().string() : id;
  if (options.background_warm_up) start_warm_up(catalog_root, answer);
  const std::string shown = utf8::valid(source_name.string()) ? source_name.string() : std::string();
  std::fprintf(stderr, "[install] %s installed as qac %s\n", shown.c_str(), answer.c_str());
  return answer;
}

void recover_staging(const InstallContext& c, const fs::path& catalog_root) {
  const fs::path staging = catalog_root / kStagingFolder, trash = c.data_dir / ".trash";
  std::lock_guard place_lock(placing());
  // What is not as an install leaves it goes into the trash as it stands: a link is moved, never
  // followed, and nothing is deleted. Only into a real trash folder of this user: while a link or
  // anything else holds its place, everything stays where it is for a later start.
  auto to_trash = [&](const fs::path& p) {
    if (!files::make_own_dir(trash)) return false;
    std::error_code ec;
    const std::string name = p.filename().string();
    fs::rename(p, trash / (name + "-" + now_nanos()), ec);
    if (!ec)
      std::fprintf(stderr, "[install] moved %s left by an interrupted install into the trash\n",
                   name.c_str());
    return !ec;
  };
  if (!exists_no_follow(staging)) return;
  if (!files::is_own_dir(staging)) {
    to_trash(staging);
    return;
  }
  auto entries = files::list_dir(staging);
  if (!entries) return;
  std::set<std::string> explained;
  for (const files::DirEntry& e : *entries) {
    constexpr std::string_view kJournal = ".journal";
    if (e.own_dir || !e.name.ends_with(kJournal)) continue;
    const fs::path folder = staging / e.name.substr(0, e.name.size() - kJournal.size());
    const fs::path aside = aside_of(folder);
    // A journal is a regular file; a link in its place explains nothing and goes to the trash with
    // the folders it names.
    auto text = files::read_no_follow(e.path, 4096);
    if (!text) continue;
    explained.insert(e.name);
    explained.insert(folder.filename().string());
    explained.insert(aside.filename().string());
    auto journal = json::parse(*text);
    if (!journal || !journal->is_object()) continue;  // never written whole: the rename had not happened
    auto pid = journal->find("pid");
    if (pid != journal->end() && pid->is_number_integer() && files::other_process_runs(pid->get<long long>()))
      continue;
    auto package = journal->find("package");
    const std::string name = package != journal->end() && package->is_string() ? package->get<std::string>() : "";
    const fs::path dest = catalog_root / name;
    if (!exists_no_follow(aside)) {
      // Nothing was put aside, or it is back in place or in the trash already.
    } else if (!files::is_own_dir(aside) || !names::installable_package_id(name)) {
      // Not a package that an install put aside.
      if (!to_trash(aside)) continue;
    } else if (!exists_no_follow(dest)) {
      // Killed between the two renames: the old package goes back.
      std::error_code ec;
      fs::rename(aside, dest, ec);
      if (ec) continue;
      std::fprintf(stderr, "[install] %s: an interrupted install was undone\n", name.c_str());
      seams::pause_point("recover:undone");
    } else if (!files::is_own_dir(dest)) {
      // Something other than the new package holds its place: the old one goes to the trash whole
      // rather than have the user's canvases carried into it.
      std::fprintf(stderr, "[install] %s: not a package folder; the replaced version goes to the trash\n",
                   name.c_str());
      if (!to_trash(aside)) continue;
    } else {
      // Killed after the new package was in place: the install is finished.
      const Migration migration = migrate_user_data(aside, dest);
      note_carried_over(dest, migration.items);
      std::fprintf(stderr, "[install] %s: an interrupted install was finished; migrated user data: %s\n",
                   name.c_str(), join(migration.items).c_str());
      std::vector<std::string> log = migration.widenings;
      if (!migration.items.empty()) log.insert(log.begin(), "migrated: " + join(migration.items));
      append_update_log(dest, log);
      seams::pause_point("recover:migrated");
      Status s = files::make_own_dir(trash);
      if (s) s = retire_replaced(aside, trash / (name + "-" + now_nanos()));
      if (!s) {
        std::fprintf(stderr, "[install] %s: the replaced version stays in %s: %s\n", name.c_str(),
                     files::display(aside).c_str(), s.error().c_str());
        continue;
      }
      seams::pause_point("recover:retired");
    }
    if (files::is_own_dir(folder))
      (void)files::remove_tree(folder);
    else if (exists_no_follow(folder) && !to_trash(folder))
      continue;
    seams::pause_point("recover:cleared");
    ::unlink(e.path.c_str());
  }
  // Whatever else is there (an unpack folder of an older build, say) may hold the user's files: it goes
  // to the trash, unless a live install still uses it.
  for (const files::DirEntry& e : *entries) {
    if (explained.count(e.name) || !exists_no_follow(e.path)) continue;
    // A journal that was being written; an install-file process still at work keeps its own.
    if (auto t = files::temporary_name(e.name); !e.own_dir && t && t->target.ends_with(".journal")) {
      if (!files::other_process_runs(t->pid)) ::unlink(e.path.c_str());
      continue;
    }
    if (auto pid = unpack_folder_pid(e.name); pid && files::other_process_runs(*pid)) continue;
    to_trash(e.path);
  }
  ::rmdir(staging.c_str());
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
