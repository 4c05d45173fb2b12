/*
 * Works out the per-user data folder and the folder of the running program from environment
 * variables and /proc. PEXA_APP_DATA wins over the per-user folder in both app_data and
 * variant_app_data, which differ in how they treat the development variant and a missing home. The
 * environment is read again on each call, so nothing is cached.
 */
#include "common/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "common/utf8.hpp"

namespace pexa::paths {

namespace {

std::optional<fs::path> override_dir() {
  const char* v = std::getenv("PEXA_APP_DATA");
  // An empty or malformed value counts as unset, and the callers go on to the per-user folder.
  if (v == nullptr || *v == '\0' || !utf8::valid(v)) return std::nullopt;
  return fs::path(v);
}

// HOME only: without it the system names no per-user folder, and callers fall back to the current one.
std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_data_dir() {
  // A relative XDG_DATA_HOME is ignored rather than resolved against the current folder; HOME is
  // then tried.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') return fs::path(x);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

bool dev_variant() {
  const char* p = std::getenv("PEXA_PRODUCT");
  return p != nullptr && std::string_view(p) == "dev";
}

std::string_view data_folder_name(bool dev) { return dev ? "pexa-dev" : "quorvane-pexa"; }

fs::path app_data() {
  if (auto o = override_dir()) return *o;
  if (auto d = user_data_dir()) return *d / data_folder_name(false);
  return fs::path(".") / data_folder_name(false);
}

Result<fs::path> variant_app_data() {
  if (auto o = override_dir()) return *o;
  auto d = user_data_dir();
  // Reports failure where app_data would fall back to the current folder.
  if (!d) return err("no data dir");
  return *d / data_folder_name(dev_variant());
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace pexa::paths
