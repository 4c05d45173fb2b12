#include "node_runtime/http_host.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"
#include "common/c_handle.hpp"
#include "common/utf8.hpp"
#include "redirect/redirect_policy.hpp"

namespace pexa::node_runtime::http_host {

namespace {

using EasyPtr = CHandle<CURL, curl_easy_cleanup>;
using ListPtr = CHandle<curl_slist, curl_slist_free_all>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using ascii::iequals;
using ascii::lower;
using redirect::Url;

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "data:...", "mailto:..." and the like: a scheme and a path, no host. Never sent.
std::optional<Url> hostless(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    bool ok = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string scheme = lower(text.substr(0, colon));
  if (is_special_scheme(scheme) || text.substr(colon + 1).substr(0, 2) == "//") return std::nullopt;
  return Url{nullptr, std::string(text), scheme, "", ""};
}

// The host is written into the URL lower-cased, so that the checked and the contacted host are one text.
Result<Url> parse_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return err("bad url: URL contains a NUL byte");
  auto url = redirect::parse(text, redirect::HostForm::kCanonical);
  if (!url) {
    if (auto u = hostless(text)) return std::move(*u);
    return err("bad url: " + std::move(url).error());
  }
  return url;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(c); });
}

// Field values may hold visible characters, blanks, tabs and bytes above 0x7f, never CR, LF, NUL or
// another control character.
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool repeatable(std::string_view name) {
  return name.size() >= 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
}

enum class Stop { kNone, kStatus, kRedirect, kTooLong };

struct Exchange {
  CURL* easy = nullptr;
  std::size_t max_body = 0;
  std::string body;
  std::optional<std::string> location;
  Stop stop = Stop::kNone;
  const RunLimit* limit = nullptr;
  std::vector<std::uint16_t> own_ports;  // this system's own server, on any local address
  bool own_server = false;               // a connection to it was refused
};

std::mutex g_ports_mu;
std::vector<std::uint16_t> g_own_ports;
std::function<std::vector<std::uint16_t>()> g_own_port_source;

std::vector<std::uint16_t> own_ports() {
  std::vector<std::uint16_t> out;
  std::function<std::vector<std::uint16_t>()> source;
  {
    std::lock_guard lock(g_ports_mu);
    out = g_own_ports;
    source = g_own_port_source;
  }
  if (source) {
    auto more = source();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// An address at which a connection reaches this machine's loopback listeners: 127.0.0.0/8, the
// unspecified address (a connection to it goes to the local host), ::1, ::, and their IPv4-mapped forms.
bool local_address(const sockaddr* sa, std::uint16_t& port) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::uint32_t a = ntohl(in->sin_addr.s_addr);
    port = ntohs(in->sin_port);
    return (a >> 24) == 127 || a == 0;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const in6_addr& a = in6->sin6_addr;
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      std::uint32_t v4 = (std::uint32_t{a.s6_addr[12]} << 24) | (std::uint32_t{a.s6_addr[13]} << 16) |
                         (std::uint32_t{a.s6_addr[14]} << 8) | a.s6_addr[15];
      return (v4 >> 24) == 127 || v4 == 0;
    }
  }
  return false;
}

// Every connection the client makes passes here with the address it is about to connect to, after
// name resolution and on every redirect: a name that resolves to loopback is caught as well.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  std::uint16_t port = 0;
  if (purpose == CURLSOCKTYPE_IPCXN && local_address(&address->addr, port) &&
      std::find(ex->own_ports.begin(), ex->own_ports.end(), port) != ex->own_ports.end()) {
    ex->own_server = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called while the exchange runs, also while it waits: the end of the node run ends it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->limit && ex->limit->over() ? 1 : 0;
}

// Milliseconds until `bound` from now or the run's deadline, whichever is sooner; rounded up, and one
// more, so that a transfer cut off by the deadline ends after it, never just before.
long remaining_ms(const RunLimit& limit, std::chrono::milliseconds bound) {
  auto now = std::chrono::steady_clock::now();
  auto until = limit.cap(now + bound);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count() + 1;
  return std::max<long>(1, static_cast<long>(ms));
}

long response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    ex->location.reset();  // a new response (after 100 Continue, for example)
  } else if (line.size() > 9 && iequals(line.substr(0, 9), "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    ex->location = std::string(v);
  }
  return size * n;
}

// The body of an error or redirect answer is never needed: the transfer stops at its first byte.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long code = response_code(ex->easy);
  if (code >= 400) {
    ex->stop = Stop::kStatus;
    return 0;
  }
  if (redirect::is_redirect_status(code) && ex->location) {
    ex->stop = Stop::kRedirect;
    return 0;
  }
  if (ex->body.size() + size * n > ex->max_body) {
    ex->stop = Stop::kTooLong;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

struct Hop {
  std::string method;
  std::vector<Header> headers;
  std::optional<std::string> body;
};

// Credentials go only while the chain keeps them.
ListPtr header_list(const Hop& hop, bool credentials) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  };
  bool has_expect = false, has_type = false;
  for (const auto& [name, value] : hop.headers) {
    if (!credentials && redirect::is_credential_header(name)) continue;
    // "Name;" is how the client sends a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
    has_expect = has_expect || iequals(name, "expect");
    has_type = has_type || iequals(name, "content-type");
  }
  if (!has_expect) add("Expect:");
  if (hop.body && !has_type) add("Content-Type:");
  return ListPtr(list);
}

}  // namespace

