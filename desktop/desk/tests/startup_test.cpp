// The program's start: the single-instance check, the migration of the shell's folder, tool mode, and
// a start without a display, on the real program.
#include "desk/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/file_modes.hpp"
#include "desk_fixture.hpp"

namespace pexa::desk::testing {
namespace {

using namespace std::chrono_literals;

TEST(Variant, OnlyTheExactWordDevSwitchesTitlePatternAndFolders) {
  struct Case {
    std::optional<std::string> product;
    bool dev;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"dev", true}, {"Dev", false},  {"DEV", false},
      {"dev ", false},       {"", false},   {"prod", false}, {"\xff", false},
  };
  for (const Case& c : cases) {
    DeskSandbox box;
    if (c.product) box.env.set("PEXA_PRODUCT", *c.product);
    const Variant v = Variant::from_env();
    const Locations where = Locations::from_env(v);
    SCOPED_TRACE(c.product.value_or("(unset)"));
    EXPECT_EQ(v.dev, c.dev);
    EXPECT_EQ(v.window_title(), c.dev ? "Quorvane PEXA DEV" : "Quorvane PEXA");
    EXPECT_EQ(v.instance_pattern(),
              c.dev ? "quorvane-pexa-dev/quorvane-desk" : "quorvane-pexa/quorvane-desk");
    EXPECT_EQ(where.data_root, box.d / (c.dev ? "pexa-dev" : "quorvane-pexa"));
    EXPECT_EQ(where.desk_catalog,
              box.d / (c.dev ? "com.quorvane.pexa.dev" : "com.quorvane.pexa") / "canvases");
  }
  // PEXA_APP_DATA moves the daemon's folder, never the desktop's.
  DeskSandbox box;
  box.env.set("PEXA_APP_DATA", (box.tmp.path() / "elsewhere").string());
  EXPECT_EQ(Locations::from_env(Variant::from_env()).data_root, box.d / "quorvane-pexa");
  // Without HOME and XDG_DATA_HOME the current folder stands for the per-user folder.
  box.env.unset("HOME");
  box.env.unset("XDG_DATA_HOME");
  const Locations here = Locations::from_env(Variant::from_env());
  EXPECT_EQ(here.data_root, fs::path("./quorvane-pexa"));
  EXPECT_EQ(here.app_id_dir, fs::path("./com.quorvane.pexa"));
  EXPECT_EQ(here.desk_catalog, fs::path("./com.quorvane.pexa/canvases"));
}

TEST(SingleInstance, PgrepOutputIsReadLineByLine) {
  struct Case {
    std::string output;
    std::vector<pid_t> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"100\n", {}},  // only this process
      {"100\n200\n", {200}},
      {"  +1234  \r\n", {1234}},
      {"1234a\n\n  \nabc\n77", {77}},
      {"-5\n2147483648\n2147483647\n", {-5, 2147483647}},
      {"++5\n+-5\n\xff\n9\n", {9}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed_pids(c.output, 100), c.want) << c.output;
}

// A running process whose command line is <dir>/quorvane-desk [args]: a stand-in for another instance
// (a `sleep` under the program's name).
struct NamedProcess {
  process::Child child;
  NamedProcess(const fs::path& dir, std::vector<std::string> args) {
    fs::create_directories(dir);
    fs::create_symlink("/bin/sleep", dir / "quorvane-desk");
    process::Options o;
    o.program = dir / "quorvane-desk";
    o.args = std::move(args);
    o.contain = true;
    auto c = process::spawn(o);
    EXPECT_TRUE(c);
    if (c) child = std::move(*c);
  }
};

TEST(SingleInstance, OnlyAnotherWindowCounts) {
  TempDir t("pexa-desk-instance");
  // A pattern of this test's own folder ("." stands for a, b or c), so that other tests' processes
  // never match it.
  const std::string pattern = t.path().string() + "/./solo/quorvane-desk";
  EXPECT_FALSE(another_instance(pattern, ::getpid()));

  NamedProcess tool(t.path() / "a/solo", {"mcp", "120"});
  NamedProcess window(t.path() / "b/solo", {"120"});
  // A shell whose command line merely names the program.
  process::Options sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", "sleep 120; : " + (t.path() / "c/solo/quorvane-desk").string()};
  sh.contain = true;
  auto shell = process::spawn(sh);
  ASSERT_TRUE(shell);
  EXPECT_TRUE(desktop_window_process(window.child.pid()));
  EXPECT_FALSE(desktop_window_process(tool.child.pid()));
  EXPECT_FALSE(desktop_window_process(shell->pid()));
  EXPECT_TRUE(another_instance(pattern, ::getpid()));
  // The process itself is passed over.
  EXPECT_FALSE(another_instance(pattern, window.child.pid()));
  window.child.kill();
  EXPECT_FALSE(another_instance(pattern, ::getpid()));
}

TEST(Migration, CopiesOnlyMissingEntriesAndSkipsTheShellsOwnFiles) {
  TempDir t("pexa-desk-migrate");
  const fs::path src = t.path() / "com.quorvane.pexa", dst = t.path() / "quorvane-pexa";
  t.write("com.quorvane.pexa/daemon.lock", "{}");
  t.write("com.quorvane.pexa/ui-dist/index.html", "x");
  t.write("com.quorvane.pexa/bin/tool", "x");
  t.write("com.quorvane.pexa/.hidden", "x");
  t.write("com.quorvane.pexa/canvases/p/qac.json", R"({"id":"p"})");
  t.write("com.quorvane.pexa/canvases/p/nodes/n/node.json", "{}");
  t.write("com.quorvane.pexa/wasm-cache/entry", "bytes");
  t.write("quorvane-pexa/wasm-cache/mine", "kept");
  std::vector<std::string> lines;
  auto report = [&](const std::string& l) { lines.push_back(l); };
  migrate(src, dst, report);
  EXPECT_EQ(lines, std::vector<std::string>{"migrated " + (src / "canvases").string() + " -> " +
                                            (dst / "canvases").string() + "\n"});
  auto copied = pexa::testing::tree(dst);
  EXPECT_EQ(copied, (std::map<std::string, std::string>{{"canvases", "/"},
                                                        {"canvases/p", "/"},
                                                        {"canvases/p/nodes", "/"},
                                                        {"canvases/p/nodes/n", "/"},
                                                        {"canvases/p/nodes/n/node.json", "{}"},
                                                        {"canvases/p/qac.json", R"({"id":"p"})"},
                                                        {"wasm-cache", "/"},
                                                        {"wasm-cache/mine", "kept"}}));
  // A second start copies nothing more; the source stays as it was.
  lines.clear();
  migrate(src, dst, report);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::exists(src / "canvases/p/qac.json"));
}

