// Following HTTP redirects, for every HTTP client of the system: the target of each redirect is
// resolved against the address that answered and checked as the caller checks any address it
// contacts; credentials go no further once a chain leaves the origin they were given for; a chain
// ends after the caller's bound. What a caller refuses, its bound and its error texts stay its own.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/c_handle.hpp"
#include "common/result.hpp"

namespace pexa::redirect {

using UrlHandle = CHandle<CURLU, curl_url_cleanup>;

// 301, 302, 303, 307 and 308: the answers whose Location names the next address.
bool is_redirect_status(long status);

// Authorization, Cookie, Proxy-Authorization and WWW-Authenticate, in any case.
bool is_credential_header(std::string_view name);

enum class HostForm {
  // The text stays as the caller wrote it (a redirect target: as resolved).
  kVerbatim,
  // The lower-case host (punycode for an international name) is written into the URL, so that the
  // host a caller checks is the host its client contacts and names.
  kCanonical,
};

// An absolute URL as a client is handed it, with the parts the policy compares.
struct Url {
  UrlHandle handle;    // none for a URL that was not parsed here
  std::string text;    // what the client is given
  std::string scheme;  // lower-case
  std::string host;    // lower-case, punycode for an international name; empty when there is none
  std::string port;    // the explicit port, else the scheme's default; empty when neither is known

  // "{scheme}://{host}:{port}"; none when one of them is empty.
  std::optional<std::string> origin() const;
};

// An absolute URL of any scheme; the error is the parser's reason.
Result<Url> parse(std::string_view text, HostForm form);

// A Location, relative or absolute, against the URL that answered; the error is the parser's reason,
// or "invalid host".
Result<Url> resolve(const Url& base, std::string_view location, HostForm form);

// The origin as redirects compare it, of a URL that parses.
std::optional<std::string> origin_of(std::string_view url);

struct RedirectRules {
  int max_redirects = 0;  // redirects followed in a row
  HostForm host_form = HostForm::kVerbatim;
  // The caller's own check of an address it would contact (its allowed hosts, say); its error comes
  // back unchanged. None: every target passes.
  std::function<Status(const Url&)> admit;
};

// Why a redirect is not followed.
struct Refusal {
  enum Kind { kTooMany, kBadLocation, kRefused };
  Kind kind = kTooMany;
  std::string reason;  // kBadLocation: the parser's reason; kRefused: the caller's error
};

// One request and the redirects it follows.
class RedirectChain {
 public:
  RedirectChain(Url first, RedirectRules rules);

  const Url& current() const { return current_; }
  const std::string& first_text() const { return first_text_; }
  int followed() const { return followed_; }
  // Whether the credentials given for the first URL go to the current one: while every address so far
  // had the first one's origin. A chain that has left it never sends them again, also back at home.
  bool keeps_credentials() const { return first_origin_.has_value() && !left_origin_; }

  // Follows the Location of a redirect that current() answered. A refusal leaves the chain as it was.
  Result<void, Refusal> follow(std::string_view location);

 private:
  RedirectRules rules_;
  std::string first_text_;
  std::optional<std::string> first_origin_;
  Url current_;
  int followed_ = 0;
  bool left_origin_ = false;
};

}  // namespace pexa::redirect
