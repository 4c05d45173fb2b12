/*
 * Routes HTTP requests to the MCP dispatcher and keeps a bounded record of the clients that
 * connected. On the guarded routes a check of the request head comes first, then the body is
 * parsed and handed on with the shared catalogue. An "initialize" call gets a session id in a
 * response header and a client record; later calls that carry the id refresh that record, and the
 * info route lists the newest ones. The client records sit behind a mutex and the session counter
 * is atomic, so handlers may run at the same time.
 */
#include "daemon/tool_routes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "daemon/mcp_token.hpp"
#include "http/bound_port.hpp"
#include "http/guards.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/protocol.hpp"

namespace pexa::daemon {

namespace {

// Gives each session id of this process its own number, so two ids made within the same clock
// reading still differ.
std::atomic<std::uint64_t> g_session_seq{0};

// A clock set before 1970 gives 0 instead of wrapping to a huge number.
std::uint64_t unix_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// At most `limit` bytes of valid UTF-8, cut before a whole character.
std::string cut_text(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte to be dropped, and it exists because s is longer than limit. While it
  // is a continuation byte the cut would split a character, so it moves back: "abcé" is 5 bytes,
  // and with limit 4 the cut moves from 4 to 3 and leaves "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

// The port that is really bound wins, then "mcpPort" from the settings file, then 50106. An
// unreadable file, broken JSON, a negative number or another type each lead to the default. Only
// the low 16 bits of a number are kept.
std::uint16_t info_port() {
  if (auto p = http::bound_port()) return *p;
  auto bytes = files::read(paths::app_data() / "settings.json");
  if (!bytes) return 50106;
  auto settings = json::parse(*bytes);
  if (!settings || !settings->is_object()) return 50106;
  auto it = settings->find("mcpPort");
  if (it == settings->end()) return 50106;
  if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFF);
  return 50106;
}

// Path of the running executable with links resolved, or JSON null when it cannot be determined.
json::Json stdio_path() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return nullptr;
  return files::display(exe);
}

http::Response health(http::Request&) { return http::text(http::Status::ok, "ok"); }

// Asks through the same handler as POST /api/mcp, so both list the same tools. A reply without a
// tool list becomes an empty array.
http::Response tools(const AppState& state) {
  json::Json list_request = {
      {"id", 0}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::Json::object()}};
  auto reply = mcp::handle_request(state.catalog, list_request);
  json::Json tools = json::Json::array();
  if (reply && reply->contains("result") && (*reply)["result"].contains("tools"))
    tools = (*reply)["result"]["tools"];
  return http::json(http::Status::ok, json::Json{{"tools", std::move(tools)}});
}

// The Host and Origin check, then the bearer token.
std::optional<http::Response> guard_origin_then_token(const http::Request& head) {
  // A foreign origin is answered with 403 before the token is looked at.
  if (auto refusal = guard_http_origin(head)) return refusal;
  return require_mcp_token(head);
}

}  // namespace

std::optional<http::Response> guard_http_origin(const http::Request& req) {
  // The Host check also stops a web page whose own domain name resolves to this machine, since its
  // requests carry that name.
  if (!req.has_header("Host") || !http::loopback_host(req.header("Host"), http::bound_port()))
    return http::forbidden_origin();
  // Programs other than browsers usually send no Origin; for them the Host check above decides.
  if (!req.has_header("Origin")) return std::nullopt;
  std::string_view origin = req.header("Origin");
  if (!ascii::visible(origin)) return std::nullopt;
  // The desktop window's own pages edit and run canvases through these routes as the browser's do.
  if (!http::loopback_origin(origin) && !http::shell_origin(origin)) return http::forbidden_origin();
  return std::nullopt;
}

void McpClients::add(McpClientRecord record) {
  record.name = cut_text(std::move(record.name), kMaxText);
  record.version = cut_text(std::move(record.version), kMaxText);
  std::lock_guard lock(mu_);
  // The complement makes later records smaller within one second: creation numbers 0 and 1 at
  // second 1000 give (1000, 2^64-1) and (1000, 2^64-2), so walking backwards meets number 0 first.
  // The counter is protected by the lock, so the key must be made after taking it.
  Key key{record.connected_at, ~created_++};
  // A repeated session id replaces its record. Without removing the old rank entry, the two maps
  // would no longer match one to one.
  if (auto old = by_session_.find(record.mcp_session_id); old != by_session_.end()) {
    by_rank_.erase(old->second);
    by_session_.erase(old);
  }
  // Comes before the next line, which moves the id out of record.
  by_session_.emplace(record.mcp_session_id, key);
  by_rank_.emplace(key, std::move(record));
  // One record is added per call, so removing one restores the limit. The smallest key is the last
  // in rank, which can be the record just added if its connected_at is the oldest. Its id is read
  // before the entry that holds it is erased.
  if (by_rank_.size() > kMaxRecords) {
    auto last = by_rank_.begin();
    by_session_.erase(last->second.mcp_session_id);
    by_rank_.erase(last);
  }
}

void McpClients::touch(std::string_view session_id, std::uint64_t now) {
  std::lock_guard lock(mu_);
  auto it = by_session_.find(std::string(session_id));
  // Only last_seen changes, so the rank stays as it was. at() finds the key because both maps
  // change together under the lock.
  if (it != by_session_.end()) by_rank_.at(it->second).last_seen = now;
}

