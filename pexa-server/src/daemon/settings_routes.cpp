/*
 * Turns HTTP requests for the settings, the activity switches and the progress event into calls on
 * the settings store or the progress module, and their results into JSON. The two POST handlers
 * read typed bodies through the `read_value` overloads here and return early with the error
 * response when that fails. This code keeps no state of its own: the stored files and the progress
 * module hold it.
 */
#include "daemon/settings_routes.hpp"

#include "common/record.hpp"
#include "daemon/settings_store.hpp"
#include "daemon/ui_body.hpp"
#include "daemon/ui_state.hpp"
#include "progress/progress.hpp"

namespace pexa::daemon {

namespace {

using json::Json;

struct ActivityBody {
  std::string qac_id;
  std::string canvas;
  bool on = false;
};

bool read_value(json::Reader& r, const std::string& path, ActivityBody& out) {
  json::Fields f(r, path, "struct ActivityBody");
  f.required("qac_id", out.qac_id);
  f.required("canvas", out.canvas);
  f.required("on", out.on);
  return f.finish();
}

struct ProgressBody {
  progress::ProgressEvent event;
};

// Fills the event inside the body straight from one flat JSON object, so the handler can move it
// on whole. `started_at` is not read here; the POST handler sets it.
bool read_value(json::Reader& r, const std::string& path, ProgressBody& out) {
  json::Fields f(r, path, "struct ProgressBody");
  f.required("package_id", out.event.package_id);
  f.required("node_id", out.event.node_id);
  f.required("node_label", out.event.node_label);
  f.required("index", out.event.index);
  f.required("total", out.event.total);
  f.required("phase", out.event.phase);
  return f.finish();
}

http::Response ok() { return http::json(http::Status::ok, Json{{"ok", true}}); }

}  // namespace

http::Response get_settings_route(const UiState&, http::Request&) {
  return http::json(http::Status::ok, load_json_or_empty(settings_file()));
}

http::Response put_settings_route(const UiState&, http::Request& req) {
  auto body = req.json();
  if (!body) return std::move(body).error();
  auto merged = merge_settings(settings_file(), *body);
  // The body's error above is already a complete response and is returned as it is, while the
  // merge reports plain text that ApiError has to turn into one.
  if (!merged) return ApiError(merged.error()).response();
  return http::json(http::Status::ok, *merged);
}

http::Response get_activities_route(const UiState& state, http::Request&) {
  return http::json(http::Status::ok, load_json_or_empty(state.activities_path));
}

http::Response post_activities_route(const UiState& state, http::Request& req) {
  auto body = read_body<ActivityBody>(req);
  if (!body) return std::move(body).error();
  // Kept under the names as every route reads them: a removal's guard finds the switch of " t1" as t1's.
  auto at = canvas_ref(body->qac_id, body->canvas);
  if (!at) return ApiError(400, at.error()).response();
  if (auto s = set_activity(state.activities_path, at->qac_id, at->canvas, body->on); !s)
    return ApiError(s.error()).response();
  return ok();
}

http::Response get_progress_route(const UiState&, http::Request&) {
  auto event = progress::get();
  // Having no event is a 200 with JSON `null`, so a client must test the value and not the status.
  if (!event) return http::json(http::Status::ok, Json(nullptr));
  return http::json(http::Status::ok, progress::to_json(*event));
}

http::Response post_progress_route(const UiState&, http::Request& req) {
  auto body = read_body<ProgressBody>(req);
  if (!body) return std::move(body).error();
  // Must come before the move below, which gives the event away. Each accepted post gets a fresh
  // time from the daemon.
  body->event.started_at = progress::now_seconds();
  progress::set(std::move(body->event));
  return ok();
}

}  // namespace pexa::daemon
