/*
 * Builds the table that ties HTTP methods and paths to handlers, together with the options under
 * which each request runs. Handlers that need the shared state are plain functions wrapped by a
 * small adapter; the rest take the request alone or are lambdas that look up their data folder on
 * each call. The state is reached through a pointer to const, so handlers read it and cannot
 * replace the catalog or the activities path. Work that may take long is marked blocking, and the
 * file-system routes also carry a token check.
 */
#include "daemon/ui_routes.hpp"

#include "common/paths.hpp"
#include "daemon/canvas_runs.hpp"
#include "daemon/catalog_removal.hpp"
#include "daemon/chat_routes.hpp"
#include "daemon/fs_routes.hpp"
#include "daemon/market_routes.hpp"
#include "daemon/mcp_token.hpp"
#include "daemon/package_views.hpp"
#include "daemon/provider_check.hpp"
#include "daemon/self_update.hpp"
#include "daemon/settings_routes.hpp"
#include "daemon/snapshots.hpp"
#include "daemon/uploads.hpp"
#include "daemon/version.hpp"

namespace pexa::daemon {

// The product field follows the variant of the running process, "dev" or "pexa", while the server
// field is the full kVersion text, here "pexa-server 0.2.12". A client can thus tell the two
// variants apart even when their versions are equal.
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
  using Route = http::Response (*)(const UiState&, http::Request&);
  // Adapts a handler that takes the state to the router's one-argument form. The inner lambda
  // copies the shared pointer, so the state lives as long as any route holding it, even after the
  // caller of ui_router drops its own pointer.
  auto with = [state](Route route) {
    return [state, route](http::Request& req) { return route(*state, req); };
  };
  // Routes for one package are built from this prefix, and the session routes from the longer one
  // below. The names in braces are the parameters that handlers look up, so renaming one here
  // means changing the handlers as well.
  const std::string qac = "/api/ui/qacs/{qac_id}";
  const std::string sessions = qac + "/chats/{canvas}/sessions";
  // Routes that read or move many files, or large ones, leave the I/O loop free for other connections.
  const http::RouteOptions walk{.blocking = true};
  http::Router r;
  r.route("GET", "/api/version", [](http::Request&) { return version_answer(); });
  r.route("GET", "/api/ui/qacs", with(packages_route), walk);
  r.route("DELETE", qac, with(remove_package_route), walk);
  r.route("DELETE", qac + "/canvases/{canvas}", with(remove_canvas_route), walk);
  // Duplicating takes all it needs from the path, hence no_body; it copies files, hence blocking.
  r.route("POST", qac + "/canvases/{canvas}/duplicate", with(duplicate_canvas_route),
          {.blocking = true, .no_body = true});
  r.route("GET", qac + "/stats", with(stats_route), walk);
  r.route("GET", qac + "/canvases", with(canvases_route), walk);
  r.route("GET", qac + "/open", with(open_route), walk);
  // A canvas run holds its thread as long as its nodes run.
  r.route("POST", qac + "/run", with(run_route), {.blocking = true});
  r.route("GET", sessions, with(list_sessions_route), walk);
  r.route("POST", sessions, with(create_session_route));
  r.route("GET", sessions + "/{sid}", with(show_session_route));
  r.route("PATCH", sessions + "/{sid}", with(rename_session_route));
  r.route("DELETE", sessions + "/{sid}", with(delete_session_route));
  r.route("PATCH", sessions + "/{sid}/brief", with(brief_session_route));
  r.route("PATCH", sessions + "/{sid}/pin", with(pin_session_route));
  // Cancel is not marked blocking, so it does not need a thread like the one its run is holding.
  r.route("POST", qac + "/run/cancel", with(cancel_route), {.no_body = true});
  r.route("GET", qac + "/snapshots", with(list_snapshots_route), walk);
  // A snapshot arrives in the body, so this route supplies its own answer for one that is too
  // large; it sets no body_limit of its own, unlike the upload route.
  r.route("POST", qac + "/snapshots", with(save_snapshot_route),
          {.too_large = snapshot_too_large, .blocking = true});
  r.route("GET", qac + "/snapshots/{name}", with(show_snapshot_route), walk);
  r.route("DELETE", qac + "/snapshots/{name}", with(delete_snapshot_route), walk);
  r.route("GET", qac + "/face", with(face_route), walk);
  r.route("GET", qac + "/asset/{file}", with(asset_route), walk);
  r.route("GET", "/api/ui/activities", with(get_activities_route));
  r.route("POST", "/api/ui/activities", with(post_activities_route));
  r.route("GET", "/api/ui/progress", with(get_progress_route));
  r.route("POST", "/api/ui/progress", with(post_progress_route));
  r.route("POST", "/api/market/proxy", market_proxy, {.blocking = true});
  r.route("GET", "/api/settings", with(get_settings_route));
  r.route("PUT", "/api/settings", with(put_settings_route));
  // update_check gives JSON that is wrapped here as a 200, whereas update_apply further down
  // returns a whole response and so picks its own status.
  r.route("GET", "/api/ui/update/check",
          [](http::Request&) { return http::json(http::Status::ok, update_check()); }, {.blocking = true});
  r.route("GET", qac + "/update/check", with(qac_update_check), {.blocking = true});
  r.route("POST", "/api/ui/update/apply", [](http::Request&) { return update_apply(); },
          {.blocking = true, .no_body = true});
  // The limit is given to the router, and upload compares the body with the same constant again;
  // both refusals come from upload_too_large, so the client sees one answer. Raise the constant,
  // not one of the two places.
  r.route("POST", "/api/ui/upload", [](http::Request& req) { return upload(req, paths::app_data()); },
          {.body_limit = kMaxUploadBytes, .too_large = upload_too_large, .blocking = true});
  r.route(
      "GET", "/api/ui/uploads", [](http::Request& req) { return get_upload(req, paths::app_data()); }, walk);
  r.route(
      "GET", "/api/ui/crash-logs",
      [](http::Request&) {
        // Crash logs are read from the variant's folder, while uploads and crash reports use
        // app_data. With PEXA_PRODUCT=dev and no PEXA_APP_DATA these differ: pexa-dev here,
        // quorvane-pexa there. Without a per-user folder the lookup fails and is answered as a
        // plain-text 500.
        auto dir = paths::variant_app_data();
        if (!dir) return ApiError(dir.error()).response();
        return crash_logs(*dir / "crash_logs");
      },
      walk);
  r.route("POST", "/api/ui/crash-report",
          [](http::Request& req) { return post_crash_report(req, paths::app_data()); });
  r.route("GET", "/api/ui/help", [](http::Request&) { return help_answer(); });
  // The check waits up to ten seconds for the provider.
  r.route("POST", "/api/pro/provider-llm/test", provider_test_route, {.blocking = true});
  r.route("POST", "/api/pro/provider-embed/test", provider_test_route, {.blocking = true});
  // The daemon's bearer token is asked for on the head, before any body is read.
  const http::RouteOptions with_token{.blocking = true, .head_check = require_mcp_token};
  r.route("GET", "/api/fs/list", fs_list, with_token);
  r.route("POST", "/api/fs/read", fs_read, with_token);
  r.route("POST", "/api/fs/write", fs_write, with_token);
  r.route("POST", "/api/fs/ssh", fs_ssh, with_token);
  return r;
}

}  // namespace pexa::daemon
