// One desktop application: its folders, the daemon supervisor, the account client, the desktop
// catalog, what the shell offers (browser opener, file pickers) and the pool the commands run on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/client.hpp"
#include "common/blocking_pool.hpp"
#include "common/result.hpp"
#include "desk/account.hpp"
#include "desk/app.hpp"
#include "desk/catalog.hpp"
#include "desk/daemon.hpp"

namespace pexa::desk {

// The shell's facilities. Each may be called from any thread; the shell brings it to its own thread.
struct Platform {
  // Opens an address in the system browser; the error is the opener's.
  std::function<Status(const std::string& url)> open_url;
  // A modal picker: the chosen path, or none when the user cancels.
  std::function<Result<std::optional<std::string>>()> pick_folder;
  // The same for a qac file (filter "Quorvane Agent Canvas", *.qac).
  std::function<Result<std::optional<std::string>>()> pick_qac_file;
};

struct DeskOptions {
  ProbePolicy probe;
  ImportSettings import;
  std::function<std::string()> account_base;
  account::LogFn account_log;

  // The product's: the build's addresses (development builds honour PEXA_ACCOUNT_BASE), the node
  // registry of QUORVANE_REGISTRY.
  static DeskOptions from_env();
};

class Desk {
 public:
  Desk(Locations locations, Variant variant, Platform platform, DeskOptions options);
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  static std::unique_ptr<Desk> from_env(Platform platform);

  // The window set-up before the window opens: the token folder, then a running daemon.
  void window_setup();

  // Runs `task` on a worker thread.
  void run(std::function<void()> task) { pool_.spawn(std::move(task)); }

  const Locations locations;
  const Variant variant;
  const Platform platform;
  const Supervisor supervisor;
  DeskAccount account;
  const DeskCatalog catalog;
  // The native pickers are modal: the commands run on worker threads, so a second call waits for the
  // first dialog to close instead of opening another.
  std::mutex dialog_turn;

 private:
  BlockingPool pool_;
};

}  // namespace pexa::desk
