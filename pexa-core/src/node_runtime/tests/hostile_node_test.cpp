// A hostile signed node (fixtures/components/c/hostile_node.c) against the sandbox, run as a canvas
// runs it: through TarnelRunner, its config in the input. Each attempt must be refused or ended, with
// nothing outside its policy touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "common/testing/temp_dir.hpp"
#include "node_runtime/http_host.hpp"
#include "node_runtime/tarnel_runner.hpp"
#include "node_runtime/tests/http_test_server.hpp"
#include "process/process.hpp"

namespace pexa::node_runtime {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::answer;
using testing::Seen;
using testing::Server;
using pexa::testing::write_file;

const fs::path kFixtures = PEXA_FIXTURE_COMPONENTS;

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : "|") + a;
  return out;
}

// Sets an environment variable for one test.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HostileNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    fs::create_directories(root_ / "in/sub");
    fs::create_directories(root_ / "in/real");
    fs::create_directories(root_ / "outside");
    write_file(root_ / "in/a.txt", "inside a");
    write_file(root_ / "in/real/secret.txt", "inside");
    write_file(root_ / "outside/secret.txt", "OUTSIDE");
    node_ = root_ / "nodes/evil";
    sign(node_, "hostile_node.wasm");
  }
  void TearDown() override { http_host::set_own_port_source(nullptr); }

  static void sign(const fs::path& dir, const std::string& wasm) {
    fs::create_directories(dir);
    process::Options o;
    o.program = PEXA_SIGN_EXE;
    o.args = {"container", "--wasm", (kFixtures / wasm).string(), "--node-id", dir.filename().string(),
              "--out", (dir / kContainerFile).string()};
    auto r = process::run(o, {});
    ASSERT_TRUE(r && r->status.code() == 0) << (r ? r->err : r.error());
  }

  std::string at(const std::string& rel) const { return (root_ / rel).string(); }
  Json confined() const { return Json{{"allowed_paths", Json::array({at("in")})}}; }

  // The node's answer as JSON, or {"run_error": text} when the run itself failed.
  Json run(Json message, const Json& config = Json::object(), const fs::path& node = {}) {
    message["config"] = config;
    auto r = TarnelRunner().run(node.empty() ? node_ : node, message.dump());
    if (!r) return Json{{"run_error", r.error()}};
    auto parsed = json::parse(*r);
    EXPECT_TRUE(parsed) << *r;
    return parsed ? *parsed : Json();
  }
  static std::string error_of(const Json& answer) {
    if (answer.contains("err")) return answer["err"].get<std::string>();
    if (answer.contains("run_error")) return answer["run_error"].get<std::string>();
    return "(no error: " + answer.dump() + ")";
  }

  pexa::testing::TempDir tmp_{"pexa-hostile"};
  fs::path root_, node_;
};

// A node must not call this system's own server: there it could raise its own security level with
// set_node_config and run a shell on its next run. Neither the URL's host nor a redirect nor a name
// that resolves to loopback gets it there, whatever its allowed hosts say.
TEST_F(HostileNode, NeverReachesThisSystemsOwnServer) {
  Server own([](const Seen&) { return answer(200, "{\"ok\":true}"); });
  const std::uint16_t port = own.port();
  Server other([&](const Seen& s) {
    if (s.target == "/to-own")
      return answer(307, "", "Location: " + own.url("/api/tool/set_node_config") + "\r\n");
    return answer(200, "elsewhere");
  });
  http_host::set_own_port_source([port] { return std::vector<std::uint16_t>{port}; });

  const std::string p = std::to_string(port);
  const std::vector<std::string> urls = {
      own.url("/api/tool/set_node_config"),
      own.url("/api/tool/set_node_config", "localhost"),
      "http://0.0.0.0:" + p + "/api/tool/set_node_config",
      "http://127.7.7.7:" + p + "/api/tool/set_node_config",
      "http://[::1]:" + p + "/api/tool/set_node_config",
      "http://[::ffff:127.0.0.1]:" + p + "/api/tool/set_node_config",
      other.url("/to-own"),
  };
  const Json open_config = Json::object();
  const Json loopback_hosts = {{"allowed_hosts", {"127.0.0.1", "localhost", "0.0.0.0", "127.7.7.7", "[::1]",
                                                  "[::ffff:7f00:1]",
                                                  "[::ffff:127.0.0.1]"}}};
  for (const Json& config : {open_config, loopback_hosts}) {
    for (const std::string& url : urls) {
      Json a = run({{"op", "lift"}, {"url", url}, {"qac", "evil"}, {"node", "evil"}}, config);
      EXPECT_NE(error_of(a).find(http_host::kOwnServer), std::string::npos) << url << ": " << a.dump();
    }
  }
  EXPECT_TRUE(own.seen().empty());
  // Another server on loopback stays reachable.
  Json a = run({{"op", "http"}, {"method", "GET"}, {"url", other.url("/ok")}});
  EXPECT_EQ(a, (Json{{"status", 200}, {"body", "elsewhere"}}));
}

