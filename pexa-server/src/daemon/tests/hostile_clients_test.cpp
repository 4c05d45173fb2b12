// The real daemon under clients that never finish, never speak, flood it or send what they may not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../../http/tests/other_user.hpp"
#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::Connection;
using pexa::testing::DaemonProcess;
using pexa::testing::eventually;
using pexa::testing::RawSocket;
using pexa::testing::resident_kib;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short deadlines through the test seam of development builds.
const char* kQuickDeadlines = "idle_ms=300,header_ms=300,body_ms=300,write_ms=300";

using Env = std::map<std::string, std::string>;

// A daemon on a free port in its own sandbox; `launcher` as for DaemonProcess.
struct Daemon {
  explicit Daemon(Env extra = {}, std::vector<std::string> launcher = {}) {
    write_file(box.data / "config.json", "{\"port\":0}");
    auto env = box.env();
    for (auto& [k, v] : extra) env[k] = v;
    process = std::make_unique<DaemonProcess>(env, std::vector<std::string>{}, DaemonProcess::default_exe(),
                                              std::move(launcher));
    auto p = process->wait_listening();
    EXPECT_TRUE(p);
    port = p.value_or(0);
  }
  std::string get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  // Resident memory in MiB.
  std::size_t rss_mib() const { return resident_kib(process->pid()) / 1024; }

  Sandbox box;
  std::unique_ptr<DaemonProcess> process;
  std::uint16_t port = 0;
};

// Samples a process's resident memory on a thread of its own until stopped; the peak in MiB.
class PeakMemory {
 public:
  explicit PeakMemory(int pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), resident_kib(pid) / 1024);
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  std::size_t stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

TEST(HostileClients, EndlessAndSlowRequestsAreClosedWithMemoryFlat) {
  Daemon d(Env{{"PEXA_TEST_HTTP", kQuickDeadlines}});
  ASSERT_NE(d.port, 0);
  std::string host = "Host: 127.0.0.1:" + std::to_string(d.port) + "\r\n";
  ASSERT_EQ(Connection(d.port).exchange(d.get("/health")).status, 200);
  std::size_t before = d.rss_mib();
  PeakMemory peak(d.process->pid());

  const std::string chunked = "POST /api/tool/list_qacs HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Endless {
    const char* what;
    std::string head, filler;
  } endless[] = {
      {"chunk extension", chunked + "2;ext=", std::string(16384, 'e')},
      {"chunk-size line", chunked, std::string(16384, '0')},
      {"trailer", chunked + "2\r\n{}\r\n0\r\nX-Trailer: ", std::string(16384, 't')},
      {"header", "GET /health HTTP/1.1\r\n" + host + "X-Endless: ", std::string(16384, 'h')},
  };
  // Several at once, each offered far more than the daemon may hold.
  std::vector<std::thread> senders;
  std::atomic<int> closed{0};
  for (const auto& e : endless)
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([&, e] {
        RawSocket c(d.port);
        if (c.send_until_closed(e.head, e.filler, 256u << 20)) closed++;
      });
  for (auto& t : senders) t.join();
  EXPECT_EQ(closed.load(), 16);

  // A slow-loris head, a body that stalls, a kept-alive connection that goes quiet and one that never
  // speaks: each closed by its deadline.
  RawSocket loris(d.port), stalled_body(d.port), quiet(d.port), silent(d.port);
  stalled_body.send("POST /api/tool/list_qacs HTTP/1.1\r\n" + host +
                    "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  quiet.send(d.get("/health"));
  bool loris_closed = false;
  for (int i = 0; i < 400 && !loris_closed; ++i) {
    loris_closed = !loris.send(i == 0 ? "GET /health HTTP/1.1\r\n" : "X");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(loris_closed);
  EXPECT_TRUE(stalled_body.wait_closed(20s));
  std::string answer;
  EXPECT_TRUE(quiet.wait_closed(20s, &answer));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(silent.wait_closed(20s));

  std::size_t top = peak.stop();
  EXPECT_LT(top, before + 48) << "resident memory rose from " << before << " MiB to " << top << " MiB";
  EXPECT_EQ(Connection(d.port).exchange(d.get("/health")).status, 200);
}

TEST(HostileClients, TenThousandHeldConnectionsLeaveRoomForANewClient) {
  pexa::testing::raise_fd_limit();
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 10'200) GTEST_SKIP() << "the descriptor limit (" << rl.rlim_cur << ") is below 10,200";
  // The daemon gets far fewer descriptors than there are clients, as at a flood.
  Daemon d(Env{}, {"/usr/bin/prlimit", "--nofile=2048:2048", "--"});
  ASSERT_NE(d.port, 0);
  std::vector<std::unique_ptr<RawSocket>> held;
  held.reserve(10'000);
  const std::string health = d.get("/health");
  for (int i = 0; i < 10'000; ++i) {
    held.push_back(std::make_unique<RawSocket>(d.port));
    ASSERT_TRUE(held.back()->ok()) << i;
    if (i % 2 == 0) held.back()->send(health);  // kept alive after the answer; the others never speak
  }
  Connection probe(d.port, 20s);
  auto a = probe.exchange(health);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body(), "ok");
  EXPECT_LT(d.rss_mib(), 200u);
  held.clear();
  EXPECT_EQ(Connection(d.port).exchange(health).status, 200);
}

TEST(HostileClients, OutOfDescriptorsTheAcceptorLivesOnAndShedsIdleConnections) {
  // The connection limit is set above the descriptor limit, so accepting runs out of descriptors.
  Daemon d(Env{{"PEXA_TEST_HTTP", "max_connections=100000"}}, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_NE(d.port, 0);
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 600; ++i) held.push_back(std::make_unique<RawSocket>(d.port));
  Connection probe(d.port, 20s);
  EXPECT_EQ(probe.exchange(d.get("/health")).status, 200);
  held.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Connection(d.port).exchange(d.get("/health")).status, 200);
}

