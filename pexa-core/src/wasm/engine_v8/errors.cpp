// Engine errors, and exceptions V8 threw turned into them.
#include "wasm/engine_v8/errors.hpp"

#include "wasm/engine_v8/isolate.hpp"

namespace pexa::wasm::engine_detail {

pexa::Err<Error> make_error(ErrorKind kind, std::string message) {
  return pexa::err(Error{kind, std::move(message)});
}

// Name and message of a thrown JavaScript value.
std::pair<std::string, std::string> describe(IsolateState& st, v8::Local<v8::Value> exception) {
  v8::Isolate* isolate = st.isolate();
  v8::Local<v8::Context> ctx = st.context();
  auto text = [&](v8::Local<v8::Value> v) {
    v8::String::Utf8Value utf8(isolate, v);
    return *utf8 ? std::string(*utf8, utf8.length()) : std::string();
  };
  if (exception.IsEmpty()) return {"", "unknown failure"};
  if (exception->IsObject()) {
    auto obj = exception.As<v8::Object>();
    v8::Local<v8::Value> name, message;
    if (obj->Get(ctx, st.name("name")).ToLocal(&name) &&
        obj->Get(ctx, st.name("message")).ToLocal(&message) && message->IsString()) {
      return {name->IsString() ? text(name) : "", text(message)};
    }
  }
  return {"", text(exception)};
}

// V8 puts the API entry in front of its messages ("WebAssembly.Instance(): Import #0 ..."): drop it.
std::string strip_api_prefix(std::string message) {
  for (const char* prefix : {"WebAssembly.Module(): ", "WebAssembly.Instance(): ",
                             "WebAssembly.compileStreaming(): ", "WebAssembly.compile(): "}) {
    std::string_view p(prefix);
    if (message.compare(0, p.size(), p) == 0) return message.substr(p.size());
  }
  return message;
}

}  // namespace pexa::wasm::engine_detail
