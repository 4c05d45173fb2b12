// Private to the engine (V8 types): the one-time setup of V8 for the process.
#pragma once

#include <v8.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace pexa::wasm::engine_detail {

class Platform;

struct Process {
  std::unique_ptr<v8::Platform> platform;  // the default one, which PumpMessageLoop takes
  std::unique_ptr<Platform> wrapper;       // the one V8 is given
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator;
  std::string tag;
  std::atomic<size_t> heap_limit{0};
};

Process& process();

}  // namespace pexa::wasm::engine_detail