// A copied folder keeps its mode, as its files keep theirs: the user's own folders stay theirs alone.
TEST(Migration, FoldersAndFilesKeepTheirModesInTheCopy) {
  pexa::testing::ScopedUmask mask(022);
  TempDir t("pexa-desk-migrate");
  const fs::path src = t.path() / "src", dst = t.path() / "dst";
  t.write("src/chats/p/main/s1-1-1.json", "{}");
  t.write("src/canvases/p/qac.json", "{}");
  const std::pair<const char*, mode_t> modes[] = {
      {"chats", 0700},
      {"chats/p", 0700},
      {"chats/p/main", 0700},
      {"chats/p/main/s1-1-1.json", 0600},
      {"canvases", 0755},
      {"canvases/p", 0750},
      {"canvases/p/qac.json", 0644},
  };
  for (const auto& [rel, mode] : modes) ASSERT_EQ(::chmod((src / rel).c_str(), mode), 0) << rel;
  migrate(src, dst, [](const std::string&) {});
  for (const auto& [rel, mode] : modes)
    EXPECT_EQ(pexa::testing::mode_of(dst / rel), static_cast<int>(mode)) << rel;
  EXPECT_EQ(pexa::testing::mode_of(dst), 0700) << "the data folder, made for the user's files";
}

TEST(Migration, APartlyCopiedEntryIsNotReportedNorTriedAgain) {
  TempDir t("pexa-desk-migrate");
  const fs::path src = t.path() / "src", dst = t.path() / "dst";
  t.write("src/canvases/a.txt", "a");
  t.write("src/canvases/z.txt", "z");
  fs::create_symlink(t.path() / "nowhere", src / "canvases/broken");
  fs::create_symlink("..", src / "canvases/loop");  // a link back into the folder being copied
  t.write("src/plain.txt", "p");
  std::vector<std::string> lines;
  migrate(src, dst, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("plain.txt"), std::string::npos);
  EXPECT_EQ(pexa::testing::slurp(dst / "canvases/a.txt"), "a");
  EXPECT_EQ(pexa::testing::slurp(dst / "canvases/z.txt"), "z");
  lines.clear();
  migrate(src, dst, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty());
}

