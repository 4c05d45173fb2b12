/*
 * Serves the agent tools over HTTP and keeps a record of the MCP clients that use them. The routes
 * other than the liveness probe pass through guard_http_origin, and tool requests then go to the
 * mcp module with the catalogue of the shared AppState. POST /api/mcp also asks for a bearer token
 * and a session id: "initialize" issues the id and appends a client record, later requests that
 * carry the id refresh last_seen, and GET /api/mcp-info lists the records. clients_mu is held
 * wherever a handler touches that list.
 */
#include "http/tool_routes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "http/bound_port.hpp"
#include "http/guards.hpp"
#include "http/mcp_token.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/protocol.hpp"

namespace pexa::http {

namespace {

// Makes two ids differ when both are made within one tick of the clock. fetch_add hands out the
// value before the increment, so the first id of a process gets 0.
std::atomic<std::uint64_t> g_session_seq{0};

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// A clock set before 1970 counts as 0; cast directly, the negative count would wrap to a huge
// unsigned number.
std::uint64_t unix_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Accepts a base alone or followed by "/" or ":", so localhost with a port passes, while
// localhost.example fails because a "." follows the base. The comparison is case-sensitive and
// https does not match.
bool loopback_origin(std::string_view origin) {
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (origin == base) return true;
    // The size test comes first because it keeps origin[base.size()] within the text.
    if (origin.size() > base.size() && origin.substr(0, base.size()) == base &&
        (origin[base.size()] == '/' || origin[base.size()] == ':'))
      return true;
  }
  return false;
}

Response forbidden() { return json(Status::forbidden, json::Json{{"error", "forbidden origin"}}); }

// The port to show to the user: the one actually bound, else "mcpPort" from settings.json, else
// 50106. A missing file, broken JSON or a value of the wrong type ends in the default, never in an
// error.
std::uint16_t info_port() {
  if (auto p = bound_port()) return *p;
  auto bytes = files::read(paths::app_data() / "settings.json");
  if (!bytes) return 50106;
  auto settings = json::parse(*bytes);
  if (!settings || !settings->is_object()) return 50106;
  auto it = settings->find("mcpPort");
  if (it == settings->end()) return 50106;
  // Only the low 16 bits are kept: 65616 becomes 80.
  if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
  // A non-negative number can also be held as a signed integer. Negative numbers, fractions and
  // strings fall through to the default.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFF);
  return 50106;
}

// On Linux /proc/self/exe links to the running executable. The error_code overload keeps a failed
// lookup from throwing; the member then becomes JSON null.
json::Json stdio_path() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return nullptr;
  return files::display(exe);
}

Response health(Request&) { return text(Status::ok, "ok"); }

// Asks the MCP handler for "tools/list" as a client would, so this route and the MCP endpoint
// share one listing. A reply without result.tools gives an empty array, still with status 200.
Response tools(const AppState& state, Request& req) {
  if (auto refusal = guard_http_origin(req)) return std::move(*refusal);
  json::Json list_request = {
      {"id", 0}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::Json::object()}};
  auto reply = mcp::handle_request(state.catalog, list_request);
  json::Json tools = json::Json::array();
  if (reply && reply->contains("result") && (*reply)["result"].contains("tools"))
    tools = (*reply)["result"]["tools"];
  return json(Status::ok, json::Json{{"tools", std::move(tools)}});
}

}  // namespace

std::optional<Response> guard_http_origin(const Request& req) {
  // Host is checked besides Origin because a page whose own host name resolves to this machine
  // still sends that name in Host.
  if (!req.has_header("Host") || !loopback_host(req.header("Host"), bound_port())) return forbidden();
  // Browsers add Origin by themselves; command line and agent clients usually send none, so its
  // absence is no ground for refusal.
  if (!req.has_header("Origin")) return std::nullopt;
  std::string_view origin = req.header("Origin");
  if (!visible_ascii(origin)) return std::nullopt;
  if (!loopback_origin(origin)) return forbidden();
  return std::nullopt;
}

std::string new_mcp_session_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  unsigned __int128 n = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  std::uint64_t seq = g_session_seq.fetch_add(1);
  // Today's nanosecond count fits in the lower 64 bits, so the counter has the first 16 hex digits
  // to itself: counter 1 gives an id that begins 00000000-0000-0001.
  n ^= static_cast<unsigned __int128>(seq) << 64;
  char hex[33];
  // Fills from the end because the lowest four bits are the last digit: 0x2a puts 'a' at index 31
  // and '2' at index 30. 32 digits use up the 128 bits.
  for (int i = 31; i >= 0; --i) {
    hex[i] = "0123456789abcdef"[static_cast<unsigned>(n & 15)];
    n >>= 4;
  }
  hex[32] = '\0';
  std::string h(hex);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// The handlers capture the shared_ptr by value, so the state lives as long as the router does.
