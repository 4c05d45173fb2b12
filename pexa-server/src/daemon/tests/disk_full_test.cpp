// A full disk under the daemon's own files: what it writes goes through a temporary file and a rename
// (or a link), so a failed write leaves nothing half-written that a list would show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"
#include "market/testing/market_packages.hpp"
#include "small_disk.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using pexa::testing::Connection;
using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::SmallDisk;
using pexa::testing::write_file;

constexpr const char* kNoSpace = "No space left on device (os error 28)";

// The data folder and the catalog root on a 4 MiB file system of their own.
class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.ok()) GTEST_SKIP() << disk_.skip_reason();
    data_ = box_.root / "small" / "data";
    desk_ = box_.root / "small" / "desk";
    write_file(data_ / "config.json", "{\"port\":0}");
    fs::create_directories(desk_);
    fs::copy(fs::path(PEXA_DEMO_CATALOG) / "quorvane-demo", desk_ / "quorvane-demo", fs::copy_options::recursive);
    auto env = box_.env();
    env["PEXA_APP_DATA"] = data_.string();
    env["QUORVANE_DESK_HOME"] = desk_.string();
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto p = daemon_->wait_listening();
    ASSERT_TRUE(p);
    port_ = *p;
  }

  Json run(const std::string& body) {
    Connection c(port_, std::chrono::seconds(180));
    auto a = c.exchange("POST /api/ui/qacs/quorvane-demo/run HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(a.status, 200) << body;
    auto parsed = json::parse(a.body());
    EXPECT_TRUE(parsed.ok()) << a.body();
    return parsed ? *parsed : Json();
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Sandbox box_;
  SmallDisk disk_{box_.root / "small", 4 * 1024 * 1024};
  fs::path data_, desk_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(DiskFull, ADuplicateThatDoesNotFitLeavesNoCanvasBehind) {
  disk_.fill();
  auto a = request(port_, "POST", "/api/ui/qacs/quorvane-demo/canvases/default/duplicate",
                   "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body(), kNoSpace);
  EXPECT_EQ(names_in(desk_ / "quorvane-demo" / "canvases"), std::vector<std::string>{"default"});
  auto listed = json::parse(request(port_, "GET", "/api/ui/qacs/quorvane-demo/canvases").body());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump().find("default-copy"), std::string::npos) << listed->dump();
}

TEST_F(DiskFull, AnUploadThatDoesNotFitLeavesNoFile) {
  ASSERT_EQ(request(port_, "POST", "/api/ui/upload?filename=first.txt", "", "fits").status, 200);
  disk_.fill();
  auto a = request(port_, "POST", "/api/ui/upload?filename=notes.txt", "", std::string(8192, 'n'));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body(), std::string(R"({"error":"failed to write file: )") + kNoSpace + "\"}");
  const auto stored = names_in(data_ / "uploads");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].ends_with("-first.txt")) << stored[0];
}

TEST_F(DiskFull, ARunAnswersAsUsualAndLogsTheChatItCouldNotStore) {
  Json first = run(R"({"entry_port":"in","message":"мир"})");
  ASSERT_TRUE(first.contains("session_id")) << first;
  const std::string sid = first["session_id"];
  const fs::path session = desk_ / "chats" / "quorvane-demo" / "default" / (sid + ".json");
  const std::string before = slurp(session);

  disk_.fill();
  Json second = run(R"({"entry_port":"in","message":"ещё","session_id":")" + sid + "\"}");
  EXPECT_EQ(second["session_id"], sid);
  ASSERT_TRUE(second["runs"].is_array()) << second;
  EXPECT_EQ(second["runs"][1]["outputs"]["reply"], "Ответ: Привет, ещё");
  // The session keeps its two earlier messages, whole; nothing half-written lies beside it.
  EXPECT_EQ(slurp(session), before);
  EXPECT_EQ(names_in(session.parent_path()), std::vector<std::string>{sid + ".json"});
  const std::string said = daemon_->wait_err("did not take the run's messages");
  EXPECT_NE(said.find("chat session " + sid + " did not take the run's messages: write session: " + kNoSpace),
            std::string::npos)
      << said;
}

// Package files from a path, 1 GiB each but sparse, eight at once: one that does not end as a ZIP archive
// is refused before anything is copied, one that does for want of room; the small disk never comes near
// full meanwhile, and a real package still installs.
TEST_F(DiskFull, SparsePackageFilesNeverFillTheDisk) {
  const fs::path work = box_.root / "work";  // on the large disk
  fs::create_directories(work);
  auto sparse = [&](const std::string& name, const std::string& tail) {
    const fs::path file = work / name;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, (off_t{1} << 30) - static_cast<off_t>(tail.size())), 0);
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), (off_t{1} << 30) - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    return file;
  };
  // An end record of an empty archive: "PK\5\6" and eighteen zero bytes.
  const fs::path holes = sparse("holes.qac", ""), ends_as_zip = sparse("ends-as-zip.qac", std::string("PK\5\6", 4) + std::string(18, '\0'));
  auto free_bytes = [&] {
    struct statvfs st {};
    ::statvfs(desk_.c_str(), &st);
    return std::uint64_t{st.f_bavail} * st.f_frsize;
  };
  const std::uint64_t free_before = free_bytes();
  std::atomic<bool> done{false};
  std::uint64_t least_free = free_before;
  std::thread watch([&] {
    // A sample a millisecond: a copy onto the small disk takes far longer, and the daemon keeps its cores.
    while (!done) {
      least_free = std::min(least_free, free_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> clients;
  std::vector<pexa::testing::Answer> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i)
    clients.emplace_back([&, i] {
      const fs::path& file = i % 2 ? ends_as_zip : holes;
      answers[i] = request(port_, "POST", "/api/install/decide", "Content-Type: application/json\r\n",
                           Json{{"id", "p"}, {"source", "file:" + file.string()}, {"choice", "restore"}}.dump());
    });
  for (auto& c : clients) c.join();
  done = true;
  watch.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 500) << i;
    EXPECT_EQ(answers[i].body(), i % 2 ? R"({"error":"not enough free disk space for the package"})"
                                       : R"({"error":"Unrecognized archive format"})")
        << i;
  }
  EXPECT_GT(least_free, free_before / 2) << "the disk was filled";
  EXPECT_FALSE(fs::exists(desk_ / ".pexa-install"));

  auto a = request(port_, "POST", "/api/install/decide", "Content-Type: application/json\r\n",
                   Json{{"id", "p"}, {"source", "file:" + pexa::testing::make_qac(work, pexa::testing::PackageSpec("p")).string()},
                        {"choice", "restore"}}
                       .dump());
  EXPECT_EQ(a.status, 200) << a.body();
}

}  // namespace
}  // namespace pexa::daemon
