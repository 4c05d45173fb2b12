/*
 * Tests the daemon's file access at three levels: the path check and the open that follows it,
 * called in this process; the HTTP routes of a daemon started for the test; and the ssh runner
 * called directly. The fixture lays out a home folder with links that stay inside and links that
 * leave it, puts a substitute ssh client first in the daemon's PATH, and waits for the port before
 * it reads the bearer token. Tests then compare status and body with exact strings and look at the
 * disk for what was or was not written. The in-process tests change HOME or PATH of the test
 * program itself, so they depend on the old value being kept and put back.
 */
#include "daemon/fs_routes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "../../http/tests/raw_client.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "crypto/crypto.hpp"
#include "daemon_process.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
using namespace std::string_literals;

// The check and the open are apart: a folder swapped for a link to outside in between makes the open
// fail, never read outside.
TEST(Jail, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  // `outside` lies beside the home folder under the sandbox root and holds a file of the same
  // name, so an open that followed the swapped link would succeed and be noticed.
  Sandbox box;
  write_file(box.home / "swap" / "file.txt", "inside");
  write_file(box.root / "outside" / "file.txt", "secret");
  const char* old_home = std::getenv("HOME");
  // Copied before `setenv`, which may invalidate the string that `getenv` returned. After that
  // `old_home` serves only to tell an unset HOME from an empty one.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", box.home.c_str(), 1);

  // The check hands back a root and a path relative to it, not an open file, so the path is
  // resolved a second time at the open. That gap is what this test uses.
  auto where = jailed("~/swap/file.txt");
  ASSERT_TRUE(where) << where.error().message;
  // The real folder must move away first, since a link cannot be created under a name already
  // taken.
  fs::rename(box.home / "swap", box.home / "was-swap");
  fs::create_directory_symlink(box.root / "outside", box.home / "swap");
  auto fd = files::open_beneath(where->root, where->rel, O_RDONLY);
  ASSERT_FALSE(fd);
  // EXDEV is what Linux reports when a lookup confined to a starting folder would leave it. ENOENT
  // here would mean that the link had not been reached at all.
  EXPECT_EQ(fd.error(), EXDEV);

  auto outside = jailed("~/swap/file.txt");  // checked again now: refused
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().status, 403);
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// An unset HOME and an empty one are refused alike. Even `/etc`, which gets 403 when a home folder
// is set, gets 500 here: without a home there is nothing to measure "outside" against.
TEST(Jail, WithoutAHomeFolderEveryPathIsRefused) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  // The cast gives both list elements the type `const char*`; a bare `nullptr` beside a string
  // literal would leave the list's element type undeducible.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home)
      ::setenv("HOME", home, 1);
    else
      ::unsetenv("HOME");
    for (const char* path : {".", "~/x", "/etc"}) {
      auto where = jailed(path);
      ASSERT_FALSE(where) << path;
      EXPECT_EQ(where.error().status, 500) << path;
      EXPECT_EQ(where.error().message, "HOME is not set") << path;
    }
  }
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// A stand-in for the ssh client and the machine it reaches.
const std::string kFakeSsh = std::string(PEXA_SOURCE_DIR) + "/pexa-server/src/daemon/tests/fake-ssh";

