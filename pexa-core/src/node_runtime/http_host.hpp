// quorvane:node/http-host: HTTP requests for node code, confined by the node's allowed hosts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "node_runtime/sandbox.hpp"

namespace pexa::node_runtime::http_host {

using Header = std::pair<std::string, std::string>;

struct Response {
  std::uint32_t status = 0;
  std::string body;
};

struct Limits {
  std::chrono::milliseconds connect_timeout{30000};
  // An exchange that moves no byte for this long ends, so that a silent server cannot hold the
  // node's thread.
  std::chrono::seconds stall_timeout{120};
  std::chrono::seconds total_timeout{1200};
  int max_redirects = 5;
  std::size_t max_body = 10 * 1024 * 1024;
};

inline constexpr const char* kOwnServer = "connections to this system's own server are refused";
inline constexpr const char* kRunEnded = "the node run ended";

// Ports of this system's own server: node code never connects to them on a local address (loopback,
// the unspecified address), whatever its allowed hosts say, so that a node cannot call the server's
// routes and change its own policy. The daemon adds the port it listens on; `source`, when set, is
// asked at every request for more (a stdio tool server names the port of a daemon that runs beside it).
void forbid_own_port(std::uint16_t port);
void set_own_port_source(std::function<std::vector<std::uint16_t>()> source);

// The host that the host rule checks for `url` (lower-cased, an IPv6 address in brackets, empty for a
// URL without one), or "bad url: ...". The same parse is what `request` contacts.
Result<std::string> checked_host(std::string_view url);

// One exchange with a fresh client. The URL is parsed once, and the parsed form is both checked
// against `allowed_hosts` and handed to the client; every redirect target is checked again, and every
// address connected to against this system's own ports. Only http and https are spoken. A final status
// of 400 or above is an error. The exchange ends at the end of the node run (`ctx.limit`).
Result<Response> request(const NodeCtx& ctx, std::string_view method, std::string_view url,
                         const std::vector<Header>& headers, const std::optional<std::string>& body,
                         const Limits& limits = {});

}  // namespace pexa::node_runtime::http_host
