#include "node_runtime/tarnel_runner.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "node_runtime/components.hpp"
#include "node_runtime/fs_host.hpp"
#include "node_runtime/http_host.hpp"
#include "node_runtime/node_world.hpp"
#include "node_runtime/proc_host.hpp"
#include "node_runtime/wasi/wasi.hpp"
#include "progress/progress.hpp"
#include "runtime/cancel.hpp"

namespace pexa::node_runtime {

namespace {

namespace fs = std::filesystem;
namespace cm = wasm::component;

// The node world's host sides over one run's NodeCtx.
class CtxHost final : public NodeHost {
 public:
  explicit CtxHost(const NodeCtx& ctx) : ctx_(ctx) {}

  Result<std::string> read(std::string path) override { return fs_host::read(ctx_, path); }
  Result<std::string> write(std::string path, std::string content) override {
    return fs_host::write(ctx_, path, content);
  }
  Result<std::vector<std::string>> list_dir(std::string path) override {
    return fs_host::list_dir(ctx_, path);
  }
  bool exists(std::string path) override { return fs_host::exists(ctx_, path); }
  Result<std::pair<uint32_t, std::string>> request(std::string method, std::string url, Headers headers,
                                                   std::optional<std::string> body) override {
    auto r = http_host::request(ctx_, method, url, headers, body);
    if (!r) return err(std::move(r).error());
    return std::pair<uint32_t, std::string>{r->status, std::move(r->body)};
  }
  Result<ExecResult> exec_run(std::vector<std::string> argv, std::string cwd, uint32_t timeout_ms,
                              uint32_t stdout_limit, uint32_t stderr_limit) override {
    return proc_host::exec_run(ctx_, argv, cwd, timeout_ms, stdout_limit, stderr_limit);
  }

 private:
  const NodeCtx& ctx_;
};

NodeError execution(std::string text) { return NodeError::execution(std::move(text)); }

// The compiled component of `node`, from COMPONENTS or freshly compiled.
Result<CompiledComponentRef, NodeError> component_of(const VerifiedNode& node) {
  const std::string key = verified_key(node);
  const std::string short_key = key.substr(0, 8);
  if (auto found = get_component(key)) {
    spdlog::info("tarnel cache: hit component {}", short_key);
    return found;
  }
  spdlog::info("tarnel cache: miss, compiling {}", short_key);
  if (auto event = progress::get()) {
    event->phase = "compiling";
    progress::set(std::move(*event));
  }
  auto compiled = ENGINE().compile(node.component, key);
  if (!compiled) return err(execution(compiled.error()));
  put_component(key, *compiled);
  return std::move(*compiled);
}

// One node run of a compiled component: a new linker, sandbox store and instance, and `run`.
Result<std::string, NodeError> run_component(const CompiledComponentRef& component, const std::string& input) {
  auto parsed = json::parse(input);
  const json::Json none;
  const json::Json& config =
      parsed && parsed->is_object() && parsed->contains("config") ? (*parsed)["config"] : none;

  // Declared before the store and the instance, which use them until they are gone.
  wasi::WasiCtx wasi_ctx;
  cm::Linker linker;
  wasi::add_to_linker(linker, wasi_ctx);
  NodeCtx ctx = NodeCtx::from_config(config);
  CtxHost host(ctx);
  if (auto st = NodeWorld::add_to_linker(linker, [&host]() -> NodeHost& { return host; }); !st)
    return err(execution(st.error()));

  auto pre = NodeWorldPre::create(component);
  if (!pre) return err(execution(pre.error()));
  auto store = wasm::Store::create();
  const auto ceiling = node_run_ceiling();
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  store->set_deadline(deadline);
  wasi_ctx.set_interrupt(store->interrupt_handle());  // a guest asleep in a WASI wait is stopped too
  ctx.limit = RunLimit{deadline, store->interrupt_handle()};  // and so is a host call that blocks
  // A cancelled run stops this node through the same handle (at once when it is already cancelled).
  // Declared after the store: the registration ends before the store does.
  auto cancel_registration = runtime::on_current_cancel([h = store->interrupt_handle()] { h->interrupt(); });
  // Only the deadline and a cancel stop this store, so a stopped instantiation or call is one of them.
  auto failed = [&](const cm::Failure& f) {
    if (f.kind != wasm::ErrorKind::kInterrupted) return execution(f.text);
    if (runtime::run_cancelled()) return execution(runtime::kNodeCancelled);
    return execution("node stopped after running longer than " + std::to_string(ceiling.count()) + " ms");
  };

  auto world = pre->instantiate(*store, linker);
  if (!world) return err(failed(world.error()));
  auto out = world->run(input);
  if (!out) return err(failed(out.error()));
  return std::move(*out);
}

}  // namespace

std::chrono::milliseconds node_run_ceiling() {
  const char* text = std::getenv("PEXA_NODE_RUN_TIMEOUT_MS");
  if (!text || !*text) return kNodeRunCeiling;
  uint64_t ms = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || p != end || ms == 0) return kNodeRunCeiling;
  // Beyond a year the deadline would overflow the clock; a year is as good as never.
  constexpr uint64_t kYear = 365ull * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::min(ms, kYear));
}

Result<std::string, NodeError> run_node(const VerifiedNode& node, const std::string& input) {
  auto component = component_of(node);
  if (!component) return err(std::move(component).error());
  return run_component(*component, input);
}

Result<std::string> TarnelRunner::run(const fs::path& code_path, const std::string& input) {
  std::error_code ec;
  fs::path dir = code_path;
  if (!fs::is_directory(code_path, ec)) {
    if (code_path.has_parent_path()) dir = code_path.parent_path();
  }
  const fs::path container_path = dir / kContainerFile;
  // Read into memory of this run, not mapped: the lookup below must be of the very bytes that are
  // verified, which a file changing under a mapping would not guarantee. (Small files read faster so
  // too: a mapping costs page faults and a TLB flush when it goes.)
  auto container = files::read_regular(container_path, kMaxContainerBytes);
  if (!container) {
    (void)fs::status(container_path, ec);  // follows links, as reading does
    if (ec) {
      return err("node " + files::display(dir) + ": нет подписанного контейнера " +
                 files::display(container_path) + " — ДЕСК исполняет только ноды Тарнела (RFC-DESK-003)");
    }
    return err("read container: " + container.error());
  }
  auto ran = [](Result<std::string, NodeError> out) -> Result<std::string> {
    if (!out) return err("tarnel run: " + out.error().message());
    return std::move(*out);
  };
  // Bytes that passed verification before, whose component is compiled, are not verified again.
  const VerifiedLookup known = find_verified(*container);
  if (known.component_key) {
    if (auto component = get_component(*known.component_key)) {
      std::string().swap(*container);
      spdlog::info("tarnel cache: hit component {}", known.component_key->substr(0, 8));
      return ran(run_component(component, input));
    }
  }
  auto node = verify_container(*container);
  if (node) remember_verified(*container, known, verified_key(*node));
  std::string().swap(*container);  // the container is not needed while the node runs
  if (!node) return err("tarnel verify: " + node.error().message());
  return ran(run_node(*node, input));
}

}  // namespace pexa::node_runtime
