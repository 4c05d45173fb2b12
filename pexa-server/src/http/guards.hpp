// What every daemon route sits behind: CORS with the fixed origin list, the loopback Host check, the
// cross-origin refusal and the narrow door for the maker's web origins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "http/router.hpp"

namespace pexa::http {

// The maker's marketplace, account and web origins: admitted by CORS, but only to the routes their
// pages call (maker_origin_guard).
std::span<const std::string_view> maker_origins();

// The origins of the desktop window's own pages, which act with the user's rights. Which they are is
// the platform's web view's decision, made here alone.
std::span<const std::string_view> shell_origins();

// True when `origin` is one of the maker's web origins.
bool maker_origin(std::string_view origin);

// True when `origin` is one of the desktop window's own origins (shell_origins).
bool shell_origin(std::string_view origin);

// True when the CORS layer admits `origin`, compared exactly: a maker's or shell origin, or the
// daemon's own on its bound port (http://127.0.0.1:PORT, http://localhost:PORT).
bool cors_admits(std::string_view origin, std::optional<std::uint16_t> bound_port);

// True when an Origin value is the daemon's loopback address over http as a whole origin:
// "http://127.0.0.1" or "http://localhost", then optionally ":" and a port from 0 to 65535, then
// optionally "/". Letter case counts; the port is not compared.
bool loopback_origin(std::string_view origin);

// Answers preflight requests itself and adds the allow-origin header to answers for admitted
// origins. Methods GET,POST,PUT,PATCH,DELETE; any request header; no credentials. `bound_port` is
// read for every request.
Layer cors_layer(std::optional<std::uint16_t> (*bound_port)());

// True when a Host header value names the loopback address: "127.0.0.1" or "localhost" (any
// letter case), with a port, when one is given and `bound_port` is known, equal to it.
bool loopback_host(std::string_view host, std::optional<std::uint16_t> bound_port);

// The 403 answer of the Host check, the cross-origin refusal and the tool routes' Origin check.
Response forbidden_origin();

// Refuses with 403 requests whose Host header is missing or not loopback (DNS rebinding), and those
// whose absolute-form target ("GET http://host/path") names another host. `bound_port` is read for
// every request; nullopt while none is recorded.
HeadCheck host_guard(std::optional<std::uint16_t> (*bound_port)());

// True when a request may change state on behalf of the page at `origin`: no Origin header, or one
// the CORS layer admits.
bool same_or_admitted_origin(const Request& req, std::optional<std::uint16_t> bound_port);

// Refuses with 403 a request other than GET, HEAD or OPTIONS whose Origin is present and neither
// admitted by CORS nor the daemon's own: a web page cannot make the browser fire state-changing
// requests at the daemon. Clients that send no Origin (curl, agent SDKs) are not affected.
HeadCheck cross_origin_guard(std::optional<std::uint16_t> (*bound_port)());

// Refuses with 403 every request from one of the maker's web origins (its Origin header) that
// `allowed` does not route: those pages reach only what they call, and a route added later is closed
// to them until it is listed. A preflight is matched with the method it asks about.
HeadCheck maker_origin_guard(std::shared_ptr<const Router> allowed);

}  // namespace pexa::http
