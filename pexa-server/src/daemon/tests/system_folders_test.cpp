// The folders the system keeps beside the packages (the compile cache, the chat store, the trash and the
// installer's staging folder) against a hostile package and against whoever can write the cache: the
// real daemon, real signed packages, real node runs.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"
#include "market/testing/market_packages.hpp"

namespace pexa::daemon {
namespace {

using json::Json;
using pexa::testing::DaemonProcess;
using pexa::testing::PackageSpec;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

class SystemFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pexa::packages::testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
    write_file(box_.data / "config.json", R"({"port":0})");
    start();
  }

  void start() {
    daemon_ = std::make_unique<DaemonProcess>(box_.env());
    auto port = daemon_->wait_listening();
    ASSERT_TRUE(port);
    port_ = *port;
  }

  pexa::testing::Answer send(const std::string& method, const std::string& target, const std::string& body = "") {
    return request(port_, method, target, body.empty() ? "" : "Content-Type: application/json\r\n", body);
  }

  // POST /api/install/decide for a qac file.
  pexa::testing::Answer install(const std::string& id, const fs::path& qac) {
    return send("POST", "/api/install/decide",
                Json{{"id", id}, {"source", "file:" + qac.string()}, {"choice", "restore"}}.dump());
  }

  // The demo canvas of package `id`, run through the tool route: its node runs as one text.
  std::string run(const std::string& id) {
    auto a = send("POST", "/api/tool/run_canvas",
                  Json{{"qac_id", id}, {"canvas", "default"}, {"entry_port", "in"}, {"message", "мир"}}.dump());
    EXPECT_EQ(a.status, 200) << a.body();
    auto j = json::parse(a.body());
    return j ? json::compact((*j)["result"]) : a.body();
  }

  fs::path work() const { return box_.root / "work"; }

  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

const std::string kDemoRuns =
    R"([{"error":null,"node_id":"n_greet","outputs":{"out":"Привет, мир","reply":"Привет, мир"}},)"
    R"({"error":null,"node_id":"n_chat","outputs":{"out":"Ответ: Привет, мир","reply":"Ответ: Привет, мир"}}])";

// A package named after one of those folders would replace it (the old one moved to the trash), and a
// route given such a name would act on it: every one refuses the name, and the folders stay.
TEST_F(SystemFolders, NoPackageTakesOrNamesTheSystemsOwnFolders) {
  write_file(box_.desk / "wasm-cache" / "keep.wcache", "cache");
  write_file(box_.desk / "chats" / "p" / "default" / "s1.json", "chat");
  write_file(box_.desk / ".pexa-install" / "keep", "staging");
  write_file(box_.desk / ".hidden" / "qac.json", R"({"id":".hidden","title":"H","version":"1"})");
  write_file(box_.data / ".trash" / "old" / "keep", "trash");
  const auto before = pexa::testing::tree(box_.desk);

  const std::vector<std::string> reserved = {"wasm-cache", "chats", ".trash", ".pexa-install", ".hidden"};
  for (const std::string& id : reserved) {
    auto a = install("x", pexa::testing::make_qac(work(), PackageSpec(id)));
    EXPECT_EQ(a.status, 500) << id;
    EXPECT_EQ(a.body(), R"({"error":"bad qac id"})") << id;
    // The route's own id names an installed package too.
    auto named = install(id, pexa::testing::make_qac(work(), PackageSpec("fine")));
    EXPECT_EQ(named.status, 400) << id;
    EXPECT_EQ(named.body(), R"({"error":"bad product id"})") << id;

    const std::string at = "/api/ui/qacs/" + id;
    struct Call {
      std::string method, target, body;
      int status;
      std::string answer;
    } calls[] = {
        {"DELETE", at, "", 400, "bad qac_id"},
        {"GET", at + "/canvases", "", 400, "bad qac_id"},
        {"GET", at + "/open", "", 400, "bad qac_id"},
        {"GET", at + "/face", "", 400, "bad qac_id"},
        {"GET", at + "/stats", "", 400, "bad qac_id"},
        {"GET", at + "/asset/keep.wcache", "", 400, "bad qac_id"},
        {"DELETE", at + "/canvases/default", "", 400, "bad path segment"},
        {"POST", at + "/canvases/default/duplicate", "{}", 400, "bad path segment"},
        {"POST", at + "/run", R"({"entry_port":"in","message":"x"})", 200, R"({"error":"bad qac_id"})"},
        {"POST", at + "/run/cancel", "{}", 200, R"({"error":"bad qac_id","ok":false})"},
        {"GET", at + "/update/check", "", 400, "bad qac_id"},
        {"POST", "/api/tool/open_canvas", Json{{"qac_id", id}, {"canvas", "default"}}.dump(), 400, ""},
        {"POST", "/api/tool/delete_canvas", Json{{"qac_id", id}, {"name", "default"}}.dump(), 400, ""},
        {"POST", "/api/tool/create_canvas", Json{{"qac_id", id}, {"name", "n"}}.dump(), 400, ""},
    };
    for (const Call& c : calls) {
      auto a = send(c.method, c.target, c.body);
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body();
      if (!c.answer.empty()) {
        EXPECT_EQ(a.body(), c.answer) << c.method << " " << c.target;
      } else {
        EXPECT_NE(a.body().find("qac not found: " + id), std::string::npos) << c.target << ": " << a.body();
      }
    }
  }
  EXPECT_EQ(pexa::testing::tree(box_.desk), before);
  EXPECT_EQ(slurp(box_.data / ".trash" / "old" / "keep"), "trash");
  std::size_t trashed = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(box_.data / ".trash")) ++trashed;
  EXPECT_EQ(trashed, 1u);

