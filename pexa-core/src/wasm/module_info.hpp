// Reads the import and export types of a core module from its binary (the engine validates it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wasm/engine.hpp"

namespace pexa::wasm {

struct ModuleInfo {
  std::vector<ImportType> imports;
  std::vector<ExportType> exports;
};

// Only the sections that give imports and exports their types are read; others are skipped.
pexa::Result<ModuleInfo> read_module_info(std::span<const uint8_t> wire_bytes);

}  // namespace pexa::wasm
