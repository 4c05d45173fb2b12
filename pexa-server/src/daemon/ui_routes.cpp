#include "daemon/ui_routes.hpp"

#include "common/paths.hpp"
#include "daemon/config.hpp"
#include "daemon/market_routes.hpp"

namespace pexa::daemon {

http::Response version_answer() {
  json::Json v = {{"api", 1},
                  {"capabilities", {{"python_nodes", false}}},
                  {"product", paths::dev_variant() ? "dev" : "pexa"},
                  {"server", kVersion}};
  return http::json(http::Status::ok, v);
}

http::Response help_answer() {
  json::OrderedJson v;
  v["content"] = help_page_html();
  v["title"] = "Помощь по PEXA";
  return http::json(http::Status::ok, v);
}

http::Router ui_router(std::shared_ptr<const UiState> state) {
  http::Router r;
  r.route("GET", "/api/version", [](http::Request&) { return version_answer(); });
  r.route("POST", "/api/market/proxy", market_proxy, {.blocking = true});
  r.route("GET", "/api/ui/qacs/{qac_id}/update/check",
          [state](http::Request& req) { return qac_update_check(*state, req); }, {.blocking = true});
  r.route("GET", "/api/ui/help", [](http::Request&) { return help_answer(); });
  return r;
}

}  // namespace pexa::daemon
