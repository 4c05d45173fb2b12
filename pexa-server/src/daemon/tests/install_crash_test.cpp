// An install killed with SIGKILL between any two of its steps (a real `pexa-server install-file`
// process, paused at the step by the development builds' seam) loses none of the user's canvases, and
// the next start of the daemon finishes or undoes it and leaves no staging folder behind.
#include <gtest/gtest.h>
#include <signal.h>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"
#include "packages/install_record.hpp"
#include "packages/installer.hpp"
#include "packages/tests/package_fixture.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;

constexpr int kUserCanvases = 20;

class InstallKilled : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!packages::testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
    write_file(box_.data / "config.json", "{\"port\":0}");
  }

  // A signed package p of `version`: one canvas with one node, and a document.
  fs::path qac(const std::string& version) {
    const fs::path dir = box_.root / "src" / version;
    write_file(dir / "qac.json", json::compact(Json{{"id", "p"}, {"title", "P"}, {"version", version}}));
    write_file(dir / "canvases/main/manifest.json",
               R"({"format":"quorvane-canvas/1","id":"main","title":"Main","graph":{"nodes":[{"id":"n_x","path":"nodes/n_x"}]}})");
    write_file(dir / "canvases/main/nodes/n_x/node.json",
               R"({"id":"n_x","code":"node.container.v1","config":{"api_key":"","security_level":"readonly"}})");
    write_file(dir / "canvases/main/nodes/n_x/node.container.v1",
               packages::testing::signed_container("component " + version, "n_x"));
    write_file(dir / "docs/AGENT.md", "# p " + version + "\n");
    packages::testing::sign_package(dir);
    const fs::path file = box_.root / "qac" / ("p-" + version + ".qac");
    write_file(file, packages::testing::zip_folder(dir));
    return file;
  }

  Sandbox box_;
};

TEST_P(InstallKilled, TheNextStartLosesNoCanvasAndCleansUp) {
  const std::string step = GetParam();
  packages::InstallContext ctx;
  ctx.data_dir = box_.data;
  ctx.author_key = packages::testing::author_key().public_key();
  ctx.agent_templates = packages::testing::built_templates();
  ASSERT_TRUE(packages::install_qac(ctx, box_.desk, qac("1.0"), false, false));
  // The user's own canvases and a key entered into the shipped node.
  const fs::path package = box_.desk / "p";
  for (int i = 0; i < kUserCanvases; ++i)
    write_file(package / "canvases" / ("mine-" + std::to_string(i)) / "manifest.json",
               R"({"format":"quorvane-canvas/1","id":"mine","title":"Mine )" + std::to_string(i) + "\"}");
  const fs::path decl = package / "canvases/main/nodes/n_x/node.json";
  write_file(decl, R"({"id":"n_x","code":"node.container.v1","config":{"api_key":"sk-user","security_level":"readonly"}})");

  auto env = box_.env();
  env["PEXA_TEST_PAUSE_AT"] = "install:" + step;
  DaemonProcess installing(env, {"install-file", qac("2.0").string()});
  const std::string said = installing.wait_err("[pause] install:" + step);
  ASSERT_NE(said.find("[pause] install:" + step), std::string::npos) << said;
  ASSERT_EQ(::kill(installing.pid(), SIGKILL), 0);
  EXPECT_EQ(installing.wait_exit().signal, SIGKILL);

  // The next start of the daemon.
  DaemonProcess daemon(box_.env());
  auto port = daemon.wait_listening();
  ASSERT_TRUE(port);
  EXPECT_FALSE(fs::exists(box_.desk / packages::kStagingFolder));
  const bool replaced = step != "verified" && step != "journal" && step != "aside";
  EXPECT_EQ(slurp(package / "docs/AGENT.md"), replaced ? "# p 2.0\n" : "# p 1.0\n");
  for (int i = 0; i < kUserCanvases; ++i)
    EXPECT_EQ(slurp(package / "canvases" / ("mine-" + std::to_string(i)) / "manifest.json"),
              R"({"format":"quorvane-canvas/1","id":"mine","title":"Mine )" + std::to_string(i) + "\"}")
        << i;
  auto config = json::parse(slurp(decl));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["config"]["api_key"], "sk-user");
  // The replaced version, and nothing of the user's, is in the trash.
  std::vector<fs::path> trashed;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box_.data / ".trash", ec)) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), replaced ? 1u : 0u);
  if (replaced) {
    EXPECT_EQ(slurp(trashed[0] / "docs/AGENT.md"), "# p 1.0\n");
    EXPECT_FALSE(fs::exists(trashed[0] / "canvases" / "mine-0"));
  }
  auto listed = request(*port, "GET", "/api/ui/qacs");
  EXPECT_NE(listed.body().find(replaced ? "\"2.0\"" : "\"1.0\""), std::string::npos) << listed.body();
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallKilled,
                         ::testing::Values("verified", "journal", "aside", "placed", "migrating", "migrated",
                                           "trashed"));

}  // namespace
}  // namespace pexa::daemon
