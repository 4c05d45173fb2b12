// Private to the engine (V8 types): engine errors, and exceptions V8 threw turned into them.
#pragma once

#include <v8.h>

#include <string>
#include <utility>

#include "wasm/engine.hpp"

namespace pexa::wasm::engine_detail {

class IsolateState;

pexa::Err<Error> make_error(ErrorKind kind, std::string message);
std::pair<std::string, std::string> describe(IsolateState& st, v8::Local<v8::Value> exception);
std::string strip_api_prefix(std::string message);

}  // namespace pexa::wasm::engine_detail