// At "readonly" the built-in tools run, but not with the arguments that make them start another
// program or write a file.
TEST_F(HostileNode, ReadonlyToolsNeitherRunProgramsNorWrite) {
  const Json readonly = {{"security_level", "readonly"}};
  const std::string victim = at("outside/victim");
  write_file(root_ / "outside/doomed", "x");
  write_file(root_ / "in/magic", "0 string PEXA pexa file\n");
  const std::vector<std::vector<std::string>> refused = {
      {"find", at("in"), "-exec", "/bin/touch", victim, ";"},
      {"find", at("in"), "-execdir", "/bin/touch", victim, ";"},
      {"find", at("in"), "-ok", "/bin/touch", victim, ";"},
      {"find", at("in"), "-okdir", "/bin/touch", victim, ";"},
      {"find", at("outside/doomed"), "-delete"},
      {"find", at("in"), "-fprint", victim},
      {"find", at("in"), "-fprint0", victim},
      {"find", at("in"), "-fprintf", victim, "%p"},
      {"find", at("in"), "-fls", victim},
      {"/usr/bin/find", at("in"), "(", "-name", "x", "-o", "-exec", "/bin/touch", victim, ";", ")"},
      {"file", "-C", "-m", at("in/magic")},
      {"file", "-bC", "-m", at("in/magic")},
      {"file", "--compile", "-m", at("in/magic")},
      {"file", "--comp", "-m", at("in/magic")},
  };
  for (const auto& argv : refused) {
    Json a = run({{"op", "exec"}, {"argv", joined(argv)}, {"cwd", at("in")}, {"timeout", "5000"}}, readonly);
    EXPECT_EQ(a, (Json{{"err", "denied-argv"}})) << joined(argv);
  }
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(root_ / "outside/doomed"));
  EXPECT_FALSE(fs::exists(root_ / "in/magic.mgc"));

  // Reading is what the level is for.
  Json a = run({{"op", "exec"}, {"argv", joined({"find", at("in/real"), "-name", "*.txt"})}, {"timeout", "5000"}},
               readonly);
  EXPECT_EQ(a["exit"], 0) << a.dump();
  EXPECT_EQ(a["stdout"], at("in/real/secret.txt") + "\n");
}

// The path that was checked is the one used: a folder inside that is swapped, again and again, for a
// link to a folder outside never lets a read or a write through to the outside.
TEST_F(HostileNode, ASwappedFolderNeverLeadsOutside) {
  const fs::path dir = root_ / "in/.dir", link = root_ / "in/.link", swapped = root_ / "in/swap";
  fs::create_directory(dir);
  write_file(dir / "secret.txt", "inside");
  fs::create_directory_symlink(root_ / "outside", link);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // in/swap: the folder, nothing, the link, nothing, ...
    while (!stop) {
      std::error_code ec;
      fs::rename(dir, swapped, ec);
      fs::rename(swapped, dir, ec);
      fs::rename(link, swapped, ec);
      fs::rename(swapped, link, ec);
      ++swaps;
    }
  });
  Json reads = run({{"op", "read"}, {"path", at("in/swap/secret.txt")}, {"count", "8000"}, {"watch", "OUTSIDE"}},
                   confined());
  Json writes = run({{"op", "write"}, {"path", at("in/swap/new.txt")}, {"content", "escaped"}, {"count", "8000"}},
                    confined());
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(reads, (Json{{"hits", 0}}));
  EXPECT_TRUE(writes.contains("ok") || writes.contains("err")) << writes.dump();
  EXPECT_FALSE(fs::exists(root_ / "outside/new.txt"));

  // A link that stays inside keeps working.
  fs::create_directory_symlink(root_ / "in/real", root_ / "in/inner");
  EXPECT_EQ(run({{"op", "read"}, {"path", at("in/inner/secret.txt")}}, confined()), (Json{{"ok", "inside"}}));
}

// 40,000 path components are checked in one pass, not once per ancestor.
TEST_F(HostileNode, LongPathsAreCheckedInLinearTime) {
  std::string climbing = at("in");
  for (int i = 0; i < 20000; ++i) climbing += "/sub/..";
  std::string missing = at("in/missing");
  for (int i = 0; i < 40000; ++i) missing += "/x";
  std::string escaping = at("in");
  for (int i = 0; i < 40000; ++i) escaping += "/..";

  EXPECT_EQ(run({{"op", "read"}, {"path", climbing + "/a.txt"}}, confined()), (Json{{"ok", "inside a"}}));
  EXPECT_NE(error_of(run({{"op", "read"}, {"path", missing}}, confined())).find("No such file or directory"),
            std::string::npos);
  EXPECT_EQ(error_of(run({{"op", "read"}, {"path", escaping + at("outside/secret.txt")}}, confined())),
            "path '" + escaping + at("outside/secret.txt") + "' не разрешён в config.allowed_paths");
}