// Each test gets its own sandbox and its own daemon process, so files and the ssh log do not carry
// over from one test to the next.
class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(box_.data / "config.json", "{\"port\":0}");
    write_file(box_.home / "docs" / "a.txt", "hello");
    // Four bytes: `a`, 0xFF, `b`, 0xC3. The literal is split because `b` is a hex digit and would
    // otherwise be read as part of the escape `\xff`. 0xFF never occurs in UTF-8, and 0xC3 opens a
    // two-byte sequence that ends there.
    write_file(box_.home / "bad.bin", std::string("a\xff"
                                                  "b\xc3",
                                                  4));
    write_file(box_.root / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(box_.root / "outside", box_.home / "link-out");
    fs::create_directory_symlink(box_.home / "docs", box_.home / "link-in");  // absolute, stays inside
    fs::create_directory_symlink("docs", box_.home / "rel-in");               // relative, stays inside
    fs::create_symlink("docs/a.txt", box_.home / "file-link");
    // The target does not exist, so a check that only looks at existing files would miss that this
    // link leaves the home folder, and a creating write through it would make `new.txt` outside.
    fs::create_symlink(box_.root / "outside" / "new.txt", box_.home / "dangling-out");  // nothing there yet
    // The remote side of the fake ssh client, first in the daemon's PATH.
    remote_ = box_.root / "remote";
    fs::create_directories(remote_);
    auto env = box_.env();
    // The constant is a folder, not a program: the lookup of `ssh` finds the substitute there
    // first, while the system folders still supply the shell and the tools it uses.
    env["PATH"] = kFakeSsh + ":/usr/bin:/bin";
    env["FAKE_SSH_REMOTE_HOME"] = remote_.string();
    env["FAKE_SSH_LOG"] = (box_.root / "ssh.log").string();
    daemon_ = std::make_unique<DaemonProcess>(env);
    // config.json asks for port 0, which lets the system choose, so the number is known only once
    // the daemon listens. The token is read after this point too.
    auto p = daemon_->wait_listening();
    ASSERT_TRUE(p);
    port_ = *p;
    auth_ = "Authorization: Bearer " + slurp(box_.data / "mcp_token") + "\r\n";
  }

  // `query` is appended as given, so it brings its own `?`. `auth` is a whole header line with its
  // line end, or empty to send none.
  pexa::testing::Answer list(const std::string& query, const std::string& auth) {
    return request(port_, "GET", "/api/fs/list" + query, auth);
  }
  pexa::testing::Answer post(const std::string& route, const std::string& body, const std::string& auth) {
    return request(port_, "POST", route, "Content-Type: application/json\r\n" + auth, body);
  }
  std::string home() const { return box_.home.string(); }
  // The body is compact because error messages count columns in it: `{"host":"box","op":"read"}`
  // is 26 characters long, and its absent `path` is reported at column 26.
  pexa::testing::Answer ssh(const json::Json& body) {
    return post("/api/fs/ssh", json::compact(body), auth_);
  }
  // The arguments of each call of the fake ssh client.
  std::vector<std::vector<std::string>> ssh_calls() const {
    // Starts with one open call. An end mark opens the next one, so after the last mark an empty
    // call is left over and removed at the end: a log of `-o`, `x`, `--end--` gives one call with
    // two arguments. An empty log gives none. An argument that contains a line break would come
    // back as two.
    std::vector<std::vector<std::string>> calls(1);
    std::string log = slurp(box_.root / "ssh.log");
    std::size_t at = 0;
    while (at < log.size()) {
      std::size_t nl = log.find('\n', at);
      std::string line = log.substr(at, nl - at);
      // A last line without a line break still counts: `substr` clamps the oversized length, and
      // the position jumps to the end to stop the loop.
      at = nl == std::string::npos ? log.size() : nl + 1;
      if (line == "--end--")
        calls.emplace_back();
      else
        calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
  }

  // Members are destroyed in reverse order, so the daemon's handle goes before the sandbox whose
  // folders the daemon works in.
  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
  std::string auth_;
  fs::path remote_;
};

struct Case {
  std::string request;  // the query of a list, the JSON body of a read or write
  int status;
  std::string body;  // exact answer
};

TEST_F(FileRoutes, ListStaysInTheHomeFolder) {
  const std::string outside = "path is outside the home folder";
  // The keys stand in alphabetical order, and the path is the resolved one: `link-in` and
  // `rel-in/` both answer with the `docs` folder they lead to, not with the name asked for.
  auto docs = R"({"entries":[{"name":"a.txt","type":"file"}],"path":")" + home() + R"(/docs"})";
  // Leaving the home folder is decided apart from existence: `../x` gets 403 although the fixture
  // creates no such entry, while `nowhere`, inside, gets the system's error with 400. A repeated
  // `path` is refused rather than one of the two being picked.
  Case cases[] = {
      {"?path=~/docs", 200, docs},
      {"?path=docs", 200, docs},
      {"?path=" + home() + "/docs", 200, docs},
      {"?path=link-in", 200, docs},  // a link that stays inside works
      {"?path=rel-in/", 200, docs},
      {"?path=~/docs/../docs/./", 200, docs},
      {"?path=/etc", 403, outside},
      {"?path=../x", 403, outside},
      {"?path=~/../x", 403, outside},
      {"?path=~/docs/../../x", 403, outside},
      {"?path=link-out", 403, outside},
      {"?path=link-out/", 403, outside},
      {"?path=docs/a.txt", 400, "Not a directory (os error 20)"},
      {"?path=nowhere", 400, "No such file or directory (os error 2)"},
      {"?path=a&path=b", 400, "Failed to deserialize query string: duplicate field `path`"},
  };
  for (const auto& c : cases) {
    auto a = list(c.request, auth_);
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.body(), c.body) << c.request;
  }

  // No path: the home folder itself; links are listed as files, never followed.
  auto root = list("", auth_);
  ASSERT_EQ(root.status, 200);
  auto j = json::parse(root.body()).value();
  EXPECT_EQ(j["path"], home());
  // A map, because a folder listing has no promised order. Comparing it whole also catches an
  // entry too many.
  std::map<std::string, std::string> types;
  for (const auto& e : j["entries"]) types[e["name"]] = e["type"];
  std::map<std::string, std::string> expected = {
      {"docs", "dir"},    {"bad.bin", "file"},   {"link-out", "file"},    {"link-in", "file"},
      {"rel-in", "file"}, {"file-link", "file"}, {"dangling-out", "file"}};
  EXPECT_EQ(types, expected);
}

