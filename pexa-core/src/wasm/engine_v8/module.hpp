// Private to the engine (V8 types): a compiled module as the engine keeps it.
#pragma once

#include <v8.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/engine.hpp"
#include "wasm/module_info.hpp"

namespace pexa::wasm::engine_detail {

class ModuleImpl final : public Module, public std::enable_shared_from_this<ModuleImpl> {
 public:
  // `plan`: how the engine rewrote the module before compiling it (see `plan_module`), if it did.
  ModuleImpl(v8::CompiledWasmModule compiled, ModuleInfo info, std::span<const uint8_t> wire_bytes,
             const std::optional<ModulePlan>& plan)
      : compiled_(std::move(compiled)), info_(std::move(info)), start_import_(start_only_import(wire_bytes)) {
    if (plan) {
      pooled_ = plan->pooled_memory;
      start_ = plan->start_export;
    }
  }

  const std::vector<ImportType>& imports() const override { return info_.imports; }
  const std::vector<ExportType>& exports() const override { return info_.exports; }
  const ExportType* find_export(std::string_view name) const override {
    for (const auto& e : info_.exports) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  std::span<const uint8_t> wire_bytes() const override {
    auto ref = const_cast<v8::CompiledWasmModule&>(compiled_).GetWireBytesRef();
    return {ref.data(), ref.size()};
  }
  v8::CompiledWasmModule& compiled() const { return compiled_; }
  // The module's own memory, which the engine compiled as an import (kPoolModule, kPoolMemory) so that
  // each instance gets a memory from the thread's pool.
  const std::optional<MemoryType>& pooled_memory() const { return pooled_; }
  // The export under which the engine compiled the module's start function, run after instantiation.
  const std::optional<std::string>& start_export() const { return start_; }
  // For a module of nothing but an imported start function: that import's index (see
  // `start_only_import`).
  std::optional<uint32_t> start_import() const { return start_import_; }

 private:
  mutable v8::CompiledWasmModule compiled_;
  ModuleInfo info_;
  std::optional<MemoryType> pooled_;
  std::optional<std::string> start_;
  std::optional<uint32_t> start_import_;
};

// The streaming compilation that loads serialized code (set on each isolate; see `Engine::deserialize`).
void streaming_callback(const v8::FunctionCallbackInfo<v8::Value>& info);

}  // namespace pexa::wasm::engine_detail
