#include "http/guards.hpp"

#include "common/ascii.hpp"
#include "pexa/build_config.hpp"

namespace pexa::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal 0..65535: digits only, one leading "+", leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::span<const std::string_view> maker_origins() {
  static constexpr std::string_view kOrigins[] = {
      build::kMarketplaceOrigin,
      build::kAccountOrigin,
      build::kWebOrigin,
  };
  return kOrigins;
}

std::span<const std::string_view> shell_origins() {
  // Only names that the web view serves itself, inside the program, belong here. The pseudo-host
  // origins http(s)://quorvane.localhost that some web views use are never listed where the web view
  // does not serve them: browsers resolve every *.localhost name to loopback, so there they are
  // whatever listens on port 80 or 443 of this machine.
#if defined(__APPLE__)
  // WebKit on macOS: the custom scheme and the shell's command-bridge scheme, both served only inside
  // the program that registers them.
  static constexpr std::string_view kOrigins[] = {"quorvane://localhost", "ipc://localhost"};
#else
  // WebKitGTK: the window loads its pages from the custom scheme only; the bridge is a script message
  // handler, not an origin.
  static constexpr std::string_view kOrigins[] = {"quorvane://localhost"};
#endif
  return kOrigins;
}

bool maker_origin(std::string_view origin) {
  for (auto o : maker_origins())
    if (o == origin) return true;
  return false;
}

bool shell_origin(std::string_view origin) {
  for (auto o : shell_origins())
    if (o == origin) return true;
  return false;
}

bool cors_admits(std::string_view origin, std::optional<std::uint16_t> bound_port) {
  if (maker_origin(origin) || shell_origin(origin)) return true;
  if (!bound_port) return false;
  // The daemon's own pages, on the port it serves (not the default port whatever is configured).
  const std::string port = ":" + std::to_string(*bound_port);
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")})
    if (origin.size() == base.size() + port.size() && origin.substr(0, base.size()) == base &&
        origin.substr(base.size()) == port)
      return true;
  return false;
}

bool loopback_origin(std::string_view origin) {
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (origin.substr(0, base.size()) != base) continue;
    std::string_view rest = origin.substr(base.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return true;
    // A port and nothing after it: "http://127.0.0.1:80.evil.example" is another host's origin.
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    return !rest.empty() && rest.front() != '+' && parse_port(rest).has_value();
  }
  return false;
}

Layer cors_layer(std::optional<std::uint16_t> (*bound_port)()) {
  return [bound_port](Request& req, const Next& next) -> Response {
    std::string_view origin = req.header("Origin");
    bool admitted = !origin.empty() && cors_admits(origin, bound_port());
    bool preflight = req.msg.method() == bhttp::verb::options && req.has_header("Origin") &&
                     req.has_header("Access-Control-Request-Method");
    if (preflight) {
      Response r = empty(Status::ok);
      if (admitted) {
        r.set(bhttp::field::access_control_allow_origin, std::string(origin));
        r.set(bhttp::field::access_control_allow_methods, "GET,POST,PUT,PATCH,DELETE");
        r.set(bhttp::field::access_control_allow_headers, "*");
      }
      r.set(bhttp::field::vary, "origin, access-control-request-method, access-control-request-headers");
      return r;
    }
    Response r = next(req);
    if (admitted) r.set(bhttp::field::access_control_allow_origin, std::string(origin));
    r.insert(bhttp::field::vary, "origin, access-control-request-method, access-control-request-headers");
    return r;
  };
}

bool loopback_host(std::string_view host, std::optional<std::uint16_t> bound_port) {
  if (!ascii::visible(host)) return false;
  host = trim(host);
  std::size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (!(name == "127.0.0.1" || ascii::iequals(name, "localhost"))) return false;
  if (colon != std::string_view::npos && bound_port) {
    auto port = parse_port(host.substr(colon + 1));
    if (!port || *port != *bound_port) return false;
  }
  return true;
}

Response forbidden_origin() { return json(Status::forbidden, json::Json{{"error", "forbidden origin"}}); }

HeadCheck host_guard(std::optional<std::uint16_t> (*bound_port)()) {
  return [bound_port](const Request& req) -> std::optional<Response> {
    auto port = bound_port();
    if (!req.has_header("Host") || !loopback_host(req.header("Host"), port)) return forbidden_origin();
    if (req.target_authority && !loopback_host(*req.target_authority, port)) return forbidden_origin();
    return std::nullopt;
  };
}

bool same_or_admitted_origin(const Request& req, std::optional<std::uint16_t> bound_port) {
  return !req.has_header("Origin") || cors_admits(req.header("Origin"), bound_port);
}

HeadCheck cross_origin_guard(std::optional<std::uint16_t> (*bound_port)()) {
  return [bound_port](const Request& req) -> std::optional<Response> {
    auto method = req.msg.method();
    if (method == bhttp::verb::get || method == bhttp::verb::head || method == bhttp::verb::options)
      return std::nullopt;
    if (same_or_admitted_origin(req, bound_port())) return std::nullopt;
    return forbidden_origin();
  };
}

HeadCheck maker_origin_guard(std::shared_ptr<const Router> allowed) {
  return [allowed = std::move(allowed)](const Request& req) -> std::optional<Response> {
    if (!req.has_header("Origin") || !maker_origin(req.header("Origin"))) return std::nullopt;
    std::string_view method = req.method();
    if (req.msg.method() == bhttp::verb::options && req.has_header("Access-Control-Request-Method"))
      method = req.header("Access-Control-Request-Method");
    if (allowed->resolve(method, req.path).kind == Router::Target::Kind::kRoute) return std::nullopt;
    return forbidden_origin();
  };
}

}  // namespace pexa::http
