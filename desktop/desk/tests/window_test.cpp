// The real window under Xvfb: the launcher page loads through the custom scheme, calls commands over
// the bridge, the daemon is started for it, an outside address opens in the (recorded) system browser
// instead of the window, and a picture of the window is kept in build/desktop-artifacts/.
#include <sys/stat.h>

#include "desk_fixture.hpp"

namespace pexa::desk::testing {
namespace {

using namespace std::chrono_literals;

// A private X server; its display, or nothing when it cannot start.
struct Xvfb {
  process::Child child;
  std::string display;
  Xvfb() {
    process::Options o;
    o.program = "Xvfb";
    o.args = {"-displayfd", "1", "-screen", "0", "1024x1000x24", "-nolisten", "tcp", "-nolisten", "unix"};
    o.out = process::Stream::pipe();
    o.contain = true;
    auto c = process::spawn(o);
    if (!c) return;
    child = std::move(*c);
    if (auto line = pexa::testing::first_line(child.stdout_fd(), 60s)) display = ":" + *line;
  }
};

bool have_xvfb() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / "Xvfb")) return true;
  return false;
}

TEST(Window, LoadsTheLauncherCallsTheBridgeAndNeverLeavesItsOrigin) {
  if (!have_xvfb()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs xvfb)";
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";

  TempDir t("pexa-desk-window");
  const fs::path home = t.mkdir("home"), d = t.mkdir("d"), config = t.mkdir("config"), run = t.mkdir("run");
  ::chmod(run.c_str(), 0700);
  const fs::path artifacts = fs::path(PEXA_BINARY_DIR) / "desktop-artifacts";
  fs::remove_all(artifacts);
  fs::create_directories(artifacts);
  // The system browser: a desktop entry that writes down every address it is given.
  const fs::path opened = t.path() / "opened.txt";
  t.write("browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  ::chmod((t.path() / "browser.sh").c_str(), 0755);
  t.write("d/applications/pexa-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (t.path() / "browser.sh").string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  t.write("config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=pexa-test-browser.desktop\n"
          "x-scheme-handler/https=pexa-test-browser.desktop\n");
  const std::uint16_t port = free_port();
  t.write("d/quorvane-pexa/config.json", R"({"port":)" + std::to_string(port) + "}");

  process::Options o;
  o.program = build_bin() / "quorvane-desk";
  o.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + d.string(),
      "XDG_CONFIG_HOME=" + config.string(),
      "XDG_RUNTIME_DIR=" + run.string(),
      "QUORVANE_DESK_HOME=" + (t.path() / "catalog").string(),
      "DISPLAY=" + x.display,
      "NO_AT_BRIDGE=1",
      "GIO_USE_VFS=local",
      "PEXA_DESK_SMOKE_DIR=" + artifacts.string(),
      "PEXA_DESK_SMOKE_SCRIPT=" + std::string(PEXA_SOURCE_DIR) + "/desktop/desk/tests/smoke/bridge_smoke.js",
  };
  o.contain = true;  // the daemon it starts ends with the test
  process::RunOptions ro;
  ro.deadline = process::Clock::now() + 180s;
  auto r = process::run(o, ro);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code(), 0) << r->err;

  auto bridge = json::parse(pexa::testing::slurp(artifacts / "bridge.json"));
  ASSERT_TRUE(bridge) << pexa::testing::slurp(artifacts / "bridge.json");
  const Json& b = *bridge;
  EXPECT_EQ(b["bridge"], "object");
  EXPECT_EQ(b["frozen"], true);
  EXPECT_EQ(b["origin"], "quorvane://localhost");
  EXPECT_EQ(b["get_current_port"], Json({{"ok", port}}));
  EXPECT_EQ(b["server_base_url"], Json({{"ok", "http://127.0.0.1:" + std::to_string(port)}}));
  EXPECT_EQ(b["system_status"]["ok"]["daemon_running"], true);
  EXPECT_EQ(b["system_status"]["ok"]["port"], port);
  EXPECT_EQ(b["open_web_ui"], Json({{"ok", nullptr}}));
  EXPECT_EQ(b["unknown"], Json({{"error", "command listCanvases not found"}}));
  EXPECT_EQ(
      b["bad_port"]["error"],
      "invalid args `port` for command `set_port_and_restart`: invalid value: integer `70000`, expected an "
      "integer from 0 to 65535");
  // A sandboxed frame inside the window reaches the handler but is answered nothing.
  ASSERT_TRUE(b["framed"].contains("asked")) << b["framed"];
  EXPECT_EQ(b["framed"]["bridge"], "undefined");
  for (const Json& asked : b["framed"]["asked"])
    EXPECT_EQ(asked, Json({{"error", "the desktop bridge answers only its own pages"}})) << asked;
  const std::string text = b["text"];
  EXPECT_NE(text.find("запущен (порт " + std::to_string(port) + ")"), std::string::npos) << text;
  EXPECT_NE(text.find("pexa 0.2.12"), std::string::npos) << text;

  auto navigation = json::parse(pexa::testing::slurp(artifacts / "navigation.json"));
  ASSERT_TRUE(navigation);
  EXPECT_EQ((*navigation)["page"], "quorvane://localhost/index.html");
  // Neither an outside page nor the daemon's own web interface (a page served over the network, which
  // would otherwise reach the bridge) ever loads in the window.
  EXPECT_EQ((*navigation)["refused"],
            Json({"https://example.invalid/away", "http://127.0.0.1:" + std::to_string(port) + "/"}));
  // The opener ran for the web interface and for the outside address. The recording browser shares the
  // program's output, so the run above ended only after it had written.
  const std::string urls = pexa::testing::slurp(opened);
  EXPECT_NE(urls.find("http://localhost:" + std::to_string(port) + "?open=agents\n"), std::string::npos)
      << urls;
  EXPECT_NE(urls.find("https://example.invalid/away\n"), std::string::npos) << urls;
  EXPECT_EQ(urls.find("http://127.0.0.1:"), std::string::npos) << "only https addresses open: " << urls;
  EXPECT_GT(fs::file_size(artifacts / "window.png"), 20000u);
  EXPECT_TRUE(fs::exists(artifacts / "icon.png"));
}

}  // namespace
}  // namespace pexa::desk::testing
