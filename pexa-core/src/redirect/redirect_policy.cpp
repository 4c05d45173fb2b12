/*
 * Parses URLs with libcurl, reduces them to comparable origins and walks a chain of redirects
 * under the caller's rules. parse() and resolve() both end in finish(), which fills the compared
 * parts in one way, so origins from either can be compared as strings. RedirectChain::follow()
 * resolves each Location against the current address and changes its state only once every check
 * has passed.
 */
#include "redirect/redirect_policy.hpp"

#include <utility>

#include "common/ascii.hpp"

namespace pexa::redirect {

namespace {

// A missing part and a failed read both give an empty string; libcurl's buffer is copied and freed
// here.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Reads the parts the policy compares; kCanonical writes the host back first.
Result<Url> finish(UrlHandle handle, HostForm form) {
  Url url;
  char* host = nullptr;
  // Punycode is tried first; if libcurl cannot convert the name, the host is taken as it stands.
  CURLUcode rc = curl_url_get(handle.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE);
  if (rc != CURLUE_OK) rc = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK && host != nullptr) {
    url.host = ascii::lower(host);
    curl_free(host);
    // Has to happen before the URL text is read below, so that the text carries the rewritten
    // host.
    if (form == HostForm::kCanonical &&
        curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), 0) != CURLUE_OK)
      return err("invalid host");
  } else if (rc != CURLUE_NO_HOST) {
    // A URL without a host is no error: the host stays empty and origin() gives none.
    return err(curl_url_strerror(rc));
  }
  url.scheme = ascii::lower(part(handle.get(), CURLUPART_SCHEME));
  url.port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.text = part(handle.get(), CURLUPART_URL);
  url.handle = std::move(handle);
  return url;
}

}  // namespace

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_credential_header(std::string_view name) {
  return ascii::iequals(name, "authorization") || ascii::iequals(name, "cookie") ||
         ascii::iequals(name, "proxy-authorization") || ascii::iequals(name, "www-authenticate");
}

std::optional<std::string> Url::origin() const {
  if (scheme.empty() || host.empty() || port.empty()) return std::nullopt;
  return scheme + "://" + host + ":" + port;
}

Result<Url> parse(std::string_view text, HostForm form) {
  // c_str() would end at the NUL, and only the front of the text would be parsed.
  if (text.find('\0') != std::string_view::npos) return err("URL contains a NUL byte");
  UrlHandle handle(curl_url());
  if (!handle) return err("out of memory");
  const std::string s(text);
  // Schemes libcurl does not support still parse; turning them down is left to the caller's check.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  auto url = finish(std::move(handle), form);
  // Undoes libcurl's rewriting, such as an added slash after the host.
  if (url && form == HostForm::kVerbatim) url->text = s;
  return url;
}

Result<Url> resolve(const Url& base, std::string_view location, HostForm form) {
  // Setting a URL on a filled handle resolves it relative to what is there, so a copy is used and
  // the base stays intact. Without a base handle only an absolute location can succeed.
  UrlHandle handle(base.handle ? curl_url_dup(base.handle.get()) : curl_url());
  if (!handle) return err("out of memory");
  const std::string s(location);
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  auto url = finish(std::move(handle), form);
  if (!url) return err("invalid host");
  return url;
}

std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = parse(url, HostForm::kVerbatim);
  if (!parsed) return std::nullopt;
  return parsed->origin();
}

RedirectChain::RedirectChain(Url first, RedirectRules rules)
    : rules_(std::move(rules)),
      first_text_(first.text),
      first_origin_(first.origin()),
      current_(std::move(first)) {}

Result<void, Refusal> RedirectChain::follow(std::string_view location) {
  // Counts redirects already followed: with a bound of 5 the fifth call sees 4 and passes, the
  // sixth sees 5 and is refused.
  if (followed_ >= rules_.max_redirects) return err(Refusal{Refusal::kTooMany, {}});
  auto target = resolve(current_, location, rules_.host_form);
  if (!target) return err(Refusal{Refusal::kBadLocation, std::move(target).error()});
  if (rules_.admit) {
    if (Status s = rules_.admit(*target); !s) return err(Refusal{Refusal::kRefused, std::move(s).error()});
  }
  // Never reset, so coming back to the first origin does not restore credentials.
  if (target->origin() != first_origin_) left_origin_ = true;
  current_ = std::move(*target);
  ++followed_;
  return {};
}

}  // namespace pexa::redirect
