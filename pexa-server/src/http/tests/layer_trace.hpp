// For tests of which layers an answer went through: a layer that marks the answer with its name, and
// the answer read back as "<body>:<layer>,<layer>,", innermost first.
#pragma once

#include <string>

#include "http/router.hpp"

namespace pexa::testing {

inline http::Layer tag_layer(std::string name) {
  return [name](http::Request& req, const http::Next& next) {
    http::Response res = next(req);
    res.insert("X-Layer", name);
    return res;
  };
}

inline std::string body_and_layers(const http::Response& res) {
  std::string out = res.body() + ":";
  auto range = res.equal_range("X-Layer");
  for (auto it = range.first; it != range.second; ++it) out += std::string(it->value()) + ",";
  return out;
}

}  // namespace pexa::testing
