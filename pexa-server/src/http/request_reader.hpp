// Reads the requests of one connection from its bytes, one at a time, each part within its bound.
// No sockets: the server hands it what it reads, a fuzz target what it makes up.
//
//   reader.start();                       // the next request (bytes already buffered are kept)
//   loop: buf = reader.prepare();         // empty: the bound is reached, close the connection
//         n = read(buf); reader.commit(n);
//         switch (reader.advance()) ...   // kHead: the head is in head(); read_body(limit) goes on
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "http/message.hpp"

namespace pexa::http {

struct ReadLimits {
  // The request line and header fields together; also the most bytes held unparsed at once, which
  // bounds a chunk-size line with its extensions and the trailer block.
  std::size_t header_limit = 64 * 1024;
  // All chunk framing of one request (size lines, extensions, trailers) beyond head and body.
  std::size_t framing_limit = 1024 * 1024;
};

class RequestReader {
 public:
  enum class Event {
    kNeedMore,  // read more bytes into prepare()
    kHead,      // the head is complete: head() holds it with an empty body
    kDone,      // the request is complete: take() it
    kRefuse,    // answer refusal() and close: the request cannot be read
    kClose,     // close without an answer
  };

  explicit RequestReader(ReadLimits limits = {});

  void start();
  // Room for the next read; empty when the bytes held unparsed reached the bound.
  boost::asio::mutable_buffer prepare();
  void commit(std::size_t n);
  bool buffered() const { return buffer_.size() > 0; }

  Event advance();

  // After kHead.
  Request& head() { return *req_; }
  std::optional<std::uint64_t> content_length() const;
  // False when the request has no body (it is complete with its head).
  bool body_pending() const;
  // Goes on to read the body, refusing one over `limit` bytes with 413.
  void read_body(std::size_t limit);
  // Or takes the request without its body, which stays unread: the connection can carry no further
  // request and must close after the answer.
  std::shared_ptr<Request> take_without_body();

  // After kDone: the request with its body; the reader is ready for start().
  std::shared_ptr<Request> take();
  // After kRefuse.
  Response refusal() const;
  // Bytes held unparsed, and the body's size so far (what reading a request costs in memory).
  std::size_t held() const { return buffer_.size(); }
  std::size_t body_size() const;

 private:
  enum class Stage { kIdle, kHead, kHeadDone, kBody, kDone };

  ReadLimits limits_;
  boost::beast::flat_buffer buffer_;  // never grows past the header limit
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<Request> req_;
  Stage stage_ = Stage::kIdle;
  std::size_t consumed_ = 0;
  std::size_t head_bytes_ = 0;
  Status refusal_ = Status::bad_request;
  bool refusal_text_ = false;
};

}  // namespace pexa::http
