// The process-wide engine with its on-disk compile cache, and the map of compiled components shared
// by every node run of the process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "node_runtime/container.hpp"
#include "wasm/compile_cache.hpp"
#include "wasm/component/instance.hpp"

namespace pexa::node_runtime {

using wasm::component::CompiledComponentRef;

// The engine of this process: the core engine and, when the folder could be used, the disk cache.
class Engine {
 public:
  // Compiles component bytes, taking the code of their core modules from the disk cache where an
  // entry for `key` is sound, and storing it there after a fresh compile.
  Result<CompiledComponentRef> compile(std::string_view component, std::string_view key) const;

  const std::optional<wasm::CompileCache>& disk_cache() const { return disk_cache_; }

 private:
  friend const Engine& ENGINE();
  Engine();
  std::optional<wasm::CompileCache> disk_cache_;
};

// Created on first use, once, whatever the number of threads asking; then shared without a lock.
// Creation writes "[tarnel] disk cache ENABLED at {}" or "[tarnel] disk cache disabled: {}" on
// standard error.
const Engine& ENGINE();

// The `wasm-cache` folder: under QUORVANE_DESK_HOME when that is set (even empty), else under
// `dirs_data()`.
std::filesystem::path compile_cache_dir();

// The secret that authenticates the entries of every compile cache of this user: `.wasm-cache-key` in
// `dirs_data()`, whatever QUORVANE_DESK_HOME says, so that both programs find it and no package folder
// holds it.
std::filesystem::path compile_cache_secret_file();

// The component key: SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string component_key(std::string_view component);
// The component key of a verified node: verification found the bytes' digest equal to the manifest's
// `component_sha256`, so that is the key, and 12 MB need not be hashed twice. A node made without a
// manifest (tests) has its bytes hashed.
std::string verified_key(const VerifiedNode& node);

// COMPONENTS: key -> compiled component, for the life of the process. The map only grows; the mutex is
// held for the lookup or the insertion alone, never while compiling.
CompiledComponentRef get_component(std::string_view key);
void put_component(std::string_view key, CompiledComponentRef component);

// Verifies the container and makes sure that its component is compiled and in COMPONENTS.
// Writes no log line and leaves the progress slot alone.
Result<void, NodeError> precompile_node(std::string_view container);

}  // namespace pexa::node_runtime
