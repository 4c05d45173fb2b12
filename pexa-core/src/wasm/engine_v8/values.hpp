// Private to the engine (V8 types): numbers across the boundary, as V8 values and back (every call
// and host call converts its arguments and results here).
#pragma once

#include <v8.h>

#include "wasm/engine.hpp"

namespace pexa::wasm::engine_detail {

inline v8::Local<v8::Value> to_js(v8::Isolate* isolate, const Value& v) {
  switch (v.index()) {
    case 0:
      return v8::Integer::New(isolate, std::get<int32_t>(v));
    case 1:
      return v8::BigInt::New(isolate, std::get<int64_t>(v));
    case 2:
      return v8::Number::New(isolate, std::get<float>(v));
    default:
      return v8::Number::New(isolate, std::get<double>(v));
  }
}

// Converts a JavaScript value that V8 produced for (or will check against) a wasm number type.
inline bool from_js(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, ValType type, Value& out) {
  switch (type) {
    case ValType::kI32: {
      if (v->IsInt32()) {
        out = v.As<v8::Int32>()->Value();
        return true;
      }
      int32_t i;
      if (!v->Int32Value(ctx).To(&i)) return false;
      out = i;
      return true;
    }
    case ValType::kI64: {
      if (!v->IsBigInt()) return false;
      out = v.As<v8::BigInt>()->Int64Value();
      return true;
    }
    case ValType::kF32:
    case ValType::kF64: {
      double d;
      if (v->IsNumber()) {
        d = v.As<v8::Number>()->Value();
      } else if (!v->NumberValue(ctx).To(&d)) {
        return false;
      }
      if (type == ValType::kF32) {
        out = static_cast<float>(d);
      } else {
        out = d;
      }
      return true;
    }
    default:
      return false;
  }
}

// Result conversion when the function's type is unknown (an entry taken from a table).
inline Value from_js_untyped(v8::Local<v8::Value> v) {
  if (v->IsBigInt()) return v.As<v8::BigInt>()->Int64Value();
  if (v->IsInt32()) return v.As<v8::Int32>()->Value();
  if (v->IsNumber()) return v.As<v8::Number>()->Value();
  return int32_t{0};
}

}  // namespace pexa::wasm::engine_detail
