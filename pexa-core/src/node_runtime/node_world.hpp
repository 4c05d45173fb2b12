// The contract between a node component and the host: WIT package `quorvane:node`, world `node-world`.
// `ExecResult`, the record `exec-result`, is declared with proc-host.
// Exports `quorvane:node/node` with `run`; imports `quorvane:node/fs-host`, `quorvane:node/http-host` and
// `quorvane:node/proc-host` (and WASI 0.2, registered elsewhere). The WIT text is wit/node.wit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "component/linker.hpp"
#include "node_runtime/proc_host.hpp"
#include "wasm/component/instance.hpp"
#include "wasm/engine.hpp"

namespace pexa::node_runtime {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Host operation sets, one per imported interface. Failures are the error case as text; `exists` reads
// every failure as false. An exception escaping an operation traps the guest call, nothing more.
class FsHost {
 public:
  virtual ~FsHost() = default;
  virtual Result<std::string> read(std::string path) = 0;
  virtual Result<std::string> write(std::string path, std::string content) = 0;
  virtual Result<std::vector<std::string>> list_dir(std::string path) = 0;
  virtual bool exists(std::string path) = 0;
};

class HttpHost {
 public:
  virtual ~HttpHost() = default;
  // Ok: (HTTP status, response body).
  virtual Result<std::pair<uint32_t, std::string>> request(std::string method, std::string url,
                                                           Headers headers,
                                                           std::optional<std::string> body) = 0;
};

class ProcHost {
 public:
  virtual ~ProcHost() = default;
  virtual Result<ExecResult> exec_run(std::vector<std::string> argv, std::string cwd, uint32_t timeout_ms,
                                      uint32_t stdout_limit, uint32_t stderr_limit) = 0;
};

// What a node run's context implements: all three sets.
class NodeHost : public FsHost, public HttpHost, public ProcHost {};

inline constexpr const char* kNodeInterface = "quorvane:node/node";
inline constexpr const char* kFsHostInterface = "quorvane:node/fs-host";
inline constexpr const char* kHttpHostInterface = "quorvane:node/http-host";
inline constexpr const char* kProcHostInterface = "quorvane:node/proc-host";

// Component-model types of the world, for the linker and for tests.
const wasm::component::ValTypePtr& exec_result_type();
const wasm::component::FuncTypePtr& run_type();

// Canonical value of an `ExecResult` and back.
wasm::component::Value to_value(const ExecResult& r);
Result<ExecResult> exec_result_from(const wasm::component::Value& v);

class NodeWorld {
 public:
  // Registers the three imported interfaces, in the order http-host, fs-host, proc-host. `get` gives the
  // implementation for the current call. The first linker error is returned and nothing more registered.
  static Status add_to_linker(wasm::component::Linker& linker, std::function<NodeHost&()> get);

  // Calls the component's `run`; the failure says whether the guest trapped, a host function failed or
  // the call was stopped.
  wasm::component::Outcome<std::string> run(const std::string& input);

 private:
  friend class NodeWorldPre;
  std::unique_ptr<wasm::component::ComponentInstance> instance_;
  wasm::component::ComponentFuncRef run_;
};

// A compiled component known to export `quorvane:node/node` with `run`.
class NodeWorldPre {
 public:
  // Resolves the export by name (types are checked at instantiation).
  static Result<NodeWorldPre> create(wasm::component::CompiledComponentRef component);

  // Instantiates in `store` (which must outlive the result) and loads the typed `run` (a `run` missing or
  // of another type is a link failure).
  wasm::component::Outcome<NodeWorld> instantiate(wasm::Store& store, wasm::component::Linker& linker) const;

 private:
  wasm::component::CompiledComponentRef component_;
};

}  // namespace pexa::node_runtime
