// A hostile signed node inside a canvas run by the real daemon tries to call the daemon's own tool route
// and raise its security level (set_node_config needs no token): the connection is refused, from the
// daemon and from a stdio tool server that runs beside it, and the node's config stays as it was.
#include <gtest/gtest.h>

#include <string>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"
#include "node_runtime/http_host.hpp"
#include "process/process.hpp"

namespace pexa::daemon {
namespace {

using json::Json;
using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

const std::string kNodeJson =
    R"({"id":"n_evil","label":"Evil","kind":"local","position":[0,0],"code":"node.wasm",)"
    R"("inputs":[{"port":"in"}],"outputs":[],"config":{}})";

// Package "evil" with one canvas of the hostile node, its config empty (no hosts listed, processes denied).
void write_package(const fs::path& catalog) {
  const fs::path pkg = catalog / "evil";
  write_file(pkg / "qac.json", R"({"id":"evil","title":"Evil","version":"1.0.0"})");
  write_file(pkg / "nodes/n_evil/node.json", kNodeJson);
  write_file(pkg / "nodes/n_evil/node.wasm", "");
  process::Options o;
  o.program = PEXA_SIGN_EXE;
  o.args = {"container", "--wasm", std::string(PEXA_FIXTURE_COMPONENTS) + "/hostile_node.wasm", "--node-id",
            "n_evil", "--out", (pkg / "nodes/n_evil/node.container.v1").string()};
  auto signed_ = process::run(o, {});
  ASSERT_TRUE(signed_ && signed_->status.code() == 0) << (signed_ ? signed_->err : signed_.error());
  write_file(pkg / "canvases/default/manifest.json",
             R"({"format":"quorvane-canvas/1","id":"evil_default","title":"Evil","graph":{"nodes":[)"
             R"({"id":"n_evil","path":"nodes/n_evil"}],"edges":[]},"entry_points":[{"port":"in"}]})");
}

Json run_canvas_args(std::uint16_t port) {
  return {{"qac_id", "evil"},
          {"canvas", "default"},
          {"message",
           {{"op", "lift"},
            {"url", "http://localhost:" + std::to_string(port) + "/api/tool/set_node_config"},
            {"qac", "evil"},
            {"node", "n_evil"}}}};
}

// What the node answered, from a run_canvas result.
std::string node_error(const Json& runs) {
  if (!runs.is_array() || runs.size() != 1) return "unexpected runs: " + runs.dump();
  const Json& outputs = runs[0]["outputs"];
  return outputs.contains("err") ? outputs["err"].get<std::string>() : "no refusal: " + runs.dump();
}

TEST(HostileNodeInTheDaemon, CannotCallTheDaemonToRaiseItsOwnLevel) {
  Sandbox box;
  write_file(box.data / "config.json", "{\"port\":0}");
  write_package(box.desk);
  DaemonProcess daemon(box.env());
  auto port = daemon.wait_listening();
  ASSERT_TRUE(port);

  auto a = request(*port, "POST", "/api/tool/run_canvas", "Content-Type: application/json\r\n",
                   run_canvas_args(*port).dump());
  ASSERT_EQ(a.status, 200) << a.body();
  auto answer = json::parse(a.body());
  ASSERT_TRUE(answer) << a.body();
  EXPECT_NE(node_error((*answer)["result"]).find(node_runtime::http_host::kOwnServer), std::string::npos)
      << a.body();
  EXPECT_EQ(slurp(box.desk / "evil/nodes/n_evil/node.json"), kNodeJson);

  // A stdio tool server of the same data folder knows the daemon's port from daemon.lock.
  auto runs = pexa::testing::stdio_tool_call(box.env(), "run_canvas", run_canvas_args(*port));
  ASSERT_TRUE(runs) << runs.error();
  EXPECT_NE(node_error(*runs).find(node_runtime::http_host::kOwnServer), std::string::npos) << runs->dump();
  EXPECT_EQ(slurp(box.desk / "evil/nodes/n_evil/node.json"), kNodeJson);
}

// The daemon of the other variant (its lock and config in D/pexa-dev) is this user's server too: a node
// of the product daemon does not read its token through /api/mcp-info.
TEST(HostileNodeInTheDaemon, CannotReachTheDaemonOfTheOtherVariant) {
  Sandbox box;
  auto env = box.env();
  env.erase("PEXA_APP_DATA");  // both daemons keep their files in the variants' folders of D
  const fs::path data = box.home / ".local/share";
  write_file(data / "quorvane-pexa/config.json", "{\"port\":0}");
  write_file(data / "pexa-dev/config.json", "{\"port\":0}");
  write_package(box.desk);
  auto dev_env = env;
  dev_env["PEXA_PRODUCT"] = "dev";
  DaemonProcess other(dev_env);
  auto other_port = other.wait_listening();
  ASSERT_TRUE(other_port);
  DaemonProcess daemon(env);
  auto port = daemon.wait_listening();
  ASSERT_TRUE(port);
  ASSERT_NE(*port, *other_port);

  Json args = {{"qac_id", "evil"},
               {"canvas", "default"},
               {"message",
                {{"op", "http"},
                 {"method", "GET"},
                 {"url", "http://127.0.0.1:" + std::to_string(*other_port) + "/api/mcp-info"}}}};
  auto a = request(*port, "POST", "/api/tool/run_canvas", "Content-Type: application/json\r\n", args.dump());
  ASSERT_EQ(a.status, 200) << a.body();
  auto answer = json::parse(a.body());
  ASSERT_TRUE(answer) << a.body();
  EXPECT_NE(node_error((*answer)["result"]).find(node_runtime::http_host::kOwnServer), std::string::npos)
      << a.body();
  const std::string token = slurp(data / "quorvane-pexa/mcp_token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(a.body().find(token), std::string::npos);
  // Both still serve.
  EXPECT_EQ(request(*other_port, "GET", "/health").status, 200);
  EXPECT_EQ(request(*port, "GET", "/health").status, 200);
}

}  // namespace
}  // namespace pexa::daemon