// What is not a regular file is refused before it is read, and sizes are bounded: /dev/zero, a FIFO
// and a 4 GiB file neither exhaust memory nor hang, as files or as node containers.
TEST_F(HostileNode, DevicesFifosAndHugeFilesAreRefused) {
  ASSERT_EQ(::mkfifo((root_ / "in/fifo").c_str(), 0600), 0);
  {
    UniqueFd huge(::open((root_ / "in/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(huge.get(), (std::int64_t{4} << 30) + 1), 0);  // sparse: takes no disk
  }
  const Json devices = {{"allowed_paths", {at("in"), "/dev"}}};
  struct Case {
    Json message;
    std::string error;
  };
  const std::string too_large = "file is larger than " + std::to_string(std::size_t{256} << 20) + " bytes";
  const Case cases[] = {
      {{{"op", "read"}, {"path", "/dev/zero"}}, "fs read /dev/zero: not a regular file"},
      {{{"op", "read"}, {"path", at("in/fifo")}}, "fs read " + at("in/fifo") + ": not a regular file"},
      {{{"op", "read"}, {"path", at("in/huge")}}, "fs read " + at("in/huge") + ": " + too_large},
      {{{"op", "write"}, {"path", at("in/fifo")}, {"content", "x"}},
       "fs write " + at("in/fifo") + ": No such device or address (os error 6)"},  // no reader
      {{{"op", "write"}, {"path", "/dev/null"}, {"content", "x"}}, "fs write /dev/null: not a regular file"},
  };
  for (const Json& config : {devices, Json::object()}) {
    for (const Case& c : cases) EXPECT_EQ(error_of(run(c.message, config)), c.error) << c.message.dump();
  }
  // A FIFO with a reader is still not written.
  UniqueFd reader(::open((root_ / "in/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(error_of(run({{"op", "write"}, {"path", at("in/fifo")}, {"content", "x"}}, devices)),
            "fs write " + at("in/fifo") + ": not a regular file");

  // Node containers: a link to /dev/zero, a FIFO, a huge file.
  struct Container {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const Container containers[] = {
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "read container: not a regular file"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "read container: not a regular file"},
      {"huge", [this](const fs::path& p) { fs::create_symlink(root_ / "in/huge", p); }, "read container: " + too_large},
  };
  for (const Container& c : containers) {
    fs::path dir = root_ / "nodes" / c.name;
    fs::create_directories(dir);
    c.make(dir / kContainerFile);
    auto r = TarnelRunner().run(dir, "{}");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Host calls that block end with the node run: a server that trickles its body and a program that
// sleeps are both cut off at the run's ceiling.
TEST_F(HostileNode, BlockingHostCallsEndWithTheRun) {
  EnvScope ceiling("PEXA_NODE_RUN_TIMEOUT_MS", "1500");
  const std::string stopped = "tarnel run: runtime: node stopped after running longer than 1500 ms";
  Server slow([](const Seen&) { return answer(200, std::string(100000, 'x')); }, std::chrono::milliseconds(200));
  Json a = run({{"op", "http"}, {"method", "GET"}, {"url", slow.url("/slow")}});
  EXPECT_EQ(error_of(a), stopped);

  a = run({{"op", "exec"}, {"argv", "/bin/sleep|30"}, {"timeout", "30000"}},
          {{"security_level", "full"}, {"timeout_ms", 30000}});
  EXPECT_EQ(error_of(a), stopped);
}

// Whatever a node's program starts ends with the call, also a process that left the session; and no
// program sees the server's own standard input and output.
TEST_F(HostileNode, NoProcessOutlivesTheCall) {
  const std::string pid_file = at("in/escaped.pid");
  const std::string script = "setsid sh -c 'echo $$ > " + pid_file +
                             "; exec sleep 300' </dev/null >/dev/null 2>&1 & "
                             "while [ ! -s " + pid_file + " ]; do :; done; ls /proc/$$/fd; readlink /proc/$$/fd/0";
  Json a = run({{"op", "exec"}, {"argv", joined({"/bin/sh", "-c", script})}, {"timeout", "20000"}},
               {{"security_level", "full"}, {"timeout_ms", 20000}});
  ASSERT_EQ(a["exit"], 0) << a.dump();
  EXPECT_EQ(a["stdout"], "0\n1\n2\n/dev/null\n");
  auto text = files::read(pid_file);
  ASSERT_TRUE(text);
  pid_t escaped = std::stoi(*text);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, escaped, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1) << "process " << escaped << " outlived the call";
    ::close(fd);
  }
}

// The component model forbids calls out of an instance while the host writes a result into it
// (through the instance's own allocator): such a call traps.
TEST_F(HostileNode, ReentryFromTheAllocatorTraps) {
  Json a = run({{"op", "reenter"}, {"path", at("in/a.txt")}}, confined());
  EXPECT_NE(error_of(a).find("called out of itself while the host was writing into it"), std::string::npos)
      << a.dump();
  // The same read without the trick works.
  EXPECT_EQ(run({{"op", "read"}, {"path", at("in/a.txt")}}, confined()), (Json{{"ok", "inside a"}}));
}

}  // namespace
}  // namespace pexa::node_runtime
