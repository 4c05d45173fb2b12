// Requests and answers of the daemon's HTTP layer, and the refusals the layer gives by itself.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace pexa::http {

namespace bhttp = boost::beast::http;
using Status = bhttp::status;

// A body that an answer carries instead of its text, of a length known before the first byte. The server
// sends it in pieces as the client takes them, so a slow reader never makes the daemon hold the whole
// body, and a body made as it goes never exists whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `want` bytes from `offset` (where the bytes given so far end) into `out`: how many, 0 or less
  // when the body cannot go on (the answer is then cut off).
  virtual long read(std::uint64_t offset, char* out, std::size_t want) = 0;
};

// An open regular file as a body.
class FileBody final : public BodySource {
 public:
  // Takes ownership of `fd`; `size` is the length answered (the file's size when it was opened).
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  std::uint64_t size() const override { return size_; }
  long read(std::uint64_t offset, char* out, std::size_t want) override;

 private:
  int fd_;
  std::uint64_t size_;
};

// A body made piece by piece as it is sent: `more` appends the next bytes to its argument and answers
// false once it has given all `size` of them.
class GeneratedBody final : public BodySource {
 public:
  using More = std::function<bool(std::string&)>;
  GeneratedBody(std::uint64_t size, More more) : size_(size), more_(std::move(more)) {}
  std::uint64_t size() const override { return size_; }
  long read(std::uint64_t offset, char* out, std::size_t want) override;

 private:
  std::uint64_t size_;
  More more_;
  std::string pending_;  // made; given from `taken_` on
  std::size_t taken_ = 0;
  std::uint64_t given_ = 0;  // bytes given so far
  bool done_ = false;
};

// An answer: a Beast response with a text body, or with `source` as its body instead (body() is then
// empty and Content-Length names the source's size).
struct Response : bhttp::response<bhttp::string_body> {
  using bhttp::response<bhttp::string_body>::message;
  Response() = default;
  Response(bhttp::response<bhttp::string_body>&& r) : bhttp::response<bhttp::string_body>(std::move(r)) {}

  std::shared_ptr<BodySource> source;
};

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct Request {
  bhttp::request<bhttp::string_body> msg;
  std::string path;                                         // as sent, without the query; "/" when empty
  std::string query;                                        // as sent, without "?"
  // The host and port of an absolute-form target ("GET http://host:port/path"), whose path and
  // query then fill `path` and `query`.
  std::optional<std::string> target_authority;
  std::vector<std::pair<std::string, std::string>> params;  // percent-decoded path parameters

  std::string_view method() const {
    auto m = msg.method_string();
    return {m.data(), m.size()};
  }
  // Empty when absent.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  const std::string& body() const { return msg.body(); }
  // Empty when the route has no such parameter.
  const std::string& param(std::string_view name) const;

  // The body as JSON, or the framework's refusal: 415 without a JSON content type, 400 when the
  // text is not JSON.
  Result<json::Json, Response> json() const;
  // The same with the positions of its values, for record readers that name a fault's place.
  Result<json::Document, Response> json_document() const;
};

Response empty(Status status);
Response text(Status status, std::string body);
Response json(Status status, const json::Json& body);
Response json(Status status, const json::OrderedJson& body);

// Keeps every page from framing the answer (X-Frame-Options DENY, and the Content-Security-Policy
// directive frame-ancestors 'none' added to a policy already set) unless it states its own.
void forbid_framing(Response& res);

// Refusal for a JSON body of the wrong shape; `detail` is the reader's error.
Response unprocessable(std::string_view detail);
// Refusal for a query string that does not fit the route's fields.
Response bad_query(std::string_view detail);

// Percent-decoding; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view s);

// The query string's pairs, decoded ("+" is a space), in order.
Result<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

}  // namespace pexa::http