TEST_F(FileRoutes, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
  // 0xE9 opens a three-byte UTF-8 sequence that `w` cannot continue, so that single byte becomes
  // U+FFFD (EF BF BD) and the letters around it stay.
  write_file(box_.home / "odd" / std::string("n\xe9w.txt"), "x");
  auto a = list("?path=odd", auth_);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body()).value()["entries"][0]["name"], "n\xEF\xBF\xBDw.txt");
}

TEST_F(FileRoutes, ReadTextOrBase64) {
  const std::string outside = "path is outside the home folder";
  // The encoding name is matched exactly: `BASE64` is not an error but falls back to text. In text
  // form both broken bytes of bad.bin turn into U+FFFD, so only the Base64 form gives the file
  // back unchanged: 61 FF 62 makes `Yf9i`, and C3 alone makes `ww==`.
  Case cases[] = {
      {R"({"path":"~/docs/a.txt"})", 200, R"({"status":200,"text":"hello"})"},
      {R"({"path":"file-link"})", 200, R"({"status":200,"text":"hello"})"},
      {R"({"path":"link-in/a.txt","ignored":1})", 200, R"({"status":200,"text":"hello"})"},
      {R"({"path":"bad.bin"})", 200,
       "{\"status\":200,\"text\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"}"},
      {R"({"path":"bad.bin","encoding":"base64"})", 200, R"({"base64":"Yf9iww==","status":200})"},
      {R"({"path":"bad.bin","encoding":"BASE64"})", 200,
       "{\"status\":200,\"text\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"}"},
      {R"({"path":"link-out/secret.txt"})", 403, outside},
      {R"({"path":"dangling-out"})", 403, outside},
      {R"({"path":"/etc/hostname"})", 403, outside},
      {R"({"path":"~/../outside/secret.txt"})", 403, outside},
      {R"({"path":"docs"})", 400, "Is a directory (os error 21)"},
      {R"({"path":"docs/missing.txt"})", 400, "No such file or directory (os error 2)"},
      {R"({"encoding":"base64"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 column 21"},
      {R"({"path":7})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, expected a "
       "string at "
       "line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto a = post("/api/fs/read", c.request, auth_);
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.body(), c.body) << c.request;
  }
  // The body is valid JSON, so the content type alone is what gets it refused.
  auto plain =
      request(port_, "POST", "/api/fs/read", "Content-Type: text/plain\r\n" + auth_, R"({"path":"a"})");
  EXPECT_EQ(plain.status, 415);
}

// A FIFO would hold a pool thread for ever and a large file the daemon's memory: only regular files
// within the bound are read, and what is refused is answered at once.
TEST_F(FileRoutes, ReadTakesRegularFilesWithinTheBoundOnly) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none does in this test.
  ASSERT_EQ(::mkfifo((box_.home / "pipe").c_str(), 0600), 0);
  {
    // Sparse: one byte beyond the bound, without the disk holding it.
    UniqueFd fd(::open((box_.home / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // The bound is 256 * 1024 * 1024 = 268435456 bytes, the number in the message, so this file of
    // 268435457 is the smallest that must be refused.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{256} * 1024 * 1024 + 1), 0);
  }
  const std::string larger = "file is larger than 268435456 bytes";
  Case cases[] = {
      {R"({"path":"pipe"})", 400, "not a regular file"},
      {R"({"path":"~/pipe","encoding":"base64"})", 400, "not a regular file"},
      {R"({"path":"huge.bin"})", 400, larger},
      {R"({"path":"huge.bin","encoding":"base64"})", 400, larger},
  };
  // Repeated so that threads stuck on the FIFO would add up: six pipe requests in all. The
  // ordinary read after the loop shows that the daemon still serves.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      auto a = post("/api/fs/read", c.request, auth_);
      EXPECT_EQ(a.status, c.status) << c.request;
      EXPECT_EQ(a.body(), c.body) << c.request;
    }
  }
  EXPECT_EQ(post("/api/fs/read", R"({"path":"docs/a.txt"})", auth_).body(), R"({"status":200,"text":"hello"})");
}