TEST(Migration, ASourceThatIsAFileOrMissingEndsQuietly) {
  TempDir t("pexa-desk-migrate");
  std::vector<std::string> lines;
  auto report = [&](const std::string& l) { lines.push_back(l); };
  migrate(t.path() / "missing", t.path() / "dst1", report);
  EXPECT_FALSE(fs::exists(t.path() / "dst1"));
  t.write("file", "x");
  migrate(t.path() / "file", t.path() / "dst2", report);
  EXPECT_TRUE(lines.empty());
}

// The real program with a private environment.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input = "") {
  process::Options o;
  o.program = program;
  o.args = args;
  o.env.emplace();
  for (const auto& [k, v] : env) o.env->push_back(k + "=" + v);
  o.contain = true;
  process::RunOptions ro;
  ro.input = input;
  ro.deadline = process::Clock::now() + 60s;
  auto r = process::run(o, ro);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  return {r->status.code(), r->out, r->err};
}

std::map<std::string, std::string> program_env(const TempDir& t) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", (t.path() / "home").string()},
          {"XDG_DATA_HOME", (t.path() / "d").string()},
          {"QUORVANE_DESK_HOME", (t.path() / "catalog").string()}};
}

TEST(Program, WithoutADisplayItSaysSoInOneLineAfterTheMigration) {
  TempDir t("pexa-desk-program");
  t.write("d/com.quorvane.pexa/canvases/p/qac.json", "{}");
  auto r = run_program(build_bin() / "quorvane-desk", {"--anything"}, program_env(t));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string migrated = "migrated " + (t.path() / "d/com.quorvane.pexa/canvases").string() + " -> " +
                               (t.path() / "d/quorvane-pexa/canvases").string() + "\n";
  EXPECT_EQ(r.err, migrated +
                       "error while running quorvane-pexa: no display: the window needs a graphical session "
                       "(set DISPLAY or WAYLAND_DISPLAY); `quorvane-desk mcp` serves agents without one\n");
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";

// Only this test starts processes under the development variant's pattern: the tests run in parallel.
TEST(Program, AnotherWindowOfTheVariantEndsTheStartButNotToolMode) {
  TempDir t("pexa-desk-program");
  t.write("d/com.quorvane.pexa.dev/canvases/p/qac.json", "{}");
  // Started through the installed layout's path of the development variant.
  fs::create_directories(t.path() / "me/quorvane-pexa-dev");
  fs::create_symlink(build_bin() / "quorvane-desk", t.path() / "me/quorvane-pexa-dev/quorvane-desk");
  auto env = program_env(t);
  env["PEXA_PRODUCT"] = "dev";
  {
    // "MCP" and "mcpx" are not tool mode.
    auto alone = run_program(t.path() / "me/quorvane-pexa-dev/quorvane-desk", {"mcpx"}, env);
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("no display"), std::string::npos) << alone.err;
    EXPECT_NE(alone.err.find("migrated"), std::string::npos) << alone.err;
  }
  fs::remove_all(t.path() / "d/pexa-dev");
  NamedProcess other(t.path() / "x/quorvane-pexa-dev", {"120"});
  auto r = run_program(t.path() / "me/quorvane-pexa-dev/quorvane-desk", {"MCP"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Quorvane PEXA GUI уже запущен; активирую существующий\n");
  EXPECT_FALSE(fs::exists(t.path() / "d/pexa-dev")) << "the migration ran";

  // Tool mode serves agents whatever else runs: no check, no migration, no window.
  auto tool = run_program(t.path() / "me/quorvane-pexa-dev/quorvane-desk", {"mcp"}, env, kInitialize);
  EXPECT_EQ(tool.status, 0);
  EXPECT_NE(tool.out.find(R"("serverInfo":{"name":"quorvane-pexa-core","version":"0.2.12"})"),
            std::string::npos)
      << tool.out;
  EXPECT_EQ(tool.err.find("уже запущен"), std::string::npos) << tool.err;
  EXPECT_FALSE(fs::exists(t.path() / "d/pexa-dev")) << "the migration ran";
}

}  // namespace
}  // namespace pexa::desk::testing
