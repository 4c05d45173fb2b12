/*
 * Signs the user in through the browser and answers for the account behind a token. The front end
 * first asks for a login URL, whose callback origin is confined to this machine; the tokens that
 * come back are posted to the token route, which checks them with the account server, stores them
 * and then syncs the library. The identify route shares the body parsing and the account check but
 * stops before storing. Where a daemon port is needed and daemon.lock names none, a fixed default
 * serves.
 */
#include "market/auth_routes.hpp"

#include <cstdio>
#include <exception>

#include "account/client.hpp"
#include "common/ascii.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "mcp/catalog.hpp"

namespace pexa::market {

namespace {

constexpr std::uint16_t kDefaultLockPort = 50106;

// An http origin on this machine's loopback: "http://" host [":" port] and at most "/"s after it.
// LAN addresses are refused: the sign-in page sends the tokens to this origin.
bool loopback_origin(std::string_view o) {
  constexpr std::string_view kScheme = "http://";
  // The scheme and the name localhost are compared without regard to case.
  if (o.size() < kScheme.size() || !ascii::iequals(o.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view rest = o.substr(kScheme.size());
  // Each of these characters could make a browser read another host or add parts to the URL: in
  // localhost@other the host is "other", not localhost.
  if (rest.find_first_of("?#@\\") != std::string_view::npos) return false;
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Only slashes may follow the authority, so "/" and "//" pass and "/x" does not.
  if (slash != std::string_view::npos && rest.substr(slash).find_first_not_of('/') != std::string_view::npos)
    return false;
  std::string_view host = authority, port;
  // An IPv6 host contains colons itself, so its port is looked for after the "]": "[::1]:8080"
  // splits into host "[::1]" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    // Text straight after the bracket that is not a port, as in "[::1]x", is refused.
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon; in "localhost:1:2" the port becomes "1:2", which the digit test
    // below refuses.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // At most five digits reach std::stoul, so it can neither throw nor overflow. An empty port,
  // with or without its colon, is accepted.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return false;
  return host == "127.0.0.1" || ascii::iequals(host, "localhost") || host == "[::1]";
}

json::Json failure(const std::string& text) { return {{"error", text}, {"ok", false}}; }

// The raw value of the first piece of `query` that begins with `name` and "=" (pieces split at "&").
std::optional<std::string_view> first_query_value(std::string_view query, std::string_view name) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The size test keeps the index of "=" in range. For the name "origin", the piece "origin="
    // gives an empty value and "origins=x" does not match.
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=')
      return piece.substr(name.size() + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    // After a trailing "&" the query is empty; the next pass finds no further "&" and ends the
    // loop.
    query.remove_prefix(amp + 1);
  }
}

// `refresh` is empty both when the member is missing and when it is null.
struct TokenBody {
  std::string token;
  std::optional<std::string> refresh;
};

// {"token": text, "refresh": text or null}, other members ignored; the framework's refusals otherwise.
Result<TokenBody, http::Response> read_token_body(const http::Request& req) {
  auto body = req.json();
  if (!body) return err(std::move(body).error());
  if (!body->is_object())
    return err(http::unprocessable("invalid type: " + json::describe(*body) + ", expected an object"));
  auto token = body->find("token");
  if (token == body->end()) return err(http::unprocessable("missing field `token`"));
  if (!token->is_string())
    return err(http::unprocessable("invalid type: " + json::describe(*token) + ", expected a string"));
  TokenBody out{token->get<std::string>(), std::nullopt};
  // Null is accepted for this member only; for "token" it is a type error.
  if (auto it = body->find("refresh"); it != body->end() && !it->is_null()) {
    if (!it->is_string())
      return err(http::unprocessable("invalid type: " + json::describe(*it) + ", expected a string"));
    out.refresh = it->get<std::string>();
  }
  return out;
}

// The e-mail of the token's account as the account server tells it (the token exactly as received),
// or the refusal: 400 for an empty token, 401 when the account server knows no account for it.
Result<std::string, http::Response> account_of(const std::string& token) {
  // Trimming serves only the test for emptiness, which spares the account server a pointless
  // request.
  if (names::trim(token).empty()) return err(http::json(http::Status::bad_request, failure("empty token")));
  auto email = account::me_with_token(token);
  if (!email) return err(http::json(http::Status::unauthorized, failure("token rejected by account")));
  return *email;
}

}  // namespace

// An origin that is refused is replaced by the default without an error, so the caller cannot tell
// from the result alone. The check allows nothing but slashes after the authority, so removing
// them leaves scheme, host and port: localhost:3000// ends as localhost:3000.
std::string callback_origin(std::optional<std::string_view> given, std::uint16_t default_port) {
  std::string origin = given && !given->empty() && loopback_origin(*given)
                           ? std::string(*given)
                           : "http://127.0.0.1:" + std::to_string(default_port);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

// npos here means that no character lies outside the alphabet. The length bounds are inclusive,
// and an empty state fails.
bool sign_in_state(std::string_view state) {
  return state.size() >= 16 && state.size() <= 128 &&
         state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

// Expects an origin from callback_origin. Characters other than ":" and "/" are copied as they
// are, so "&" or "%" in an unchecked origin would alter the query. Port 50106 on localhost comes
// out as http%3A%2F%2Flocalhost%3A50106%2Fauth%2Fpexa-callback.
std::string login_url(std::string_view base, std::string_view origin, std::string_view state) {
  std::string next;
  for (char c : std::string(origin) + "/auth/pexa-callback") {
    if (c == ':')
      next += "%3A";
    else if (c == '/')
      next += "%2F";
    else
      next += c;
  }
  std::string url = std::string(base) + "/login?next=" + next;
  // Needs no encoding, since the allowed alphabet has no character with a meaning in a query. A
  // state that fails the test is left out rather than reported.
  if (sign_in_state(state)) url += "&state=" + std::string(state);
  return url;
}

// Any failure on the way, from a missing folder to a port of the wrong type, gives the default, so
// callers have no error to handle.
std::uint16_t lock_port() {
  auto dir = paths::variant_app_data();
  if (!dir) return kDefaultLockPort;
  auto text = files::read(*dir / "daemon.lock");
  if (!text) return kDefaultLockPort;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return kDefaultLockPort;
  auto it = v->find("port");
  if (it == v->end() || !it->is_number_integer()) return kDefaultLockPort;
  // The limit to test depends on how the number is held: 70000 is unsigned and too large, -1 is
  // signed and too small. Both give the default.
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 65535 : it->get<std::int64_t>() < 0)
    return kDefaultLockPort;
  return static_cast<std::uint16_t>(it->get<std::uint64_t>());
}

// `sync` may be empty; the token route then skips the library step.
http::Router auth_router(LibrarySync sync) {
  http::Router r;
  const http::RouteOptions blocking{.blocking = true};

  // May refresh the stored tokens: up to three requests to the account server.
  r.route(
      "GET", "/api/auth/status",
      [](http::Request&) {
        account::SignInStatus s = account::status();
        json::Json v = {{"email", s.email ? json::Json(*s.email) : json::Json(nullptr)},
                        {"logged_in", s.logged_in}};
        return http::json(http::Status::ok, v);
      },
      blocking);

  r.route("GET", "/api/auth/login-url", [](http::Request& req) {
    std::optional<std::string> origin, state;
    // The raw query is split before decoding, so an encoded "&" inside a value does not end it
    // early.
    if (auto v = first_query_value(req.query, "origin")) origin = http::percent_decode(*v);
    if (auto v = first_query_value(req.query, "state")) state = http::percent_decode(*v);
    std::string url = login_url(account::account_base(), callback_origin(origin, lock_port()),
                                state.value_or(std::string()));
    return http::json(http::Status::ok, json::Json{{"url", url}});
  });

  r.route(
      "POST", "/api/auth/token",
      [sync](http::Request& req) {
        auto body = read_token_body(req);
        if (!body) return std::move(body).error();
        // Asked before anything is stored, so a rejected token leaves the present sign-in as it
        // was.
        auto email = account_of(body->token);
        if (!email) return std::move(email).error();
        if (Status s = account::store_tokens(body->token, body->refresh ? std::optional<std::string_view>(*body->refresh)
                                                                          : std::nullopt);
            !s)
          return http::json(http::Status::internal_server_error, failure(s.error()));
        // Runs after the tokens are stored. The sign-in already stands by then, so an exception is
        // only logged and the answer remains a success; calling an empty std::function would
        // itself throw.
        if (sync) {
          try {
            sync(mcp::McpCatalog::from_env().root);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "[install] library sync after sign-in failed: %s\n", e.what());
          }
        }
        return http::json(http::Status::ok, json::Json{{"email", *email}, {"ok", true}});
      },
      blocking);

  // The account a token belongs to, stored nowhere: the callback page asks before it keeps a sign-in
  // that it did not start itself.
  r.route(
      "POST", "/api/auth/identify",
      [](http::Request& req) {
        auto body = read_token_body(req);
        if (!body) return std::move(body).error();
        auto email = account_of(body->token);
        if (!email) return std::move(email).error();
        return http::json(http::Status::ok, json::Json{{"email", *email}, {"ok", true}});
      },
      blocking);

  r.route(
      "POST", "/api/auth/logout",
      [](http::Request&) {
        // The answer is ok in any case; no outcome of the logout is looked at.
        account::logout();
        return http::json(http::Status::ok, json::Json{{"ok", true}});
      },
      {.no_body = true});
  return r;
}

}  // namespace pexa::market