// The most memory the process has held at once (VmHWM), in bytes.
std::uint64_t peak_memory(pid_t pid) {
  std::istringstream status(slurp(fs::path("/proc") / std::to_string(pid) / "status"));
  // The field reads like `VmHWM:   12345 kB`. Six characters are cut off, `stoull` skips the
  // blanks and stops at the unit, and the kernel's figure is in units of 1024 bytes. Zero means
  // that the field was not found, which the caller checks before it uses the number.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Sends `raw` on a connection of its own and compares the answer's body with `want` as it arrives,
// never holding it whole: empty when they agree, else what differs.
std::string answer_differs(std::uint16_t port, const std::string& raw, const std::string& want) {
  pexa::testing::RawSocket s(port);
  if (!s.ok() || !s.send(raw)) return "no connection";
  const std::string head = s.read_head();
  const std::string length_field = "Content-Length: ";
  const std::size_t at = head.find(length_field);
  if (head.rfind("HTTP/1.1 200 ", 0) != 0 || at == std::string::npos) return "head: " + head;
  // The announced length is settled before any of the body is read, so the loop can count up to
  // `want.size()` and needs no other end mark.
  if (std::stoull(head.substr(at + length_field.size())) != want.size()) return "head: " + head;
  std::vector<char> buf(1 << 16);
  for (std::size_t got = 0; got < want.size();) {
    pollfd p{s.fd(), POLLIN, 0};
    // The 20 seconds apply to each wait, not to the whole answer, so a slow but steady transfer
    // passes. A timeout (0) and a poll error (-1) both end the comparison.
    if (::poll(&p, 1, 20000) <= 0) return "no more after byte " + std::to_string(got);
    // Never asks for more than is still expected, which keeps the comparison below within `want`.
    ssize_t n = ::recv(s.fd(), buf.data(), std::min(buf.size(), want.size() - got), 0);
    if (n <= 0) return "closed after byte " + std::to_string(got);
    if (std::memcmp(buf.data(), want.data() + got, static_cast<std::size_t>(n)) != 0)
      return "differs within bytes " + std::to_string(got) + " to " + std::to_string(got + n);
    got += static_cast<std::size_t>(n);
  }
  return "";
}

// A read holds the file's bytes and a piece of its answer, never the whole JSON or Base64 text, which
// runs up to six times the file; the answer is the compact JSON the route has always given, byte for
// byte.
TEST_F(FileRoutes, ALargeReadTakesLittleMoreMemoryThanTheFile) {
  // 32 MiB, large enough that one additional copy of the content stands out against the daemon's
  // ordinary memory use.
  constexpr std::size_t kSize = std::size_t{32} << 20;
  // Escapes, sequences of every length and broken ones, cut anywhere by the answer's pieces.
  const std::string_view unit = "text \x01\"\\ é😀\xff\xe2\x82 \n\xf0\x9f\x98";
  std::string bytes;
  bytes.reserve(kSize);
  while (bytes.size() < kSize) bytes += unit;
  // Cuts the last repeat short, since 23 does not divide 33554432.
  bytes.resize(kSize);
  write_file(box_.home / "large.bin", bytes);
  // A small read first, so that what the daemon sets up for its first request is already in the
  // starting figure.
  ASSERT_EQ(post("/api/fs/read", R"({"path":"docs/a.txt"})", auth_).status, 200);
  // The peak never goes down, so the difference taken later covers both reads together, and the
  // order of the two encodings does not matter.
  const std::uint64_t before = peak_memory(daemon_->pid());
  ASSERT_GT(before, 0u);
  for (const bool base64 : {false, true}) {
    const std::string want =
        base64 ? json::compact(json::Json{{"base64", crypto::base64_encode(bytes)}, {"status", 200}})
               : json::compact(json::Json{{"status", 200}, {"text", utf8::lossy(bytes)}});
    const std::string body =
        base64 ? R"({"path":"large.bin","encoding":"base64"})" : R"({"path":"large.bin"})";
    // Written out by hand because the `request` helper returns an answer with its whole body,
    // while here it is to be compared piece by piece.
    const std::string raw = "POST /api/fs/read HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nContent-Type: application/json\r\n" + auth_ +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(answer_differs(port_, raw, want), "") << (base64 ? "base64" : "text");
  }
  const std::uint64_t grown = peak_memory(daemon_->pid()) - before;
  // The limit is 64 MiB. Base64 text of this file is about 43 MiB, so holding it together with the
  // 32 MiB of file bytes would come to about 75 MiB and fail.
  EXPECT_LT(grown, 2 * kSize) << "the peak grew by " << grown / 1024 << " KiB for a file of 32 MiB";
}

TEST_F(FileRoutes, WriteInPlaceWithParentsInsideOnly) {
  const std::string outside = "path is outside the home folder";
  // `written` counts bytes, not characters: `é` gives 2. Absent content means an empty file.
  // Unlike a read, a write does not act on `encoding`: `aGk=` is stored as those four characters.
  // Absent parent folders are made, as for `a/b/c.txt`, but a file in the place of a parent is an
  // error.
  Case cases[] = {
      {R"({"path":"new.txt"})", 200, R"({"status":200,"written":0})"},
      {R"({"path":"~/accent.txt","content":"é"})", 200, R"({"status":200,"written":2})"},
      {R"({"path":"a/b/c.txt","content":"deep"})", 200, R"({"status":200,"written":4})"},
      {R"({"path":"b64.txt","content":"aGk=","encoding":"base64"})", 200, R"({"status":200,"written":4})"},
      {R"({"path":"rel-in/through-link.txt","content":"in"})", 200, R"({"status":200,"written":2})"},
      {R"({"path":"link-out/evil.txt","content":"x"})", 403, outside},
      {R"({"path":"~/../evil.txt","content":"x"})", 403, outside},
      {R"({"path":"dangling-out","content":"x"})", 403, outside},
      {R"({"path":")" + (box_.root / "evil.txt").string() + R"(","content":"x"})", 403, outside},
      {R"({"path":"~/","content":"x"})", 400, "Is a directory (os error 21)"},
      {R"({"path":"docs/a.txt/x","content":"x"})", 400, "Not a directory (os error 20)"},
  };
  // Must exist with content before the requests run; otherwise the empty file found afterwards
  // would not prove truncation.
  write_file(box_.home / "new.txt", "old content to truncate");
  for (const auto& c : cases) {
    auto a = post("/api/fs/write", c.request, auth_);
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.body(), c.body) << c.request;
  }
  EXPECT_EQ(slurp(box_.home / "new.txt"), "");
  EXPECT_EQ(slurp(box_.home / "accent.txt"), "\xC3\xA9");
  EXPECT_EQ(slurp(box_.home / "a" / "b" / "c.txt"), "deep");
  EXPECT_EQ(slurp(box_.home / "b64.txt"), "aGk=");
  EXPECT_EQ(slurp(box_.home / "docs" / "through-link.txt"), "in");
  // A 403 alone does not show that nothing was created on the way, so the places the refused paths
  // lead to are looked at as well.
  EXPECT_FALSE(fs::exists(box_.root / "outside" / "evil.txt"));
  EXPECT_FALSE(fs::exists(box_.root / "evil.txt"));
  EXPECT_FALSE(fs::exists(box_.root / "outside" / "new.txt"));
}

