// A small blocking HTTP client over libcurl for requests to servers outside this machine: http and
// https only, also on redirects; a time-out for the whole request, redirects included; redirects
// followed by the shared policy (redirect/redirect_policy.hpp), so the Authorization header goes no
// further once a redirect leaves the origin (scheme, host, port) it was given for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace pexa::account {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is
  std::chrono::milliseconds timeout{15000};

  FetchRequest() = default;
  FetchRequest(std::string method, std::string url, std::chrono::milliseconds timeout)
      : method(std::move(method)), url(std::move(url)), timeout(timeout) {}
  FetchRequest& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Sets the body and its Content-Type.
  FetchRequest& json_body(std::string text) {
    body = std::move(text);
    return header("Content-Type", "application/json");
  }
};

// The head of the final answer (after redirects).
struct FetchHead {
  long status = 0;  // 0 until an answer's head arrived
  std::string url;  // the address that answered
  std::string first_url;
  bool redirected = false;
  std::optional<std::uint64_t> content_length;
};

// Receives the final answer's body. A failed Status stops the transfer and becomes the outcome's
// sink_error.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before any body byte of the final answer (also for an empty body).
  virtual Status begin(const FetchHead& head) = 0;
  virtual Status write(std::string_view bytes) = 0;
};

// Why a request got no answer, or why its answer's body could not be read whole: the whole-request
// time-out ran out, the body passed the reader's limit, or another failure. Callers branch on the
// kind; the text is the client's description, which names the address.
struct FetchError {
  enum class Kind { TimedOut, TooLarge, Other };
  Kind kind = Kind::Other;
  std::uint64_t limit = 0;  // the bound, for TooLarge
  std::string text;         // for TimedOut and Other

  static FetchError timed_out(std::string t) { return {Kind::TimedOut, 0, std::move(t)}; }
  static FetchError too_large(std::uint64_t limit) { return {Kind::TooLarge, limit, {}}; }
  static FetchError other(std::string t) { return {Kind::Other, 0, std::move(t)}; }

  // TooLarge: "answer body exceeds the limit of {limit} bytes".
  std::string message() const;
};

struct FetchOutcome {
  FetchHead head;
  bool began = false;                         // the sink saw begin()
  std::optional<FetchError> transport_error;  // TimedOut or Other
  std::optional<std::string> sink_error;      // what stopped the transfer from the sink's side
};

inline constexpr int kMaxRedirects = 10;  // redirects followed in a row

FetchOutcome fetch(const FetchRequest& req, BodySink& sink);

// A whole answer read as text, bodies up to `limit` bytes.
struct TextAnswer {
  FetchHead head;
  std::optional<std::string> body;       // none when it could not be read
  std::optional<FetchError> read_error;  // why not
};
inline constexpr std::size_t kTextBodyLimit = 16 * 1024 * 1024;
// The error is a transport failure before any answer arrived.
Result<TextAnswer, FetchError> fetch_text(const FetchRequest& req, std::size_t limit = kTextBodyLimit);

// The body of an answer with a status below 400; else the error text of the transport failure, the
// status (status_error) or the body's reading.
Result<std::string> fetch_success_text(const FetchRequest& req, std::size_t limit = kTextBodyLimit);

// "{url}: status code {status}", with " (redirected from {first url})" after a redirect.
std::string status_error(const FetchHead& head);

// `segment` as one path segment of an address: characters outside the path-segment set
// percent-encoded (letters, digits, "-", "_", "." and "~" stay as they are).
std::string encode_path_segment(std::string_view segment);

}  // namespace pexa::account
