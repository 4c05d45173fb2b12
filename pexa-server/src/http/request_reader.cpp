#include "http/request_reader.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

namespace pexa::http {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// The length of the scheme of an absolute-form target (RFC 3986: a letter, then letters, digits,
// "+", "-", "."), followed by "://"; nullopt for any other form.
std::optional<std::size_t> absolute_form_scheme(std::string_view target) {
  std::size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(target[0])) return std::nullopt;
  for (char c : target.substr(1, sep - 1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  return sep;
}

}  // namespace

RequestReader::RequestReader(ReadLimits limits)
    : limits_(limits), buffer_(std::max<std::size_t>(limits.header_limit, 4096)) {}

void RequestReader::start() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the route's, once known
  parser_->eager(false);  // stop after the head: its checks run before any body byte is taken
  req_.reset();
  stage_ = Stage::kHead;
  consumed_ = 0;
  head_bytes_ = 0;
  if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();  // idle costs little
}

boost::asio::mutable_buffer RequestReader::prepare() {
  std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) return {};
  std::size_t n = std::max<std::size_t>(512, buffer_.capacity() - buffer_.size());
  return buffer_.prepare(std::min({n, room, kReadPiece}));
}

void RequestReader::commit(std::size_t n) { buffer_.commit(n); }

std::optional<std::uint64_t> RequestReader::content_length() const {
  auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool RequestReader::body_pending() const { return !parser_->is_done(); }

std::size_t RequestReader::body_size() const { return parser_ ? parser_->get().body().size() : 0; }

void RequestReader::read_body(std::size_t limit) {
  stage_ = Stage::kBody;
  if (auto length = parser_->content_length(); length && *length > limit) {
    refusal_ = Status::payload_too_large;
    refusal_text_ = true;
    stage_ = Stage::kDone;  // advance() answers the refusal
    req_.reset();
    return;
  }
  parser_->body_limit(limit);
  parser_->eager(true);
}

std::shared_ptr<Request> RequestReader::take_without_body() {
  parser_.reset();
  stage_ = Stage::kIdle;
  return std::move(req_);
}

std::shared_ptr<Request> RequestReader::take() {
  stage_ = Stage::kIdle;
  return std::move(req_);
}

Response RequestReader::refusal() const {
  if (refusal_text_) return text(refusal_, "Failed to buffer the request body: length limit exceeded");
  return empty(refusal_);
}

RequestReader::Event RequestReader::advance() {
  namespace bhttp = boost::beast::http;
  // Unparsed bytes at the bound with the parser still wanting more: a line without end.
  auto more = [this] { return buffer_.size() >= buffer_.max_size() ? Event::kClose : Event::kNeedMore; };
  switch (stage_) {
    case Stage::kHead: {
      if (buffer_.size() == 0) return Event::kNeedMore;
      boost::beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      consumed_ += used;
      if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done())) return more();
      if (ec) {
        refusal_ =
            ec == bhttp::error::header_limit ? Status::request_header_fields_too_large : Status::bad_request;
        refusal_text_ = false;
        return Event::kRefuse;
      }
      // More than one Host leaves open which host the request is for (RFC 9112, 3.2): refused, so no
      // check can read one Host while something else acts on another.
      if (parser_->get().count(bhttp::field::host) > 1) {
        refusal_ = Status::bad_request;
        refusal_text_ = false;
        return Event::kRefuse;
      }
      head_bytes_ = consumed_;
      req_ = std::make_shared<Request>();
      req_->msg.base() = std::move(parser_->get().base());  // the parser keeps only the body
      auto target = req_->msg.target();
      std::string_view t(target.data(), target.size());
      if (auto scheme = absolute_form_scheme(t)) {
        // "http://host:port/path?query": the host is checked like the Host header, the rest routed.
        t.remove_prefix(*scheme + 3);
        std::size_t end = t.find_first_of("/?");
        req_->target_authority = std::string(t.substr(0, end));
        t = end == std::string_view::npos ? std::string_view() : t.substr(end);
      }
      std::size_t q = t.find('?');
      req_->path = std::string(t.substr(0, q));
      req_->query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
      if (req_->path.empty()) req_->path = "/";
      stage_ = Stage::kHeadDone;
      return Event::kHead;
    }
    case Stage::kBody:
      while (true) {
        if (parser_->is_done()) {
          req_->msg.body() = std::move(parser_->get().body());
          parser_.reset();
          stage_ = Stage::kDone;
          return Event::kDone;
        }
        if (buffer_.size() == 0) return Event::kNeedMore;
        boost::beast::error_code ec;
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        consumed_ += used;
        if (ec == bhttp::error::need_more) return more();
        if (ec == bhttp::error::body_limit) {
          refusal_ = Status::payload_too_large;
          refusal_text_ = true;
          return Event::kRefuse;
        }
        if (ec) return Event::kClose;
        if (consumed_ - head_bytes_ - parser_->get().body().size() > limits_.framing_limit)
          return Event::kClose;
        if (used == 0 && !parser_->is_done()) return more();
      }
    case Stage::kDone:
      if (!req_) return Event::kRefuse;  // read_body() found the declared length over the limit
      return Event::kDone;
    case Stage::kIdle:
    case Stage::kHeadDone:
      break;
  }
  return Event::kClose;
}

}  // namespace pexa::http
