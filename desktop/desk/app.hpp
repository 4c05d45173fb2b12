// The desktop application's identity and where it keeps its files. D is the per-user data folder
// (paths::user_data_dir); "." stands for it when there is none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/paths.hpp"
#include "daemon_files/daemon_files.hpp"

namespace pexa::desk {

namespace fs = std::filesystem;

inline constexpr std::string_view kProductName = "Quorvane PEXA";
inline constexpr std::string_view kVersion = "0.2.12";
inline constexpr std::string_view kApplicationId = "com.quorvane.pexa";
inline constexpr std::string_view kDevApplicationId = "com.quorvane.pexa.dev";

// The window "main": its inner size in logical pixels.
inline constexpr int kWindowWidth = 620;
inline constexpr int kWindowHeight = 860;

// The web view's own origin: the custom scheme that serves the front end carried inside the program.
inline constexpr std::string_view kScheme = "quorvane";
inline constexpr std::string_view kOrigin = "quorvane://localhost";

// Everything that depends on the variant (PEXA_PRODUCT exactly "dev").
struct Variant {
  bool dev = false;

  static Variant from_env();

  std::string_view application_id() const { return dev ? kDevApplicationId : kApplicationId; }
  std::string_view window_title() const { return dev ? "Quorvane PEXA DEV" : "Quorvane PEXA"; }
  // Matched by `pgrep -f` against command lines: the folder of the installed layout and the program.
  std::string_view instance_pattern() const {
    return dev ? "quorvane-pexa-dev/quorvane-desk" : "quorvane-pexa/quorvane-desk";
  }
  std::string_view data_folder_name() const { return paths::data_folder_name(dev); }
  std::uint16_t default_port() const { return daemon_files::default_port(dev); }
};

// The folders of one desktop process.
struct Locations {
  fs::path data_root;     // D/quorvane-pexa or D/pexa-dev: config.json, daemon.lock, activities.json, tokens
  fs::path app_id_dir;    // D/<application id>: the shell's own folder, source of the migration
  fs::path desk_catalog;  // <app_id_dir>/canvases: the desktop's own package catalog
  fs::path exe_dir;  // folder of the running program (empty when unknown): where the daemon is looked for

  // From the environment (PEXA_APP_DATA is not consulted).
  static Locations from_env(const Variant& variant);
  // Everything under one folder standing for D, for tests.
  static Locations under(const fs::path& d, const Variant& variant, fs::path exe_dir = {});
};

}  // namespace pexa::desk
