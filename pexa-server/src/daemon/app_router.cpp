#include "daemon/app_router.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "common/paths.hpp"
#include "daemon/tool_routes.hpp"
#include "daemon/ui_routes.hpp"
#include "daemon/ui_state.hpp"
#include "http/access_log.hpp"
#include "http/bound_port.hpp"
#include "http/guards.hpp"
#include "http/static_files.hpp"
#include "market/auth_routes.hpp"
#include "market/install_routes.hpp"
#include "market/library.hpp"
#include "pexa/build_config.hpp"

namespace pexa::daemon {

namespace {

http::Layer diagnostics_layer() {
  return [](http::Request& req, const http::Next& next) -> http::Response {
    spdlog::debug("request {} {}", req.method(), req.path);
    http::Response res = next(req);
    unsigned code = res.result_int();
    if (code >= 500 && code <= 599)
      spdlog::error("{} {} answered {}", req.method(), req.path, code);
    else
      spdlog::debug("{} {} answered {}", req.method(), req.path, code);
    return res;
  };
}

// What pages of the maker's web origins may call: installing products, the install jobs and the
// marketplace proxy. Every other route, and any added later, is refused to them.
std::shared_ptr<const http::Router> maker_routes() {
  static const std::pair<const char*, const char*> kRoutes[] = {
      {"GET", "/api/install/entitlements"},
      {"POST", "/api/install/{product_id}"},
      {"POST", "/api/install/sync"},
      {"POST", "/api/install/decide"},
      {"POST,GET", "/api/install/jobs/{product_id}"},
      {"POST", "/api/install/jobs/{product_id}/cancel"},
      {"POST", "/api/market/proxy"},
  };
  http::Router r;
  for (const auto& [methods, pattern] : kRoutes) r.route(methods, pattern, nullptr);
  return std::make_shared<const http::Router>(std::move(r));
}

}  // namespace

std::shared_ptr<const http::Router> build_app_router() {
  auto catalog = mcp::McpCatalog::from_env();
  auto state = std::make_shared<const UiState>(make_ui_state(catalog));
  auto app = std::make_shared<AppState>();
  app->catalog = catalog;
  http::Router full = tool_server_router(app);

  http::Router ui = ui_router(state);
  // Test seam of development builds: a route whose handler fails, to exercise crash reports.
  if (build::kDevOverrides)
    if (const char* v = std::getenv("PEXA_TEST_PANIC_ROUTE"); v != nullptr && std::string_view(v) == "1")
      ui.route("GET", "/api/debug/panic", [](http::Request&) -> http::Response {
        throw std::runtime_error("deliberate failure for the crash-report test");
      });
  std::filesystem::path source_ui = std::filesystem::path(build::kSourceDir) / "ui" / "dist";
  // Test seam of development builds: serve as an installed daemon would without a front end beside it.
  if (build::kDevOverrides)
    if (const char* v = std::getenv("PEXA_TEST_NO_SOURCE_UI"); v != nullptr && std::string_view(v) == "1")
      source_ui.clear();
  if (auto ui_dir = http::find_ui_dir(source_ui)) {
    auto log_file = paths::app_data() / "logs" / "http-access.log";
    http::log_static_dir(log_file, *ui_dir);
    ui.fallback(http::static_files(*ui_dir));
    ui.layer(http::access_log_layer(log_file));
  }
  full.merge(std::move(ui));
  // Sign-in routes join here.
  full.merge(market::auth_router([](const std::filesystem::path& root) { (void)market::sync_entitlements(root); }));
  full.layer(diagnostics_layer());
  // Install routes join here.
  full.merge(market::install_router(std::make_shared<market::InstallState>(mcp::McpCatalog::from_env().root)));
  full.layer(http::cors_layer(&http::bound_port));
  // These run on the request head, before any body is read. They stay last: a guard covers only what
  // was merged before it.
  full.guard(http::maker_origin_guard(maker_routes()));
  full.guard(http::cross_origin_guard(&http::bound_port));
  full.guard(http::host_guard(&http::bound_port));
  return std::make_shared<const http::Router>(std::move(full));
}

}  // namespace pexa::daemon
