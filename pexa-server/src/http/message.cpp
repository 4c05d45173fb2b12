/*
 * Builds text and JSON answers, reads headers, parameters and JSON bodies out of a request, and
 * decodes percent-encoded text and query strings. Request's two JSON readers return either the
 * parsed value or a finished error answer, which a handler can send as it is. FileBody and
 * GeneratedBody hand out a body piece by piece through read(): the file at any offset, the
 * generated one only from start to end.
 */
#include "http/message.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace pexa::http {

namespace {

// Version 11 is HTTP/1.1. The length is taken from r.body() because `body` has been moved from by
// then.
Response with_body(Status status, const char* content_type, std::string body) {
  Response r{status, 11};
  r.set(bhttp::field::content_type, content_type);
  r.body() = std::move(body);
  r.content_length(r.body().size());
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/json or any "+json" type, parameters ignored.
bool is_json_type(std::string_view ct) {
  std::string_view essence = ct.substr(0, ct.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash), sub = essence.substr(slash + 1);
  if (!ascii::iequals(type, "application")) return false;
  if (ascii::iequals(sub, "json")) return true;
  // Something must stand before the suffix: "a+json" passes, a bare "+json" does not.
  return sub.size() > 5 && ascii::iequals(sub.substr(sub.size() - 5), "+json");
}

}  // namespace

// An answer that already carries X-Frame-Options is left wholly alone, its Content-Security-Policy
// included. Otherwise an existing policy is extended, unless it mentions frame-ancestors in any
// letter case.
void forbid_framing(Response& res) {
  if (res.find(bhttp::field::x_frame_options) != res.end()) return;
  res.set(bhttp::field::x_frame_options, "DENY");
  auto csp = res.find("Content-Security-Policy");
  if (csp == res.end()) {
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
    return;
  }
  // A copy, since set() below replaces the field that csp points to.
  std::string policy(csp->value());
  if (ascii::lower(policy).find("frame-ancestors") != std::string::npos) return;
  res.set("Content-Security-Policy", policy + "; frame-ancestors 'none'");
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the descriptor's position alone, so pieces may be asked for in any order; a
// negative result is a failure other than EINTR.
long FileBody::read(std::uint64_t offset, char* out, std::size_t want) {
  ssize_t got;
  do {
    got = ::pread(fd_, out, want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;  // 0 when the file shrank: the promised length cannot be kept
}

long GeneratedBody::read(std::uint64_t offset, char* out, std::size_t want) {
  if (offset != given_) return -1;  // pieces are taken in order
  // Runs the generator until `want` bytes are waiting or it returns false for its end. Bytes
  // already handed out are dropped before each run, so they do not pile up in pending_.
  while (pending_.size() - taken_ < want && !done_) {
    pending_.erase(0, taken_);
    taken_ = 0;
    done_ = !more_(pending_);
  }
  std::size_t n = std::min(want, pending_.size() - taken_);
  // Keeps to the promised size: with size_ 100 and given_ 96, a request for 10 gives at most 4
  // bytes. A generator that ends early gives a short count, then 0.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - given_));
  std::memcpy(out, pending_.data() + taken_, n);
  taken_ += n;
  given_ += n;
  return static_cast<long>(n);
}

// The view points into msg. A missing header and an empty one look the same here; has_header tells
// them apart.
std::string_view Request::header(std::string_view name) const {
  auto it = msg.find(boost::beast::string_view(name.data(), name.size()));
  if (it == msg.end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

bool Request::has_header(std::string_view name) const {
  return msg.find(boost::beast::string_view(name.data(), name.size())) != msg.end();
}

// The first match wins; the static empty string gives a missing name a reference that stays valid.
const std::string& Request::param(std::string_view name) const {
  static const std::string kNone;
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return kNone;
}

Result<json::Json, Response> Request::json() const {
  if (!is_json_type(header("Content-Type")))
    return err(
        text(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
  auto parsed = json::parse(msg.body());
  if (!parsed)
    return err(text(Status::bad_request, "Failed to parse the request body as JSON: " + parsed.error()));
  return std::move(*parsed);
}

Result<json::Document, Response> Request::json_document() const {
  if (!is_json_type(header("Content-Type")))
    return err(
        text(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
  auto parsed = json::parse_document(msg.body());
  if (!parsed)
    return err(text(Status::bad_request, "Failed to parse the request body as JSON: " + parsed.error()));
  return std::move(*parsed);
}

Response empty(Status status) {
  Response r{status, 11};
  r.content_length(0);
  return r;
}

Response text(Status status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response json(Status status, const json::Json& body) {
  return with_body(status, "application/json", json::compact(body));
}

Response json(Status status, const json::OrderedJson& body) {
  return with_body(status, "application/json", json::compact(body));
}

Response unprocessable(std::string_view detail) {
  return text(Status::unprocessable_entity,
              "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

Response bad_query(std::string_view detail) {
  return text(Status::bad_request, "Failed to deserialize query string: " + std::string(detail));
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A cut-off escape counts as a bad digit: "%4" fails, while "%4a" gives 4 * 16 + 10 = 74, the
    // letter J.
    int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its key or value. Order and
// duplicates are kept: "a=1&&a" gives a with "1", then a with an empty value.
Result<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Done before decoding, so that "%2B" still yields a real plus sign.
    for (auto* s : {&key, &value})
      for (char& c : *s)
        if (c == '+') c = ' ';
    auto k = percent_decode(key), v = percent_decode(value);
    if (!k || !v || !utf8::valid(*k) || !utf8::valid(*v)) return err("invalid percent-encoding");
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace pexa::http
