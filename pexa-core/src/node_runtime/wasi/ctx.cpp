#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "node_runtime/wasi/wasi.hpp"

namespace pexa::node_runtime::wasi {

namespace {

std::pair<uint64_t, uint64_t> fresh_seed() {
  uint64_t s[2] = {0, 0};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s), sizeof s) != 1) {
    s[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    s[1] = reinterpret_cast<uintptr_t>(&s);
  }
  return {s[0], s[1]};
}

// "wasi:io/streams@0.2.12" -> "wasi:io/streams"; empty when the version is not 0.2.x.
std::string unversioned(std::string_view name) {
  auto at = name.find("@0.2.");
  if (at == std::string_view::npos) return {};
  auto patch = name.substr(at + 5);
  if (patch.empty() || !std::all_of(patch.begin(), patch.end(),
                                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
    return {};
  return std::string(name.substr(0, at));
}

}  // namespace

WasiCtx::WasiCtx() : base_(Clock::now()), seed_(fresh_seed()) {}

uint64_t WasiCtx::monotonic_now() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - base_).count());
}

uint32_t WasiCtx::add(Object o) {
  while (next_rep_ == 0 || objects_.count(next_rep_)) ++next_rep_;
  uint32_t rep = next_rep_++;
  objects_.emplace(rep, std::move(o));
  return rep;
}

Result<WasiCtx::Object*> WasiCtx::get(uint32_t rep, Kind kind) {
  auto it = objects_.find(rep);
  if (it == objects_.end() || it->second.kind != kind)
    return err("no host resource " + std::to_string(rep) + " of this kind");
  return &it->second;
}

void WasiCtx::drop(uint32_t rep, Kind kind) {
  auto it = objects_.find(rep);
  if (it != objects_.end() && it->second.kind == kind) objects_.erase(it);
}

bool WasiCtx::wait_until(Clock::time_point until) const {
  // Slices: an interrupt from another thread ends the wait soon, and a wait "forever" never hands the
  // system clock a duration it cannot represent.
  const Clock::duration slice =
      interrupt_ ? Clock::duration(std::chrono::milliseconds(10)) : Clock::duration(std::chrono::seconds(1));
  for (;;) {
    if (interrupt_ && interrupt_->interrupted()) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, slice));
  }
}

void add_to_linker(cm::Linker& linker, WasiCtx& ctx) {
  linker.set_fallback([&ctx](cm::Linker& l, std::string_view iface, const cm::InstanceType& imported) {
    std::string name = unversioned(iface);
    if (name.empty() || name.rfind("wasi:", 0) != 0) return false;
    if (linked_but_unavailable(name)) {
      for (const auto& [item, et] : imported.exports) {
        if (et.resource) {
          (void)l.define_resource(iface, item);
        } else if (et.kind == cm::ExternType::Kind::Func && et.func) {
          std::string full = std::string(iface) + "#" + item;
          (void)l.define(iface, item, et.func,
                         [full](std::vector<cm::Value>&) -> Result<std::optional<cm::Value>> {
                           return err("`" + full + "` is not available to nodes");
                         });
        }
      }
      return true;
    }
    for (const InterfaceDef& def : host_set()) {
      if (def.name != name) continue;
      for (const auto& [res, kind] : def.resources)
        (void)l.define_resource(iface, res, [&ctx, kind = kind](uint32_t rep) { ctx.drop(rep, kind); });
      for (const FuncDef& f : def.funcs)
        (void)l.define(iface, f.name, f.type,
                       [&ctx, impl = &f.impl](std::vector<cm::Value>& args) { return (*impl)(ctx, args); });
      return true;
    }
    return false;
  });
}

}  // namespace pexa::node_runtime::wasi