std::vector<McpClientRecord> McpClients::newest(std::size_t n) const {
  std::vector<McpClientRecord> out;
  std::lock_guard lock(mu_);
  // Goes backwards from the largest key and stops after n records, which are copied so that the
  // caller can use them without the lock.
  for (auto it = by_rank_.rbegin(); it != by_rank_.rend() && out.size() < n; ++it) out.push_back(it->second);
  return out;
}

std::size_t McpClients::size() const {
  std::lock_guard lock(mu_);
  return by_rank_.size();
}

std::string new_mcp_session_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  unsigned __int128 n = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  std::uint64_t seq = g_session_seq.fetch_add(1);
  // Present-day nanoseconds fit into the lower 64 bits, so the counter stands alone in the upper
  // half: with seq 1 the id begins "00000000-0000-0001-" and the time follows.
  n ^= static_cast<unsigned __int128>(seq) << 64;
  char hex[33];
  // Fills the digits from the right, lowest four bits first, and keeps leading zeros.
  for (int i = 31; i >= 0; --i) {
    hex[i] = "0123456789abcdef"[static_cast<unsigned>(n & 15)];
    n >>= 4;
  }
  hex[32] = '\0';
  std::string h(hex);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// Handlers that need the state hold their own shared_ptr to it, so it lives as long as the routes
// do.
http::Router tool_server_router(std::shared_ptr<AppState> state) {
  // The Host and Origin check of the four tool routes runs on the head, before any body is read;
  // POST /api/mcp then asks for the bearer token, also before its body.
  const http::RouteOptions guarded{.head_check = guard_http_origin};
  http::Router r;
  // Has no head check, so a probe is answered whatever Host it sends.
  r.route("GET", "/health", health);
  r.route(
      "GET", "/api/tools", [state](http::Request&) { return tools(*state); }, guarded);

  r.route("POST", "/api/tool/{name}",
          [state](http::Request& req) -> http::Response {
            auto body = req.json();
            if (!body) return std::move(body).error();
            auto outcome = mcp::dispatch(state->catalog, req.param("name"), *body);
            if (!outcome)
              return http::json(http::Status::bad_request,
                                json::Json{{"ok", false}, {"error", outcome.error()}});
            return http::json(http::Status::ok, json::Json{{"ok", true}, {"result", std::move(*outcome)}});
          },
          {.blocking = true, .head_check = guard_http_origin});

  r.route("POST", "/api/mcp",
          [state](http::Request& req) -> http::Response {
            auto parsed = req.json();
            if (!parsed) return std::move(parsed).error();
            const json::Json& body = *parsed;
            std::string method;
            if (body.is_object())
              if (auto it = body.find("method"); it != body.end() && it->is_string())
                method = it->get<std::string>();

            bool initialize = method == "initialize";
            // "initialize" creates the session, so it cannot name one yet. Other calls need the
            // header, but its id need not be on record: records can be evicted and serve only the
            // info route.
            if (!initialize && method != "notifications/initialized" && !req.has_header("Mcp-Session-Id")) {
              // The error carries the caller's id, or null when the body is no object or has none.
              json::Json id = body.is_object() && body.contains("id") ? body["id"] : json::Json(nullptr);
              return http::json(http::Status::bad_request,
                                mcp::error_reply(id, -32600, "Missing session id"));
            }
            if (!initialize && req.has_header("Mcp-Session-Id")) {
              std::string_view sid = req.header("Mcp-Session-Id");
              if (ascii::visible(sid)) state->clients.touch(sid, unix_seconds());
            }

            // A message that calls for no reply, such as a notification, ends as 204 without a
            // body.
            auto reply = mcp::handle_request(state->catalog, body);
            http::Response res =
                reply ? http::json(http::Status::ok, *reply) : http::empty(http::Status::no_content);
            // method is set only from an object, so body can be searched here. Missing or mistyped
            // client details leave the name "unknown" and the version empty.
            if (initialize) {
              McpClientRecord rec;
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
              // Must precede add, which takes over the record together with its id.
              res.set("mcp-session-id", rec.mcp_session_id);
              state->clients.add(std::move(rec));
            }
            return res;
          },
          {.blocking = true, .head_check = guard_origin_then_token});

  // The answer contains the bearer token itself, so the guard on this route must stay.
  r.route(
      "GET", "/api/mcp-info",
      [state](http::Request&) -> http::Response {
        std::uint16_t port = info_port();
        auto token = ensure_mcp_token();
        if (!token) return http::text(http::Status::internal_server_error, "mcp token: " + token.error());
        json::Json list = json::Json::array();
        // Session ids are left out of the listed fields.
        for (const auto& c : state->clients.newest(20))
          list.push_back(json::Json{{"connected_at", c.connected_at},
                                    {"last_seen", c.last_seen},
                                    {"name", c.name},
                                    {"version", c.version}});
        json::Json info = {{"auth", {{"kind", "bearer"}, {"token", *token}}},
                           {"auth_required", true},
                           {"clients", std::move(list)},
                           {"http_url", "http://127.0.0.1:" + std::to_string(port) + "/api/mcp"},
                           {"port", port},
                           {"stdio_path", stdio_path()}};
        return http::json(http::Status::ok, info);
      },
      guarded);
  return r;
}

}  // namespace pexa::daemon