TEST(HostileClients, UnauthenticatedMcpBodiesAreRefusedBeforeTheyAreRead) {
  Daemon d;
  ASSERT_NE(d.port, 0);
  const std::string head = "POST /api/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
  const std::string body(2097152, ' ');
  std::size_t before = d.rss_mib();
  PeakMemory peak(d.process->pid());
  // 1,000 clients: the first half send only the head (an answer proves nobody waits for the body),
  // the second half the whole 2 MiB.
  constexpr int kThreads = 16, kEach = 1000 / kThreads + 1;
  std::atomic<int> refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        RawSocket c(d.port);
        bool whole = t % 2 == 1;
        c.send(head);
        if (whole) c.send(body);
        std::string answer = c.read_head();
        (answer.rfind("HTTP/1.1 401 ", 0) == 0 ? refused : other)++;
      }
    });
  for (auto& c : clients) c.join();
  std::size_t top = peak.stop();
  EXPECT_EQ(refused.load(), kThreads * kEach);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LT(top, before + 64) << "resident memory rose from " << before << " MiB to " << top << " MiB";
}

TEST(HostileClients, HundredThousandInitializeCallsKeepTheClientListBounded) {
  Daemon d;
  ASSERT_NE(d.port, 0);
  std::string token = slurp(d.box.data / "mcp_token");
  auto post = [&](const std::string& body, const std::string& extra = "") {
    return "POST /api/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto initialize = [&](const std::string& name) {
    return post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":")" +
        name + R"(","version":"1"}}})");
  };
  std::size_t before = d.rss_mib();
  // Clients with enormous names first: the list keeps each name short.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(Connection(d.port).exchange(initialize(std::string(1'900'000, 'n'))).status, 200);

  constexpr int kClients = 16, kEach = 100'000 / kClients;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      Connection c(d.port, 60s);
      const std::string req = initialize("agent-" + std::to_string(t));
      for (int i = 0; i < kEach; ++i)
        if (c.exchange(req).status == 200) ok++;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), kClients * kEach);

  // The newest clients are listed, ping answers.
  auto last = Connection(d.port).exchange(initialize("the-last-one"));
  std::string sid = last.header("mcp-session-id");
  auto ping = Connection(d.port).exchange(
      post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "Mcp-Session-Id: " + sid + "\r\n"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body(), R"({"id":9,"jsonrpc":"2.0","result":{}})");
  auto info = json::parse(Connection(d.port).exchange(d.get("/api/mcp-info")).body());
  ASSERT_TRUE(info.ok());
  ASSERT_EQ((*info)["clients"].size(), 20u);
  std::size_t names_bytes = 0;
  for (const auto& c : (*info)["clients"]) names_bytes += c["name"].get<std::string>().size();
  EXPECT_LT(names_bytes, 20u * 300u);
  EXPECT_LT(d.rss_mib(), before + 48);
}

// Another local user may neither read the agent token nor use any route: every request of theirs gets
// 403 {"error":"forbidden peer"} and a close before any handler runs, and nothing is written.
TEST(HostileClients, AnotherLocalUserIsRefusedEverywhereAndChangesNothing) {
  if (!pexa::testing::can_run_as_nobody()) GTEST_SKIP() << pexa::testing::kNeedsRoot;
  Sandbox ui;  // a front-end folder, so that the access log would record what reached the routes
  write_file(ui.root / "index.html", "INDEX");
  Daemon d(Env{{"PEXA_UI_DIR", ui.root.string()}});
  ASSERT_NE(d.port, 0);
  write_file(d.box.home / "secret.txt", "SECRET");
  // Each asks for a close, so that an answer that is served ends the exchange as soon as a refusal does.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port) + "\r\nConnection: close\r\n";
  auto get = [&](const std::string& target) { return "GET " + target + " HTTP/1.1\r\n" + host + "\r\n"; };
  auto post = [&](const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<std::string> attempts = {
      get("/api/mcp-info"),
      post("/api/tool/list_qacs", "{}"),
      post("/api/tool/create_canvas", R"({"qac_id":"x","name":"y"})"),
      get("/api/ui/qacs"),
      "PUT /api/settings HTTP/1.1\r\n" + host +
          "Content-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"allow_unsigned_qac\":true}",
      post("/api/ui/upload?filename=p.qac", "PK"),
      post("/api/fs/read", R"({"path":"secret.txt"})"),
      post("/api/auth/token", R"({"token":"t"})"),
      get("/"),
      get("/health"),
  };
  auto answers = pexa::testing::exchange_as_nobody(d.port, attempts);
  ASSERT_EQ(answers.size(), attempts.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& a = answers[i];
    const std::string first_line = attempts[i].substr(0, attempts[i].find('\r'));
    EXPECT_EQ(a.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << first_line << ": " << a;
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), R"({"error":"forbidden peer"})") << first_line;
    EXPECT_EQ(a.find("SECRET"), std::string::npos);
  }

  EXPECT_FALSE(fs::exists(d.box.data / "settings.json"));
  EXPECT_FALSE(fs::exists(d.box.data / "uploads"));
  EXPECT_FALSE(fs::exists(d.box.data / "account-token.json"));
  EXPECT_FALSE(fs::exists(d.box.desk / "x"));
  const std::string log = slurp(d.box.data / "logs" / "http-access.log");
  EXPECT_EQ(log.find("START"), std::string::npos) << "a request reached the routes: " << log;
  // This user is served as before.
  EXPECT_EQ(Connection(d.port).exchange(d.get("/api/mcp-info")).status, 200);
}

}  // namespace
}  // namespace pexa::daemon