void forbid_own_port(std::uint16_t port) {
  std::lock_guard lock(g_ports_mu);
  if (std::find(g_own_ports.begin(), g_own_ports.end(), port) == g_own_ports.end()) g_own_ports.push_back(port);
}

void set_own_port_source(std::function<std::vector<std::uint16_t>()> source) {
  std::lock_guard lock(g_ports_mu);
  g_own_port_source = std::move(source);
}

Result<std::string> checked_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return err(std::move(parsed).error());
  return std::move(parsed->host);
}

Result<Response> request(const NodeCtx& ctx, std::string_view method, std::string_view url_text,
                         const std::vector<Header>& headers, const std::optional<std::string>& body,
                         const Limits& limits) {
  auto parsed = parse_url(url_text);
  if (!parsed) return err(std::move(parsed).error());
  if (!ctx.host_allowed(parsed->host)) return err(host_refused(parsed->host));

  Hop hop{std::string(method), {}, body};
  if (!is_token(hop.method)) return err("http: invalid HTTP method");
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return err("http: invalid HTTP header name");
    if (!is_field_value(value)) return err("http: invalid HTTP header value for " + name);
    if (!repeatable(name)) {
      std::erase_if(hop.headers, [&](const Header& h) { return h.first == name; });
    }
    hop.headers.emplace_back(name, value);
  }

  global_init();
  // Every redirect target passes the host rule, as the URL the node gave did.
  redirect::RedirectRules rules{.max_redirects = limits.max_redirects,
                                .host_form = redirect::HostForm::kCanonical,
                                .admit = [&ctx](const Url& target) -> Status {
                                  if (!ctx.host_allowed(target.host)) return err(host_refused(target.host));
                                  return {};
                                }};
  redirect::RedirectChain chain(std::move(parsed).value(), std::move(rules));
  for (;;) {
    const Url& url = chain.current();
    if (url.scheme != "http" && url.scheme != "https")
      return err("http: " + url.text + ": URL scheme is not allowed");

    EasyPtr easy(curl_easy_init());
    if (!easy) return err("http: " + url.text + ": cannot create the client");
    CURL* c = easy.get();
    if (ctx.limit.over()) return err("http: " + url.text + ": " + kRunEnded);
    Exchange ex;
    ex.easy = c;
    ex.max_body = limits.max_body;
    ex.limit = &ctx.limit;
    ex.own_ports = own_ports();
    char errbuf[CURL_ERROR_SIZE] = {0};
    ListPtr list = header_list(hop, chain.keeps_credentials());

    curl_easy_setopt(c, CURLOPT_CURLU, url.handle.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // the checked host is the one contacted, never a proxy
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, remaining_ms(ctx.limit, limits.connect_timeout));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(limits.total_timeout);
    const bool run_bounds = ctx.limit.caps(total);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, remaining_ms(ctx.limit, total));
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (hop.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (hop.method != "GET" || hop.body) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (hop.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    }

    CURLcode rc = curl_easy_perform(c);
    long status = response_code(c);
    if (ex.stop == Stop::kTooLong)
      return err("read body: response body is longer than " + std::to_string(limits.max_body) + " bytes");
    if (ex.own_server) return err("http: " + url.text + ": " + kOwnServer);
    if (rc != CURLE_OK && (ctx.limit.over() || (run_bounds && rc == CURLE_OPERATION_TIMEDOUT))) {
      ctx.limit.end();
      return err("http: " + url.text + ": " + kRunEnded);
    }
    if (rc != CURLE_OK && ex.stop == Stop::kNone) {
      std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
      // Headers of a good answer arrived, so it is the body that failed.
      if (status > 0 && status < 400 && !(redirect::is_redirect_status(status) && ex.location))
        return err("read body: " + detail);
      return err("http: " + url.text + ": " + detail);
    }

    if (redirect::is_redirect_status(status) && ex.location) {
      if (auto step = chain.follow(*ex.location); !step) {
        const redirect::Refusal& no = step.error();
        switch (no.kind) {
          case redirect::Refusal::kTooMany:
            return err("http: " + chain.first_text() + ": too many redirects");
          case redirect::Refusal::kBadLocation:
            return err("http: " + url.text + ": invalid redirect location: " + no.reason);
          case redirect::Refusal::kRefused:
            return err(no.reason);
        }
      }
      // 301, 302 and 303 turn into GET without a body, as clients do; 307 and 308 repeat the request.
      if (status != 307 && status != 308 && hop.method != "GET" && hop.method != "HEAD") {
        hop.method = "GET";
        hop.body.reset();
        std::erase_if(hop.headers, [](const Header& h) {
          return iequals(h.first, "content-type") || iequals(h.first, "content-length") ||
                 iequals(h.first, "content-encoding") || iequals(h.first, "transfer-encoding");
        });
      }
      continue;
    }

    if (status >= 400) {
      std::string text = "http: " + url.text + ": status code " + std::to_string(status);
      if (chain.followed() > 0) text += " (redirected from " + chain.first_text() + ")";
      return err(text);
    }
    return Response{static_cast<std::uint32_t>(status), utf8::lossy(ex.body)};
  }
}

}  // namespace pexa::node_runtime::http_host
