// Reads the import and export types of a core module from its binary (the engine validates it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/engine.hpp"

namespace pexa::wasm {

struct ModuleInfo {
  std::vector<ImportType> imports;
  std::vector<ExportType> exports;
};

// Only the sections that give imports and exports their types are read; others are skipped.
pexa::Result<ModuleInfo> read_module_info(std::span<const uint8_t> wire_bytes);

// The import that takes the place of a module's own memory, so that the engine can hand the module a
// memory from its pool (see `plan_module`).
inline constexpr std::string_view kPoolModule = "pexa:pool";
inline constexpr std::string_view kPoolMemory = "memory";
// The export that takes the place of a module's start function (a name the module does not use).
inline constexpr std::string_view kStartExport = "pexa:start";

// A module rewritten for the engine; index spaces do not change, so nothing else in it does.
// - A module that defines its one memory itself imports it instead, with the same limits
//   (kPoolModule, kPoolMemory), so that each instance can get a memory from the thread's pool.
// - A start function becomes an export (`start_export`), which the engine calls right after
//   instantiating: V8 compiles a fresh JavaScript-to-Wasm wrapper for a start function at every
//   instantiation, while the wrappers of exports are compiled once with the module.
// The rewritten module is `pieces` in order: views into the original bytes and into the new sections.
struct ModulePlan {
  std::optional<MemoryType> pooled_memory;
  std::optional<std::string> start_export;
  std::vector<uint8_t> import_section;
  std::vector<uint8_t> export_section;
  std::vector<std::span<const uint8_t>> pieces;
  size_t size() const;
  std::vector<uint8_t> joined() const;
};

// A module made of nothing but a start function that is one of its imports (components call a main
// module's initialiser so): the index of that import among the module's imports. Its instance would
// hold nothing, so instantiating it is calling that import. Nothing for any other module.
std::optional<uint32_t> start_only_import(std::span<const uint8_t> wire_bytes);

// Nothing when neither applies: a memory that is imported already, several memories or none, a shared
// or 64-bit one; and no start function.
std::optional<ModulePlan> plan_module(std::span<const uint8_t> wire_bytes);

}  // namespace pexa::wasm
