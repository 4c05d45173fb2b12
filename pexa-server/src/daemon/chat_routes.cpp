#include "daemon/chat_routes.hpp"

#include "daemon/chat_store.hpp"
#include "daemon/ui_body.hpp"
#include "daemon/ui_state.hpp"

namespace pexa::daemon {

namespace {

using json::Json;

struct CreateBody {
  std::optional<std::string> title;
};
struct PatchBody {
  std::string title;
};
struct PinBody {
  bool pinned = false;
};
struct BriefBody {
  Json brief;
  std::optional<bool> replace;
};

bool read_value(json::Reader& r, const std::string& path, CreateBody& out) {
  json::Fields f(r, path, "struct CreateBody");
  f.optional("title", out.title);
  return f.finish();
}
bool read_value(json::Reader& r, const std::string& path, PatchBody& out) {
  json::Fields f(r, path, "struct PatchBody");
  f.required("title", out.title);
  return f.finish();
}
bool read_value(json::Reader& r, const std::string& path, PinBody& out) {
  json::Fields f(r, path, "struct PinBody");
  f.required("pinned", out.pinned);
  return f.finish();
}
bool read_value(json::Reader& r, const std::string& path, BriefBody& out) {
  json::Fields f(r, path, "struct BriefBody");
  f.required("brief", out.brief);
  f.optional("replace", out.replace);
  return f.finish();
}

http::Response session_answer(const ChatSession& s) { return http::json(http::Status::ok, to_json(s)); }

// The package id and canvas name of the path by the one name rule, or the 400 answer: before anything
// else, so that the store is never asked about a name that breaks it.
Result<CanvasRef, http::Response> path_ref(const http::Request& req) {
  auto checked = canvas_ref(req.param("qac_id"), req.param("canvas"));
  if (!checked) return err(ApiError(400, checked.error()).response());
  return std::move(*checked);
}

// Reads the body, then updates the session named by the path: 404 when it cannot be read, 500 when
// it cannot be written back.
template <class Body, class Change>
http::Response update_route(http::Request& req, Change change) {
  auto at = path_ref(req);
  if (!at) return std::move(at).error();
  auto body = read_body<Body>(req);
  if (!body) return std::move(body).error();
  auto done = ChatStore::from_env().update(at->qac_id, at->canvas, req.param("sid"),
                                           [&](ChatSession& s) { change(s, *body); });
  if (!done) {
    const auto& e = done.error();
    return ApiError(e.read ? 404 : 500, e.text).response();
  }
  return session_answer(*done);
}

}  // namespace

http::Response list_sessions_route(const UiState&, http::Request& req) {
  auto at = path_ref(req);
  if (!at) return std::move(at).error();
  Json list = Json::array();
  for (const SessionMeta& m : ChatStore::from_env().list(at->qac_id, at->canvas)) list.push_back(to_json(m));
  return http::json(http::Status::ok, Json{{"sessions", std::move(list)}});
}

http::Response create_session_route(const UiState& state, http::Request& req) {
  auto at = path_ref(req);
  if (!at) return std::move(at).error();
  auto body = read_body<CreateBody>(req);
  if (!body) return std::move(body).error();
  // Only for a canvas that is installed: a chat of nothing would be a folder no route ever removes.
  auto s = ChatStore::from_env().create_for_canvas(state.catalog.root, at->qac_id, at->canvas, body->title);
  if (!s) return ApiError(s.error().missing ? 404 : 500, s.error().text).response();
  return session_answer(*s);
}

http::Response show_session_route(const UiState&, http::Request& req) {
  auto at = path_ref(req);
  if (!at) return std::move(at).error();
  auto s = ChatStore::from_env().read(at->qac_id, at->canvas, req.param("sid"));
  if (!s) return ApiError(404, s.error()).response();
  return session_answer(*s);
}

http::Response rename_session_route(const UiState&, http::Request& req) {
  return update_route<PatchBody>(req, [](ChatSession& s, PatchBody& b) {
    s.title = std::move(b.title);
    s.updated = unix_now();
  });
}

http::Response delete_session_route(const UiState&, http::Request& req) {
  // This route answers its failures as 200 with an "error" key, a bad name's included.
  auto at = canvas_ref(req.param("qac_id"), req.param("canvas"));
  if (!at) return http::json(http::Status::ok, Json{{"error", at.error()}});
  auto s = ChatStore::from_env().remove(at->qac_id, at->canvas, req.param("sid"));
  if (!s) return http::json(http::Status::ok, Json{{"error", s.error()}});
  return http::json(http::Status::ok, Json{{"ok", true}});
}

http::Response brief_session_route(const UiState&, http::Request& req) {
  return update_route<BriefBody>(req, [](ChatSession& s, BriefBody& b) {
    if (b.replace == false && s.brief.is_array() && b.brief.is_array()) {
      for (Json& item : b.brief) s.brief.push_back(std::move(item));
    } else {
      s.brief = std::move(b.brief);
    }
    s.updated = unix_now();
  });
}

http::Response pin_session_route(const UiState&, http::Request& req) {
  return update_route<PinBody>(req, [](ChatSession& s, PinBody& b) { s.pinned = b.pinned; });
}

}  // namespace pexa::daemon