  // The command line refuses them the same way.
  DaemonProcess cli(box_.env(), {"install-file", pexa::testing::make_qac(work(), PackageSpec("chats")).string()});
  auto exit = cli.wait_exit();
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(exit.err.find("install failed: bad qac id\n"), std::string::npos) << exit.err;
  EXPECT_EQ(pexa::testing::tree(box_.desk), before);

  // A plain package still installs and runs, and the daemon serves on.
  auto ok = install("p", pexa::testing::make_qac(work(), PackageSpec("p")));
  EXPECT_EQ(ok.status, 200) << ok.body();
  EXPECT_EQ(run("p"), kDemoRuns);
}

// Rewrites every zstd frame of a compile-cache entry with the blob's middle bytes changed: the frames and
// their checksums stay sound, the MAC at the end is kept. What an entry planted by someone who can write
// the cache but does not hold the secret looks like.
std::string changed_entry(const std::string& entry) {
  constexpr std::size_t kMac = 32;
  std::size_t at = 8;  // magic
  auto le = [&](int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(entry[at + i])} << (8 * i);
    at += n;
    return v;
  };
  at += le(4);  // key
  at += le(4);  // tag
  const std::uint64_t size = le(8);
  const std::string head = entry.substr(0, at);
  std::vector<std::string> chunks;
  std::string_view rest(entry.data() + at, entry.size() - at - kMac);
  while (!rest.empty()) {
    const std::size_t n = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    EXPECT_FALSE(ZSTD_isError(n));
    if (ZSTD_isError(n)) return entry;
    const unsigned long long content = ZSTD_getFrameContentSize(rest.data(), n);
    std::string chunk(content, '\0');
    EXPECT_EQ(ZSTD_decompress(chunk.data(), chunk.size(), rest.data(), n), content);
    chunks.push_back(std::move(chunk));
    rest.remove_prefix(n);
  }
  // The middle of the blob, in whichever chunk holds it: machine code of the compiled modules.
  std::uint64_t middle = size / 2;
  for (std::string& chunk : chunks) {
    if (middle >= chunk.size()) {
      middle -= chunk.size();
      continue;
    }
    for (std::size_t i = middle; i < chunk.size() && i < middle + 4096; ++i) chunk[i] = static_cast<char>(0xCC);
    break;
  }
  std::string out = head;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  for (const std::string& chunk : chunks) {
    std::string frame(ZSTD_compressBound(chunk.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), chunk.data(), chunk.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out += frame.substr(0, n);
  }
  ZSTD_freeCCtx(cctx);
  return out + entry.substr(entry.size() - kMac);
}

// Compiled code is what the engine runs without any check of its own: an entry changed on disk is a
// miss and is compiled afresh, never run. The daemon lives and the node runs as before.
TEST_F(SystemFolders, AChangedCompileCacheEntryIsNeverRun) {
  // Copied in, so that no warm-up of an install writes the cache while the daemon is stopped.
  fs::copy(pexa::testing::demo_package(), box_.desk / "quorvane-demo", fs::copy_options::recursive);
  EXPECT_EQ(run("quorvane-demo"), kDemoRuns);
  daemon_.reset();

  std::vector<std::pair<fs::path, std::string>> planted;
  for (const auto& e : fs::directory_iterator(box_.desk / "wasm-cache")) {
    if (e.path().extension() != ".wcache") continue;
    const std::string changed = changed_entry(slurp(e.path()));
    ASSERT_TRUE(changed != slurp(e.path()));
    write_file(e.path(), changed);
    planted.emplace_back(e.path(), changed);
  }
  ASSERT_FALSE(planted.empty());

  start();
  EXPECT_EQ(run("quorvane-demo"), kDemoRuns);
  EXPECT_EQ(send("GET", "/health").status, 200);
  for (const auto& [path, bytes] : planted) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(slurp(path) != bytes) << path << ": not compiled afresh";
  }
  // The secret lies outside the cache and the catalog, readable by its owner alone.
  const fs::path secret = box_.home / ".local/share/com.quorvane.pexa/.wasm-cache-key";
  ASSERT_TRUE(fs::exists(secret));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace pexa::daemon
