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

  // Installs 1.0, adds the user's canvases and a key entered into the shipped node, then kills an
  // `install-file` of 2.0 at `step`.
  void install_and_kill_at(const std::string& step) {
    packages::InstallContext ctx;
    ctx.data_dir = box_.data;
    ctx.author_key = packages::testing::author_key().public_key();
    ctx.agent_templates = packages::testing::built_templates();
    ASSERT_TRUE(packages::install_qac(ctx, box_.desk, qac("1.0"), false, false));
    for (int i = 0; i < kUserCanvases; ++i)
      write_file(package() / "canvases" / ("mine-" + std::to_string(i)) / "manifest.json", user_canvas(i));
    write_file(decl(), R"({"id":"n_x","code":"node.container.v1","config":{"api_key":"sk-user","security_level":"readonly"}})");

    auto env = box_.env();
    env["PEXA_TEST_PAUSE_AT"] = "install:" + step;
    DaemonProcess installing(env, {"install-file", qac("2.0").string()});
    const std::string said = installing.wait_err("[pause] install:" + step);
    ASSERT_NE(said.find("[pause] install:" + step), std::string::npos) << said;
    ASSERT_EQ(::kill(installing.pid(), SIGKILL), 0);
    EXPECT_EQ(installing.wait_exit().signal, SIGKILL);
  }

  // Whether an install killed at `step` had its new version in place.
  static bool replaced_at(const std::string& step) { return step != "verified" && step != "journal" && step != "aside"; }

  // After a start that ran to its end: the version in place, every canvas and the key of the user's,
  // the replaced version (and nothing of the user's) in the trash, no staging folder.
  void expect_recovered(std::uint16_t port, bool replaced) {
    EXPECT_FALSE(fs::exists(box_.desk / packages::kStagingFolder));
    EXPECT_EQ(slurp(package() / "docs/AGENT.md"), replaced ? "# p 2.0\n" : "# p 1.0\n");
    for (int i = 0; i < kUserCanvases; ++i)
      EXPECT_EQ(slurp(package() / "canvases" / ("mine-" + std::to_string(i)) / "manifest.json"), user_canvas(i)) << i;
    auto config = json::parse(slurp(decl()));
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["config"]["api_key"], "sk-user");
    std::vector<fs::path> trashed;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box_.data / ".trash", ec)) trashed.push_back(e.path());
    ASSERT_EQ(trashed.size(), replaced ? 1u : 0u);
    if (replaced) {
      EXPECT_EQ(slurp(trashed[0] / "docs/AGENT.md"), "# p 1.0\n");
      EXPECT_FALSE(fs::exists(trashed[0] / "canvases" / "mine-0"));
    }
    auto listed = request(port, "GET", "/api/ui/qacs");
    EXPECT_NE(listed.body().find(replaced ? "\"2.0\"" : "\"1.0\""), std::string::npos) << listed.body();
  }

  fs::path package() const { return box_.desk / "p"; }
  fs::path decl() const { return package() / "canvases/main/nodes/n_x/node.json"; }
  static std::string user_canvas(int i) {
    return R"({"format":"quorvane-canvas/1","id":"mine","title":"Mine )" + std::to_string(i) + "\"}";
  }

  Sandbox box_;
};

TEST_P(InstallKilled, TheNextStartLosesNoCanvasAndCleansUp) {
  const std::string step = GetParam();
  install_and_kill_at(step);
  // The next start of the daemon.
  DaemonProcess daemon(box_.env());
  auto port = daemon.wait_listening();
  ASSERT_TRUE(port);
  expect_recovered(*port, replaced_at(step));
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallKilled,
                         ::testing::Values("verified", "journal", "aside", "placed", "migrating", "migrated",
                                           "trashed"));

// The start that puts a killed install right is itself killed between two of its steps: the start after
// it still finishes or undoes the install as if nothing had stopped the first. "<install step>/<recovery
// step>".
class RecoveryKilled : public InstallKilled {};

TEST_P(RecoveryKilled, TheStartAfterLosesNoCanvasAndCleansUp) {
  const std::string param = GetParam(), install_step = param.substr(0, param.find('/')),
                    recovery_step = "recover:" + param.substr(param.find('/') + 1);
  install_and_kill_at(install_step);
  auto env = box_.env();
  env["PEXA_TEST_PAUSE_AT"] = recovery_step;
  DaemonProcess recovering(env);
  const std::string said = recovering.wait_err("[pause] " + recovery_step);
  ASSERT_NE(said.find("[pause] " + recovery_step), std::string::npos) << said;
  ASSERT_EQ(::kill(recovering.pid(), SIGKILL), 0);
  EXPECT_EQ(recovering.wait_exit().signal, SIGKILL);

  DaemonProcess daemon(box_.env());
  auto port = daemon.wait_listening();
  ASSERT_TRUE(port);
  expect_recovered(*port, replaced_at(install_step));
}

INSTANTIATE_TEST_SUITE_P(Steps, RecoveryKilled,
                         ::testing::Values("aside/undone", "aside/cleared", "placed/migrated", "placed/retired",
                                           "placed/cleared", "migrating/migrated", "trashed/cleared"));

}  // namespace
}  // namespace pexa::daemon