Router tool_server_router(std::shared_ptr<AppState> state) {
  Router r;
  r.route("GET", "/health", health);
  r.route("GET", "/api/tools", [state](Request& req) { return tools(*state, req); });

  r.route("POST", "/api/tool/{name}",
          [state](Request& req) -> Response {
            auto body = req.json();
            if (!body) return std::move(body).error();
            // The body is parsed before this check, so a malformed one is answered with its parse
            // error whatever the origin.
            if (auto refusal = guard_http_origin(req)) return std::move(*refusal);
            auto outcome = mcp::dispatch(state->catalog, req.param("name"), *body);
            if (!outcome)
              return json(Status::bad_request, json::Json{{"ok", false}, {"error", outcome.error()}});
            return json(Status::ok, json::Json{{"ok", true}, {"result", std::move(*outcome)}});
          },
          {.blocking = true});

  r.route("POST", "/api/mcp",
          [state](Request& req) -> Response {
            auto parsed = req.json();
            if (!parsed) return std::move(parsed).error();
            // Refers into `parsed`, which therefore must not be moved from while the handler runs.
            const json::Json& body = *parsed;
            if (auto refusal = guard_http_origin(req)) return std::move(*refusal);
            // Stays empty when the body is no object or has no text "method"; such a request still
            // needs the token and a session id.
            std::string method;
            if (body.is_object())
              if (auto it = body.find("method"); it != body.end() && it->is_string())
                method = it->get<std::string>();

            // Without a readable token every request is refused, "initialize" included.
            auto token = read_mcp_token();
            if (!token || !req.has_header("Authorization") ||
                !bearer_matches(req.header("Authorization"), *token))
              return json(Status::unauthorized,
                          json::Json{{"code", -32001}, {"message", "Missing or invalid MCP token"}});

            bool initialize = method == "initialize";
            // "initialize" cannot carry an id yet, as its answer is what issues one.
            if (!initialize && method != "notifications/initialized" && !req.has_header("Mcp-Session-Id")) {
              // The request's own id is echoed so that the client can match the error to its call;
              // null stands in when there is none.
              json::Json id = body.is_object() && body.contains("id") ? body["id"] : json::Json(nullptr);
              return json(Status::bad_request, mcp::error_reply(id, -32600, "Missing session id"));
            }
            // Only marks the client as seen. An id that matches no record changes nothing and the
            // request goes on.
            if (!initialize && req.has_header("Mcp-Session-Id")) {
              std::string_view sid = req.header("Mcp-Session-Id");
              if (visible_ascii(sid)) {
                std::lock_guard lock(state->clients_mu);
                for (auto& c : state->clients)
                  if (c.mcp_session_id == sid) {
                    c.last_seen = unix_seconds();
                    break;
                  }
              }
            }

            auto reply = mcp::handle_request(state->catalog, body);
            // When the handler has no reply to give, the answer is 204 without a body.
            Response res = reply ? json(Status::ok, *reply) : empty(Status::no_content);
            // `method` was filled only from an object, so body.find is valid here without another
            // type check.
            if (initialize) {
              McpClientRecord rec;
              // Kept when clientInfo has no text name; a missing version stays empty.
              rec.name = "unknown";
              if (auto p = body.find("params"); p != body.end() && p->is_object())
                if (auto ci = p->find("clientInfo"); ci != p->end() && ci->is_object()) {
                  if (auto n = ci->find("name"); n != ci->end() && n->is_string())
                    rec.name = n->get<std::string>();
                  if (auto v = ci->find("version"); v != ci->end() && v->is_string())
                    rec.version = v->get<std::string>();
                }
              rec.mcp_session_id = new_mcp_session_id();
              rec.connected_at = rec.last_seen = unix_seconds();
              // Must come before the record is moved into the list, after which its id can no
              // longer be relied on.
              res.set("mcp-session-id", rec.mcp_session_id);
              std::lock_guard lock(state->clients_mu);
              state->clients.push_back(std::move(rec));
            }
            return res;
          },
          {.blocking = true});

  r.route("GET", "/api/mcp-info", [state](Request& req) -> Response {
    if (auto refusal = guard_http_origin(req)) return std::move(*refusal);
    std::uint16_t port = info_port();
    std::vector<std::pair<std::uint64_t, json::Json>> clients;
    {
      // The lock covers only the copying; sorting and building the answer work on the copies.
      std::lock_guard lock(state->clients_mu);
      for (const auto& c : state->clients)
        clients.emplace_back(c.connected_at, json::Json{{"connected_at", c.connected_at},
                                                        {"last_seen", c.last_seen},
                                                        {"name", c.name},
                                                        {"version", c.version}});
    }
    // Newest connection first. Times are whole seconds, so ties are likely, and the stable sort
    // keeps those in the order in which they registered.
    std::stable_sort(clients.begin(), clients.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    json::Json list = json::Json::array();
    // The stored list only grows, so the answer is cut to the 20 newest.
    for (std::size_t i = 0; i < clients.size() && i < 20; ++i) list.push_back(std::move(clients[i].second));
    json::Json info = {{"auth", {{"kind", "bearer"}, {"token", ensure_mcp_token()}}},
                       {"auth_required", true},
                       {"clients", std::move(list)},
                       {"http_url", "http://127.0.0.1:" + std::to_string(port) + "/api/mcp"},
                       {"port", port},
                       {"stdio_path", stdio_path()}};
    return json(Status::ok, info);
  });
  return r;
}

}  // namespace pexa::http