TEST_F(FileRoutes, EveryRouteNeedsTheBearerToken) {
  const std::string refused = R"({"code":-32001,"message":"Missing or invalid MCP token"})";
  const std::string token = slurp(box_.data / "mcp_token");
  // No header, a wrong token, the right token under a lower-case scheme, and the right token
  // without a scheme. The last two show that the header must match `Bearer ` exactly.
  for (const std::string& auth :
       {std::string(), "Authorization: Bearer wrong\r\n"s, "Authorization: bearer " + token + "\r\n",
        "Authorization: " + token + "\r\n"}) {
    auto l = list("?path=docs", auth);
    EXPECT_EQ(l.status, 401);
    EXPECT_EQ(l.body(), refused);
    for (const char* route : {"/api/fs/read", "/api/fs/write", "/api/fs/ssh"}) {
      // One body with the fields of all three routes, so that a refusal cannot come from an absent
      // field.
      auto a = post(route, R"({"path":"docs/a.txt","content":"x","host":"h","op":"read"})", auth);
      EXPECT_EQ(a.status, 401) << route << " " << auth;
      EXPECT_EQ(a.body(), refused) << route;
    }
  }
  // Refused on the head: a body announced but never sent is not waited for.
  pexa::testing::Connection c(port_);
  // Announces 100000 bytes and sends none. A server that read the body before checking the token
  // would leave this exchange waiting.
  auto head_only = c.exchange("POST /api/fs/write HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(head_only.status, 401);
  // The refused writes above named this file with content `x`.
  EXPECT_EQ(slurp(box_.home / "docs" / "a.txt"), "hello");
}

TEST_F(FileRoutes, SshOperationsRunTheirRemoteCommands) {
  write_file(remote_ / "f.txt", "remote text\n");
  write_file(remote_ / "d" / "inner.txt", "x");
  fs::create_symlink("f.txt", remote_ / "l");
  std::string big(1'000'000, '\0');
  // A repeating run of 23 letters, so that a lost or misplaced block of a power-of-two size shifts
  // the letters and shows in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  big[500'000] = '\n';
  write_file(remote_ / "big.txt", big);
  std::string bytes = "\x00\x01\xfe\xff binary";
  write_file(remote_ / "bin.dat", bytes);
  write_file(remote_ / "blocker", "a file where a folder would go");

  // The remote exit code travels as `status` inside an HTTP 200: 1 for a file that cat cannot
  // open, 2 from ls for an absent folder, 255 when ssh itself fails. 65535 is -1 in sixteen
  // unsigned bits. A failed write still says `ok` in its body, so only `status` tells. An unknown
  // operation is answered with 502 instead.
  struct Case {
    json::Json body;
    int status;
    std::string answer;
  } cases[] = {
      {{{"host", "box"}, {"op", "read"}, {"path", "~/f.txt"}},
       200,
       R"({"body":"remote text\n","status":200})"},
      {{{"host", "box"}, {"op", "read"}, {"path", (remote_ / "f.txt").string()}},
       200,
       R"({"body":"remote text\n","status":200})"},
      {{{"host", "box"}, {"op", "read"}, {"path", "~/missing.txt"}}, 200, R"({"body":"","status":1})"},
      {{{"host", "box"}, {"op", "read"}, {"path", "~/bin.dat"}, {"encoding", "base64"}},
       200,
       R"({"body":")" + crypto::base64_encode(bytes) + R"(","status":200})"},
      {{{"host", "box"}, {"op", "read"}, {"path", "~/bin.dat"}},
       200,
       R"({"body":"","status":200})"},  // not UTF-8
      {{{"host", "box"}, {"op", "write"}, {"path", "~/new/dir/x.txt"}, {"content", "héllo"}},
       200,
       R"({"body":"ok","status":200})"},
      {{{"host", "box"}, {"op", "write"}, {"path", "plain.txt"}}, 200, R"({"body":"ok","status":200})"},
      {{{"host", "box"}, {"op", "write"}, {"path", "~/blocker/x.txt"}, {"content", "x"}},
       200,
       R"({"body":"ok","status":1})"},
      {{{"host", "box"}, {"op", "list"}, {"path", "~/missing"}}, 200, R"({"body":"","status":2})"},
      {{{"host", "unreachable"}, {"op", "read"}, {"path", "~/f.txt"}}, 200, R"({"body":"","status":255})"},
      {{{"host", "killed"}, {"op", "read"}, {"path", "~/f.txt"}}, 200, R"({"body":"","status":65535})"},
      {{{"host", "box"}, {"op", "LIST"}, {"path", "~/"}}, 502, "unknown ssh op: LIST"},
      {{{"host", "box"}, {"op", "read"}},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto a = ssh(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.body(), c.answer) << c.body.dump();
  }
  EXPECT_EQ(slurp(remote_ / "new" / "dir" / "x.txt"), "héllo");
  EXPECT_EQ(slurp(remote_ / "plain.txt"), "");
  EXPECT_FALSE(fs::exists(remote_ / "blocker" / "x.txt"));

  // A listing: find's type letter and the name, one entry per line, or ls's names without find -printf.
  auto listed = json::parse(ssh({{"host", "box"}, {"op", "list"}, {"path", "~/d/.."}}).body()).value();
  std::vector<std::string> lines;
  std::string body = listed["body"];
  for (std::size_t at = 0, nl; (nl = body.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(body.substr(at, nl - at));
  // find promises no order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"d d", "d new", "f big.txt", "f bin.dat", "f blocker", "f f.txt",
                                             "f plain.txt", "l l"}));
  EXPECT_EQ(listed["status"], 200);
  auto old = ssh({{"host", "old-find"}, {"op", "list"}, {"path", "~/d"}});
  EXPECT_EQ(old.body(), R"({"body":"inner.txt\n","status":200})");

  // More than a pipe holds comes back whole; Base64 as one line.
  auto whole = json::parse(ssh({{"host", "box"}, {"op", "read"}, {"path", "~/big.txt"}}).body()).value();
  // Compared down to a bool so that a failure does not print a million characters twice.
  EXPECT_EQ(whole["body"].get<std::string>() == big, true);
  auto b64 = json::parse(
                 ssh({{"host", "box"}, {"op", "read"}, {"path", "~/big.txt"}, {"encoding", "base64"}}).body())
                 .value();
  EXPECT_EQ(b64["body"].get<std::string>() == crypto::base64_encode(big), true);
}

TEST_F(FileRoutes, SshPathsStayLiteralAndHostsNeverBecomeOptions) {
  // One name with the characters a shell acts on: quotes, blanks, substitution in both forms, `;`,
  // `&`, a variable and a wildcard. Each embedded `touch` has a marker of its own, so a leftover
  // file tells which construct was run.
  const std::string name = "it's $(touch pwned1) `touch pwned2`; touch pwned3 & y \"q\" $HOME *.txt";
  auto w = ssh({{"host", "box"}, {"op", "write"}, {"path", "~/sub dir/" + name}, {"content", "literal"}});
  EXPECT_EQ(w.body(), R"({"body":"ok","status":200})");
  EXPECT_EQ(slurp(remote_ / "sub dir" / name), "literal");
  auto r = ssh({{"host", "box"}, {"op", "read"}, {"path", "~/sub dir/" + name}});
  EXPECT_EQ(r.body(), R"({"body":"literal","status":200})");
  // An absolute path is sent without the `$HOME` prefix, so its quoting needs a check of its own.
  auto abs = ssh({{"host", "box"}, {"op", "read"}, {"path", (remote_ / "sub dir" / name).string()}});
  EXPECT_EQ(abs.body(), R"({"body":"literal","status":200})");
  for (const char* marker : {"pwned1", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(remote_ / marker)) << marker;
    EXPECT_FALSE(fs::exists(remote_ / "sub dir" / marker)) << marker;
  }

  // Taken as an option, this would make ssh run `touch` as its proxy command.
  const std::string host = "-oProxyCommand=touch " + (box_.root / "proxied").string();
  auto h = ssh({{"host", host}, {"op", "read"}, {"path", "~/sub dir/" + name}});
  EXPECT_EQ(h.status, 200);
  auto calls = ssh_calls();
  ASSERT_FALSE(calls.empty());
  const std::vector<std::string> expected_head = {
      "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new", "--", host};
  // Eight fixed arguments and then the remote command as a single one. `--` stands directly before
  // the host and ends the options.
  ASSERT_EQ(calls.back().size(), expected_head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(calls.back().begin(), calls.back().end() - 1), expected_head);
  // Only `"$HOME"` is left for the remote shell to expand; the rest is in single quotes. A quote
  // inside the name closes them, adds an escaped quote and opens them again, so `it's` becomes
  // `'it'\''s'`.
  EXPECT_EQ(calls.back().back(),
            "cat -- \"$HOME\"/'sub dir/it'\\''s $(touch pwned1) `touch pwned2`; touch pwned3 & y "
            "\"q\" $HOME *.txt'");
}

// A path that begins with "-" names a file on the remote side; no command there takes it for an option.
TEST_F(FileRoutes, SshPathsBeginningWithADashAreNeverOptions) {
  write_file(remote_ / "keep.txt", "kept");
  // cat would print its usage for `--help` and number its lines for `-n`, so the contents read
  // back tell a file from an option.
  write_file(remote_ / "--help", "not a usage text");
  write_file(remote_ / "-n", "numbered? no");
  write_file(remote_ / "-d" / "inner.txt", "x");

  // find would take "-delete" for its expression and delete the entries of the remote home.
  auto deleted = ssh({{"host", "box"}, {"op", "list"}, {"path", "-delete"}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(slurp(remote_ / "keep.txt"), "kept");
  EXPECT_TRUE(fs::exists(remote_ / "-d" / "inner.txt"));
  // find takes an argument with a leading dash for its expression even after `--`, so the path
  // itself gets `./` in front. The ls fallback, which runs when find fails, carries the prefix as
  // well as `--`.
  EXPECT_EQ(ssh_calls().back().back(),
            "find './-delete' -mindepth 1 -maxdepth 1 -printf '%y %f\\n' 2>/dev/null || ls -1 -- './-delete'");

  // `-p/-made.txt` has a dash on both the folder to be made and the file, `-top.txt` on a file
  // that needs no new folder. `old-find` takes the listing through ls, whose lines carry no type
  // letter.
  struct Case {
    json::Json body;
    std::string answer;
  } cases[] = {
      {{{"host", "box"}, {"op", "read"}, {"path", "--help"}}, R"({"body":"not a usage text","status":200})"},
      {{{"host", "box"}, {"op", "read"}, {"path", "-n"}}, R"({"body":"numbered? no","status":200})"},
      {{{"host", "box"}, {"op", "read"}, {"path", "-n"}, {"encoding", "base64"}},
       R"({"body":")" + crypto::base64_encode("numbered? no") + R"(","status":200})"},
      {{{"host", "box"}, {"op", "list"}, {"path", "-d"}}, R"({"body":"f inner.txt\n","status":200})"},
      {{{"host", "old-find"}, {"op", "list"}, {"path", "-d"}}, R"({"body":"inner.txt\n","status":200})"},
      {{{"host", "box"}, {"op", "write"}, {"path", "-p/-made.txt"}, {"content", "w"}},
       R"({"body":"ok","status":200})"},
      {{{"host", "box"}, {"op", "write"}, {"path", "-top.txt"}, {"content", "t"}}, R"({"body":"ok","status":200})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh(c.body).body(), c.answer) << c.body.dump();
  EXPECT_EQ(slurp(remote_ / "-p" / "-made.txt"), "w");
  EXPECT_EQ(slurp(remote_ / "-top.txt"), "t");
  EXPECT_EQ(slurp(remote_ / "keep.txt"), "kept");
}

// ssh_run in this process, against the system's own ssh client and the fake one.
class ScopedPath {
 public:
  // The initializer copies the old value before the body runs `setenv`, after which the pointer
  // from `getenv` could no longer be relied on.
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  // A destructor, so that PATH is also put back when a failed ASSERT returns from the test early.
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(SshRun, TheRealClientReadsAHostStartingWithADashAsAHost) {
  Sandbox box;
  ScopedPath path("/usr/bin:/bin");
  if (!fs::exists("/usr/bin/ssh")) GTEST_SKIP() << "no ssh client";
  fs::path marker = box.root / "proxied";
  // If the first argument were read as an option, `true` would become the host and the proxy
  // command would create the marker. Read as a host, it leads to ssh's own failure code 255 and no
  // marker.
  auto r = ssh_run("-oProxyCommand=touch " + marker.string(), "true", std::nullopt, std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 255);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SshRun, TimeOutEndsTheClientAndAMissingClientFailsToStart) {
  Sandbox box;
  {
    ScopedPath path(kFakeSsh + ":/usr/bin:/bin");
    ::setenv("FAKE_SSH_REMOTE_HOME", box.root.c_str(), 1);
    // Running out of time is an error of the call, not an exit code, so a caller cannot take it
    // for an answer from the remote side.
    auto slow = ssh_run("sleepy", "true", std::nullopt, std::chrono::seconds(1));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "ssh timeout");
    // `cat` ends only when its input is closed, so this also shows that the runner closes it after
    // the text; otherwise the call would run into its 60 seconds.
    auto fed = ssh_run("box", "cat", std::string("fed through\n"), std::chrono::seconds(60));
    ASSERT_TRUE(fed) << fed.error();
    EXPECT_EQ(fed->output, "fed through\n");
    ::unsetenv("FAKE_SSH_REMOTE_HOME");
  }
  // The earlier PATH change ended with its block. With only a folder that does not exist to
  // search, no client can be found.
  ScopedPath empty((box.root / "no-such-folder").string());
  auto missing = ssh_run("box", "true", std::nullopt, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  // Only the beginning is compared, since the rest is the reason for the failed start and may
  // differ between systems.
  EXPECT_EQ(missing.error().rfind("ssh spawn: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace pexa::daemon
