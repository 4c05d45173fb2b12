/*
 * Decides where the window starts, which addresses count as its own pages and what becomes of a
 * navigation. PageOrigins::find() probes the development server once and keeps its origin;
 * start_page() and own() then work from that stored result, so a server started later is not
 * noticed. decide_navigation() asks own() and opener_allows() and returns a verdict without acting
 * on it.
 */
#include "desk/window.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/unique_fd.hpp"
#include "desk/app.hpp"

namespace pexa::desk {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `uri` is `origin` itself or a path, query or fragment of it.
bool of_origin(std::string_view uri, std::string_view origin) {
  if (!starts_with(uri, origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// "scheme://host:port" of an http address without a path: the origin and what to connect to.
struct HttpAddress {
  std::string origin, host, port;
};
std::optional<HttpAddress> http_address(std::string_view address) {
  constexpr std::string_view kHttp = "http://";
  if (!starts_with(address, kHttp)) return std::nullopt;
  std::string_view authority = address.substr(kHttp.size());
  authority = authority.substr(0, authority.find('/'));
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return std::nullopt;
  return HttpAddress{std::string(kHttp) + std::string(authority), std::string(authority.substr(0, colon)),
                     std::string(authority.substr(colon + 1))};
}

// Something accepts a TCP connection at one of the addresses the host name has.
bool answers(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    // Non-blocking, so that a silent address costs at most the 500 ms of poll() below instead of
    // the system's connect timeout.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
      break;
    }
    if (errno != EINPROGRESS) continue;
    pollfd p{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    // A refused connection also wakes poll(); SO_ERROR tells it from an established one.
    ok = ::poll(&p, 1, 500) == 1 && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
         error == 0;
  }
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

std::string PageOrigins::start_page() const {
  return dev ? *dev + "/" : std::string(kOrigin) + "/index.html";
}

bool PageOrigins::own(std::string_view uri) const {
  return of_origin(uri, kOrigin) || (dev && of_origin(uri, *dev));
}

PageOrigins PageOrigins::find(bool dev_build) {
  PageOrigins o;
  if (!dev_build) return o;
  // A test seam of development builds: another address for the development server, none when empty.
  std::string_view address = kDevFrontEnd;
  // The view points into the environment; http_address() copies what is kept.
  if (const char* v = std::getenv("PEXA_DESK_DEV_SERVER")) address = v;
  auto http = http_address(address);
  if (http && answers(http->host, http->port)) o.dev = http->origin;
  return o;
}

Navigation decide_navigation(const PageOrigins& origins, const NavigationRequest& r) {
  const std::string_view uri = r.uri;
  const bool opener_scheme = starts_with(uri, "http://") || starts_with(uri, "https://") ||
                             starts_with(uri, "mailto:") || starts_with(uri, "tel:");
  // Must come before the new_window test, which would refuse these clicks. It also precedes own(),
  // so a Ctrl-click on a page of the development server goes to the opener too.
  if (r.link && r.button == 1 && !r.alt && !r.meta && (r.new_window || r.ctrl || r.shift) && opener_scheme)
    return Navigation::kOpener;
  if (r.new_window) return Navigation::kRefuse;
  if (origins.own(uri) || uri == "about:blank" || uri == "about:srcdoc") return Navigation::kFollow;
  return opener_allows(uri) ? Navigation::kBrowser : Navigation::kRefuse;
}

bool opener_allows(std::string_view uri) { return starts_with(uri, "https://"); }

}  // namespace pexa::desk
