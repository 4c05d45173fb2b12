// Reads the import and export types of a core module from its binary (the engine validates it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
// memory from its pool (see `plan_imported_memory`).
inline constexpr std::string_view kPoolModule = "pexa:pool";
inline constexpr std::string_view kPoolMemory = "memory";

// A module that defines its one memory itself, rewritten to import it instead, with the same limits:
// the rewritten module is `pieces` in order, views into the original bytes and into `section` (the new
// import section). Index spaces do not change (the module has no other memory), so nothing else does.
struct ImportedMemoryPlan {
  MemoryType memory;
  std::vector<uint8_t> section;
  std::vector<std::span<const uint8_t>> pieces;
  size_t size() const;
  std::vector<uint8_t> joined() const;
};

// Nothing for a module that imports a memory, has several or none, or a shared or 64-bit one.
std::optional<ImportedMemoryPlan> plan_imported_memory(std::span<const uint8_t> wire_bytes);

}  // namespace pexa::wasm
