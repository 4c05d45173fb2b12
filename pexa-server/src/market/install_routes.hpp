// The install routes: owned products, install of a bought product, the library sync, the decision
// for a package that is already installed, and install jobs that download, install and warm up a
// product in the background while the front end follows their progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "http/router.hpp"

namespace pexa::market {

namespace fs = std::filesystem;

struct DownloadProgress {
  std::string phase = "downloading";  // downloading, installing, warming, done, error, cancelled
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> qac_id;
  std::optional<std::string> error;
  std::uint64_t warm_completed = 0;
  std::uint64_t warm_total = 0;
  std::optional<std::string> current_node;

  bool active() const { return phase == "downloading" || phase == "installing" || phase == "warming"; }
  // The record as the job routes answer it, keys in sorted order.
  json::Json snapshot() const;
};

struct DownloadJob {
  std::mutex mu;  // guards progress and ended; held only for a few field updates
  DownloadProgress progress;
  std::uint64_t ended = 0;  // order in which jobs reached an end phase; 0 while active
  std::atomic<bool> cancel{false};
  bool signed_only = false;  // started by a page of the maker's web origins: no unsigned install
};

struct InstallState {
  explicit InstallState(fs::path catalog_root) : root(std::move(catalog_root)) {}
  fs::path root;
  std::mutex mu;  // guards jobs
  std::map<std::string, std::shared_ptr<DownloadJob>> jobs;
  // Finished jobs stay readable until this many newer ones have finished.
  std::size_t max_finished = 64;
  // Called, with no lock held, before each node container of a job's warm-up compiles. Tests hold a
  // job in the warming phase here.
  std::function<void(const fs::path&)> before_compile;
};

http::Router install_router(std::shared_ptr<InstallState> state);

// The body of one job; runs on the calling thread.
void run_job(InstallState& state, const std::string& product_id, const std::shared_ptr<DownloadJob>& job);

}  // namespace pexa::market
