// Canvas folders written into a temporary directory for tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing/temp_dir.hpp"

namespace pexa::runtime::testing {

namespace fs = std::filesystem;

using pexa::testing::TempDir;

using pexa::testing::write_file;

// A node folder `dir` with node.json and, for local nodes, its code file "code.wasm".
inline std::string node_json(const std::string& id, const std::string& inputs = "[]",
                             const std::string& outputs = "[]", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","label":"Node )" + id +
         R"(","kind":"local","position":[0,0],"code":"code.wasm","inputs":)" + inputs + R"(,"outputs":)" +
         outputs + extra + "}";
}

inline void write_node(const fs::path& nodes_root, const std::string& dir, const std::string& json) {
  write_file(nodes_root / dir / "node.json", json);
  write_file(nodes_root / dir / "code.wasm", "");
}

}  // namespace pexa::runtime::testing
