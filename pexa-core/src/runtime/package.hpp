// Loading a canvas directory: the manifest, every node declaration and the whole graph are checked
// before anything runs.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "runtime/records.hpp"

namespace pexa::runtime {

namespace fs = std::filesystem;

// The folder node paths are resolved against: the package folder two levels up when it holds a
// file qac.json (a canvas under <package>/canvases/<name>), else the canvas directory itself.
fs::path nodes_root(const fs::path& canvas_dir);

// A node path that stays beneath the folder it is resolved against: relative, and no ".." step climbs
// above that folder. Loading refuses any other, so no node.json outside the package is ever read.
bool node_path_inside(const std::string& path);

// Reads and checks a canvas; the first failing check gives the error text.
Result<CanvasPackage> load_package(const fs::path& canvas_dir);

// Reads and parses node.json of a node directory (no checks beyond the parse).
struct NodeDeclError {
  enum class Kind { Read, Parse } kind;
  std::string text;  // the operating system's or the JSON reader's own text
};
Result<NodeDecl, NodeDeclError> read_node_decl(const fs::path& node_dir);
// The same with the text read. A text equal to that of `known` is not parsed again: `known` is the answer.
Result<LoadedNodeDecl, NodeDeclError> read_node_decl_text(const fs::path& node_dir,
                                                          const LoadedNodeDecl* known = nullptr);

}  // namespace pexa::runtime
