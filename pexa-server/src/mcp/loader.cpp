#include "mcp/loader.hpp"

namespace pexa::mcp {

// Replaced by the canvas engine's load_package once the runtime module is in the tree.
Result<LoadedCanvas> load_canvas(const std::filesystem::path& dir) {
  (void)dir;
  return err("canvas loading is not available in this build");
}

}  // namespace pexa::mcp
