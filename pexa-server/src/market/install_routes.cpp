/*
 * Installs packages from the market or from a local file, either within the request or as a
 * background job. A job moves through downloading, installing and warming to done, or ends as
 * error or cancelled; its record stays in the state's map so that clients can poll it. The map has
 * its own mutex and so does each job; where both are held, the map's is taken first. Requests from
 * the maker's web pages are limited to signed packages, may not name local files and see shortened
 * paths.
 */
#include "market/install_routes.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "account/client.hpp"
#include "common/blocking_pool.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "common/pause_point.hpp"
#include "http/guards.hpp"
#include "market/library.hpp"
#include "node_runtime/components.hpp"
#include "packages/installer.hpp"
#include "packages/settings_flag.hpp"
#include "packages/versions.hpp"

namespace pexa::market {

namespace {

// An absent value is written as null, so the member is present in each answer and clients need not
// test for it.
json::Json optional_json(const std::optional<std::string>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}
json::Json optional_json(const std::optional<std::uint64_t>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

http::Response answer(int status, const json::Json& body) {
  return http::json(static_cast<http::Status>(status), body);
}
http::Response error_answer(int status, std::string text) {
  return answer(status, {{"error", std::move(text)}});
}
// AccountError picks both the status and the body for a failed product install, so the routes that
// use this answer alike.
http::Response account_error(const ProductError& failure) {
  auto [status, body] = AccountError::from(failure).answer();
  return answer(status, body);
}

// The trimmed product id of the path, or nullopt when it fails the segment rule.
std::optional<std::string> product_param(http::Request& req) {
  return names::path_segment(req.param("product_id"));
}

// A page of one of the maker's web origins asks: it installs products by id, and only signed ones.
bool maker_page(const http::Request& req) {
  // A request without an Origin header does not count as a maker page, so the limit to signed
  // packages does not apply to it.
  return req.has_header("Origin") && http::maker_origin(req.header("Origin"));
}

// A body that is no object, a missing member and a value that is not text all give "", so the
// caller handles them as one case.
std::string text_member(const json::Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Carries out the user's choice for a package: "reject" changes nothing, "copy" installs beside
// the present one, "update" and "restore" replace it. Input is checked first, then the version,
// and only then does an install start. A source is either a product id or "file:" with a path.
http::Response decide(const fs::path& root, http::Request& req) {
  auto body = req.json();
  if (!body) return std::move(body).error();
  std::string id = text_member(*body, "id"), version = text_member(*body, "version");
  std::string source = text_member(*body, "source"), choice = text_member(*body, "choice");
  if (id.empty() || source.empty()) return error_answer(400, "id and source required");
  if (choice != "restore" && choice != "update" && choice != "reject" && choice != "copy")
    return error_answer(400, "invalid choice");
  constexpr std::string_view kFile = "file:";
  // rfind from position 0 can match only at the very start, which makes it a prefix test.
  const bool from_file = source.rfind(kFile, 0) == 0;
  // A file on this machine is never the maker's pages' to install, nor to ask about: the answer is
  // the same whatever the path names.
  const bool maker = maker_page(req);
  if (from_file && maker) return http::forbidden_origin();
  auto safe_id = names::path_package_id(id);
  // A file source keeps its slashes, so it skips the rule for a single path segment that a product
  // id must meet.
  auto safe_source = from_file ? std::optional<std::string>(source) : names::path_segment(source);
  if (!safe_id || !safe_source) return error_answer(400, "bad product id");
  // From here on only the checked forms are used, above all for paths below the catalogue root.
  id = *safe_id;
  source = *safe_source;

  // Read before any install, so the "installed_version" of the answers is the version that was
  // there at the start, also after a successful update.
  const std::optional<std::string> installed = packages::get_installed_version(root, id);
  auto done = [&](const char* action) {
    return json::Json{
        {"action", action}, {"id", id}, {"installed_version", optional_json(installed)}, {"ok", true}};
  };
  if (choice == "reject") return answer(200, done("reject"));
  auto downgrade_refused = [&] {
    return answer(409, {{"error", packages::kDowngradeRefused}, {"installed_version", optional_json(installed)}});
  };
  // "restore" has no such condition: with nothing installed it skips the version check and goes on
  // as a first install.
  if (choice == "update" && !installed) return error_answer(400, "not installed");
  // Both choices that replace the installed package refuse an older version unless the user allowed
  // it: "update" also an equal one, "restore" (a reinstall) only an older one. The version that the
  // package itself states is checked again by the installer.
  if (installed && (choice == "update" || choice == "restore") && !version.empty() && version != "0" &&
      !packages::settings_flag(packages::kAllowQacDowngrade)) {
    // With 1.2.0 installed, "update" to 1.2.0 is refused and "restore" of 1.2.0 goes ahead; 1.1.0
    // is refused for both. An empty version or "0" never gets here.
    const auto order = packages::compare_qac_versions(version, *installed);
    if (choice == "update" ? order != std::strong_ordering::greater : order == std::strong_ordering::less)
      return downgrade_refused();
  }
  const bool as_copy = choice == "copy";
  // A copy replaces nothing, so only the other choices ask the installer to refuse an older
  // package.
  const packages::InstallOptions options{
      .as_copy = as_copy, .background_warm_up = true, .refuse_older = !as_copy, .signed_only = maker};
  // Brings both kinds of source to one result type, so the answers below need not care which one
  // ran.
  auto install = [&]() -> Result<std::string, ProductError> {
    if (!from_file) return install_product_by_id_with_copy(root, source, options);
    // This `installed` is the installer's result and hides the version of the same name outside.
    // The path is what follows the five characters of "file:".
    auto installed = packages::install_from_file(root, fs::path(source.substr(kFile.size())), options);
    if (!installed) return err(ProductError::install_failed(std::move(installed).error()));
    return std::move(*installed);
  };
  auto result = install();
  // Tested before the general failure, so a downgrade that only the installer notices gets the
  // same 409 as the check above.
  if (!result && result.error().downgrade_refused()) return downgrade_refused();
  if (!result) return from_file ? error_answer(500, result.error().message()) : account_error(result.error());
  json::Json ok = done(as_copy ? "copy-install" : "reinstall");
  // Only a copy reports the id under which the installer placed it.
  if (as_copy) ok["qac_id"] = *result;
  return answer(200, ok);
}

// ---- jobs ----

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Numbers jobs in the order they end. The increment comes before the use, so the first gets 1 and
// 0 is left to mean "not ended".
std::atomic<std::uint64_t> g_end_seq{0};

// The changes to a job's progress in this code go through here. `change` runs with the job locked,
// so it must not lock that job again or do slow work. The change that first makes the job inactive
// also gives it its end number, which later changes leave alone.
template <class F>
void update(DownloadJob& job, F&& change) {
  std::lock_guard lock(job.mu);
  change(job.progress);
  if (!job.progress.active() && job.ended == 0) job.ended = ++g_end_seq;
}

// Locks the job itself, so a caller that already holds job.mu must call progress.snapshot()
// directly.
json::Json snapshot_of(DownloadJob& job) {
  std::lock_guard lock(job.mu);
  return job.progress.snapshot();
}

// With the job map locked: drops the oldest finished jobs beyond the state's bound.
void forget_old_jobs(InstallState& state) {
  // Ids are collected first and erased afterwards, which leaves the map unchanged while it is
  // walked and no job's mutex held when its job may be destroyed.
  std::vector<std::pair<std::uint64_t, std::string>> finished;
  for (auto& [id, job] : state.jobs) {
    std::lock_guard lock(job->mu);
    if (job->ended != 0) finished.emplace_back(job->ended, id);
  }
  if (finished.size() <= state.max_finished) return;
  std::sort(finished.begin(), finished.end());
  // The pairs sort by end number, oldest first. With 5 finished and a bound of 3, indexes 0 and 1
  // go. Adding on the left avoids an unsigned subtraction.
  for (std::size_t i = 0; i + state.max_finished < finished.size(); ++i) state.jobs.erase(finished[i].second);
}

// A job's record as it answers `req`: to a page of the maker's web origins the container paths (the
// current node, a warm-up failure) are named within the catalog, never where the user's files lie.
json::Json shown(const InstallState& state, const http::Request& req, json::Json snapshot) {
  if (!maker_page(req)) return snapshot;
  // The closing "/" keeps a sibling folder whose name merely begins like the catalogue's from
  // matching.
  const std::string catalog = files::display(state.root) + "/";
  for (const char* key : {"current_node", "error"}) {
    json::Json& value = snapshot[key];
    // Only a leading path is cut. Warm-up errors begin with the container's path, so with the root
    // /data/cat the text "/data/cat/p/a: reason" becomes "p/a: reason".
    if (value.is_string() && value.get_ref<const std::string&>().starts_with(catalog))
      value = value.get_ref<const std::string&>().substr(catalog.size());
  }
  return snapshot;
}

// Registers a job and returns 202 at once; the work goes on in the blocking pool.
http::Response start_job(const std::shared_ptr<InstallState>& state, http::Request& req) {
  auto id = product_param(req);
  if (!id) return error_answer(400, "bad product id");
  auto job = std::make_shared<DownloadJob>();
  // Set before the job is shared with another thread, so it needs no lock.
  job->signed_only = maker_page(req);
  {
    std::lock_guard lock(state->mu);
    // One active job per product: a second request gets 409 with the current phase, while a
    // finished record is replaced. Test and insertion share one lock, so two simultaneous requests
    // cannot both start a job.
    if (auto it = state->jobs.find(*id); it != state->jobs.end()) {
      std::lock_guard job_lock(it->second->mu);
      if (it->second->progress.active())
        return answer(409, {{"error", "install job already active"}, {"phase", it->second->progress.phase}});
    }
    state->jobs[*id] = job;
    forget_old_jobs(*state);
  }
  // The task holds its own shared pointers, so state and job outlive this request, and the job
  // survives being dropped from the map.
  BlockingPool::shared().spawn([state, id = *id, job] {
    // Nothing that goes wrong inside one job may end the daemon: the job fails with the text.
    try {
      run_job(*state, id, job);
    } catch (...) {
      const std::string text = "install job failed: " + failure_text(std::current_exception());
      std::fprintf(stderr, "[install-job] %s %s\n", id.c_str(), text.c_str());
      // Gives the job an end state; left in an active phase, it would block new jobs for this
      // product.
      update(*job, [&](DownloadProgress& p) {
        p.phase = "error";
        p.error = text;
        p.current_node.reset();
      });
    }
  });
  // The worker may already be running, so the record can show more than the starting values.
  return answer(202, shown(*state, req, snapshot_of(*job)));
}

http::Response job_status(const std::shared_ptr<InstallState>& state, http::Request& req) {
  auto id = product_param(req);
  if (!id) return error_answer(400, "bad product id");
  std::lock_guard lock(state->mu);
  auto it = state->jobs.find(*id);
  if (it == state->jobs.end()) return error_answer(404, "job not found");
  return answer(200, shown(*state, req, snapshot_of(*it->second)));
}

// Only requests the stop: the answer still shows "downloading", and run_job changes the phase once
// it sees the flag.
http::Response cancel_job(const std::shared_ptr<InstallState>& state, http::Request& req) {
  auto id = product_param(req);
  if (!id) return error_answer(400, "bad product id");
  std::shared_ptr<DownloadJob> job;
  {
    std::lock_guard lock(state->mu);
    auto it = state->jobs.find(*id);
    if (it == state->jobs.end()) return error_answer(404, "job not found");
    // Copying the pointer lets the map's lock go before the job's is taken, and keeps the job
    // alive meanwhile.
    job = it->second;
  }
  std::lock_guard lock(job->mu);
  // run_job does not look at the flag after the download stage, so in a later phase a cancel would
  // have no effect.
  if (job->progress.phase != "downloading")
    return answer(409, {{"error", "job not cancellable in phase"}, {"phase", job->progress.phase}});
  job->cancel.store(true, std::memory_order_release);
  // The job is locked here already; snapshot_of would lock it a second time.
  return answer(202, shown(*state, req, job->progress.snapshot()));
}

// Compiles the package's node containers one by one and counts them in the job's record. The first
// failure ends the run and leaves current_node on the container at fault.
Status warm_up(const InstallState& state, DownloadJob& job, const fs::path& package,
               const std::string& qac_id) {
  std::error_code ec;
  if (!fs::exists(package, ec)) return err("QAC not found: " + qac_id);
  const std::vector<fs::path> containers = packages::node_containers(package);
  update(job, [&](DownloadProgress& p) {
    p.warm_completed = 0;
    p.warm_total = containers.size();
    p.current_node.reset();
  });
  for (const fs::path& path : containers) {
    const std::string shown = files::display(path);
    update(job, [&](DownloadProgress& p) { p.current_node = shown; });
    // An optional hook, called with the job unlocked.
    if (state.before_compile) state.before_compile(path);
    auto bytes = files::read(path);
    // The path has to come first in this text: shown() recognises it only at the start.
    if (!bytes) return err(shown + ": " + bytes.error());
    // The compiled result is not used here, only whether the step succeeded.
    auto compiled = node_runtime::precompile_node(*bytes);
    if (!compiled) return err(shown + ": " + compiled.error().message());
    update(job, [](DownloadProgress& p) { ++p.warm_completed; });
  }
  update(job, [](DownloadProgress& p) { p.current_node.reset(); });
  return {};
}

}  // namespace

// Takes no lock, so the caller must hold the mutex of the job that owns this record.
json::Json DownloadProgress::snapshot() const {
  return {{"bytes", bytes},
          {"current_node", optional_json(current_node)},
          {"error", optional_json(error)},
          {"phase", phase},
          {"qac_id", optional_json(qac_id)},
          {"total", optional_json(total)},
          {"warm_completed", warm_completed},
          {"warm_total", warm_total}};
}

// Runs one job from download to warm-up on the calling thread. Expected failures end up in the
// job's record; exceptions are left to the caller.
void run_job(InstallState& state, const std::string& product_id, const std::shared_ptr<DownloadJob>& job) {
  auto cancelled = [&] { return job->cancel.load(std::memory_order_acquire); };
  auto file = account::market_download_with_progress(
      product_id, paths::app_data(),
      [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
        // The progress callback locks the job only for the two assignments, so polling requests
        // can read in between.
        update(*job, [&](DownloadProgress& p) {
          p.bytes = bytes;
          p.total = total;
        });
      },
      cancelled);
  if (!file) {
    std::fprintf(stderr, "[install-job] %s download failed: %s\n", product_id.c_str(), file.error().c_str());
    update(*job, [&](DownloadProgress& p) {
      // A cancelled download comes back as a failure too, so the flag decides which it was. Only a
      // real error gets a text.
      if (cancelled()) {
        p.phase = "cancelled";
      } else {
        p.phase = "error";
        p.error = file.error();
      }
    });
    return;
  }
  // The download can complete before it notices a late cancel; the finished file is then deleted
  // here, as it will not be installed.
  if (cancelled()) {
    std::error_code ec;
    fs::remove(*file, ec);
    update(*job, [](DownloadProgress& p) { p.phase = "cancelled"; });
    return;
  }
  // From this phase on cancel_job answers 409.
  update(*job, [](DownloadProgress& p) { p.phase = "installing"; });
  auto id = packages::install_from_file(state.root, *file, {.signed_only = job->signed_only});
  if (!id) {
    const std::string text = id.error().message();
    std::fprintf(stderr, "[install-job] %s install failed: %s\n", product_id.c_str(), text.c_str());
    update(*job, [&](DownloadProgress& p) {
      p.phase = "error";
      p.error = text;
    });
    return;
  }
  // The package is in place now, so its id is published before warming and stays readable even if
  // warming fails.
  update(*job, [&](DownloadProgress& p) {
    p.phase = "warming";
    p.qac_id = *id;
    p.error.reset();
  });
  seams::pause_point("install-job:warming");
  Status warmed = warm_up(state, *job, state.root / *id, *id);
  if (!warmed)
    std::fprintf(stderr, "[install-job] %s warm-up failed: %s\n", product_id.c_str(), warmed.error().c_str());
  // A failed warm-up ends the job as "error", but the installed package is not removed.
  update(*job, [&](DownloadProgress& p) {
    if (warmed) {
      p.phase = "done";
      p.error.reset();
    } else {
      p.phase = "error";
      p.error = warmed.error();
    }
  });
}

http::Router install_router(std::shared_ptr<InstallState> state) {
  http::Router r;
  const http::RouteOptions blocking{.blocking = true};
  const http::RouteOptions blocking_without_body{.blocking = true, .no_body = true};
  // Copied so that the handlers that need only the catalogue root do not hold the whole state.
  const fs::path root = state->root;

  r.route(
      "GET", "/api/install/entitlements",
      [](http::Request&) {
        auto ids = my_entitlements();
        if (!ids) return error_answer(401, ids.error());
        return answer(200, {{"products", *ids}});
      },
      blocking);

  r.route(
      "POST", "/api/install/sync",
      [root](http::Request& req) {
        auto out = sync_entitlements(root, maker_page(req));
        if (!out) return error_answer(401, out.error());
        return answer(200, {{"errors", out->errors},
                            {"installed", out->installed},
                            {"ok", true},
                            {"repaired", out->repaired}});
      },
      blocking_without_body);

  r.route(
      "POST", "/api/install/decide", [root](http::Request& req) { return decide(root, req); }, blocking);

  // Installs within the request and answers when it is finished; the job routes below return at
  // once and are polled.
  r.route(
      "POST", "/api/install/{product_id}",
      [root](http::Request& req) {
        auto id = product_param(req);
        if (!id) return error_answer(400, "bad product id");
        auto installed = install_product_by_id_with_copy(root, *id, {.signed_only = maker_page(req)});
        if (!installed) return account_error(installed.error());
        return answer(200, {{"ok", true}, {"qac_id", *installed}});
      },
      blocking_without_body);

  // Not marked blocking, since start_job leaves the long work to the pool.
  r.route("POST", "/api/install/jobs/{product_id}",
          [state](http::Request& req) { return start_job(state, req); }, {.no_body = true});
  r.route("GET", "/api/install/jobs/{product_id}",
          [state](http::Request& req) { return job_status(state, req); });
  r.route("POST", "/api/install/jobs/{product_id}/cancel",
          [state](http::Request& req) { return cancel_job(state, req); }, {.no_body = true});
  return r;
}

}  // namespace pexa::market
