// JSON request bodies of the user-interface routes read as records, refused as the framework does:
// 415 without a JSON content type, 400 for text that is not JSON, 422 for a body of the wrong shape.
#pragma once

#include <string>

#include "common/record.hpp"
#include "common/result.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

// T needs `bool read_value(json::Reader&, const std::string&, T&)` beside it.
template <class T>
Result<T, http::Response> read_body(const http::Request& req) {
  auto doc = req.json_document();
  if (!doc) return err(std::move(doc).error());
  json::Reader reader(*doc);
  T out{};
  read_value(reader, "", out);
  if (reader.failed()) return err(http::unprocessable(reader.error()));
  return out;
}

}  // namespace pexa::daemon
