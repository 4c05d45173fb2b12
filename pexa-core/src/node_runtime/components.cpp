#include "node_runtime/components.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"

namespace pexa::node_runtime {

namespace {

namespace fs = std::filesystem;

// Disk cache blob: the number of core modules, then each module's code with its length (all
// little-endian). The blob's integrity is checked by the cache itself.
std::vector<uint8_t> pack(const std::vector<std::vector<uint8_t>>& codes) {
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  size_t total = 4;
  for (const auto& c : codes) total += 8 + c.size();
  out.reserve(total);
  put(codes.size(), 4);
  for (const auto& c : codes) {
    put(c.size(), 8);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// Views into `blob`: copying tens of megabytes of code would cost more than reading the entry.
std::optional<std::vector<std::span<const uint8_t>>> unpack(std::span<const uint8_t> blob) {
  size_t pos = 0;
  auto get = [&](int bytes) -> std::optional<uint64_t> {
    if (blob.size() - pos < static_cast<size_t>(bytes)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{blob[pos + i]} << (8 * i);
    pos += bytes;
    return v;
  };
  auto count = get(4);
  if (!count) return std::nullopt;
  std::vector<std::span<const uint8_t>> codes;
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = get(8);
    if (!len || blob.size() - pos < *len) return std::nullopt;
    codes.emplace_back(blob.data() + pos, *len);
    pos += *len;
  }
  if (pos != blob.size()) return std::nullopt;
  return codes;
}

// Why the folder cannot hold the cache, or nothing when it can.
std::optional<std::string> unusable(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return files::display(dir) + ": " + (ec ? ec.message() : std::string("not a directory"));
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return files::display(dir) + ": " + std::strerror(errno);
  return std::nullopt;
}

struct ComponentMap {
  std::mutex mutex;
  std::map<std::string, CompiledComponentRef, std::less<>> map;
};

ComponentMap& COMPONENTS() {
  static ComponentMap* components = new ComponentMap();  // lives until the process ends
  return *components;
}

}  // namespace

fs::path compile_cache_secret_file() { return dirs_data() / ".wasm-cache-key"; }

fs::path compile_cache_dir() {
  const char* home = std::getenv("QUORVANE_DESK_HOME");
  if (home && utf8::valid(home)) return fs::path(home) / "wasm-cache";
  return dirs_data() / "wasm-cache";
}

Engine::Engine() {
  // Creating the core engine first: a refusal ends here, before anything is written.
  wasm::Engine& core = wasm::Engine::get();
  const fs::path dir = compile_cache_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows up just below
  auto secret = wasm::CompileCache::load_secret(compile_cache_secret_file());
  if (auto why = unusable(dir)) {
    std::fprintf(stderr, "[tarnel] disk cache disabled: %s\n", why->c_str());
  } else if (!secret) {
    std::fprintf(stderr, "[tarnel] disk cache disabled: %s\n", secret.error().c_str());
  } else {
    disk_cache_.emplace(dir, core.cache_tag(), std::move(*secret));
    std::fprintf(stderr, "[tarnel] disk cache ENABLED at %s\n", files::display(dir).c_str());
  }
}

const Engine& ENGINE() {
  static const Engine* engine = new Engine();  // shared by every thread until the process ends
  return *engine;
}

Result<CompiledComponentRef> Engine::compile(std::string_view component, std::string_view key) const {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(component.data()), component.size());
  std::optional<wasm::CacheBlob> blob;
  std::optional<std::vector<std::span<const uint8_t>>> cached;
  if (disk_cache_) {
    if ((blob = disk_cache_->load(key))) cached = unpack(blob->bytes());
  }
  auto compiled = cached ? wasm::component::CompiledComponent::compile(bytes, *cached)
                         : wasm::component::CompiledComponent::compile(bytes);
  if (!compiled) return err(compiled.error());
  if (disk_cache_ && !cached) {
    // A cache that cannot be written costs the next process a compile, nothing more.
    (void)disk_cache_->store(key, pack((*compiled)->serialize()));
  }
  return *compiled;
}

std::string component_key(std::string_view component) { return crypto::sha256_hex(component); }

std::string verified_key(const VerifiedNode& node) {
  return node.manifest.component_sha256.empty() ? component_key(node.component) : node.manifest.component_sha256;
}

CompiledComponentRef get_component(std::string_view key) {
  ComponentMap& c = COMPONENTS();
  std::lock_guard lock(c.mutex);
  auto it = c.map.find(key);
  return it == c.map.end() ? nullptr : it->second;
}

void put_component(std::string_view key, CompiledComponentRef component) {
  ComponentMap& c = COMPONENTS();
  std::lock_guard lock(c.mutex);
  c.map.insert_or_assign(std::string(key), std::move(component));
}

Result<void, NodeError> precompile_node(std::string_view container) {
  auto node = verify_container(container);
  if (!node) return err(std::move(node).error());
  const std::string key = verified_key(*node);
  if (get_component(key)) return {};
  auto compiled = ENGINE().compile(node->component, key);
  if (!compiled) return err(NodeError::execution(compiled.error()));
  put_component(key, std::move(*compiled));
  return {};
}

}  // namespace pexa::node_runtime
