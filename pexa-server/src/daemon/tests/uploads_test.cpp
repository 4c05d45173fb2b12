/*
 * Checks the upload names and routes and the crash-log and crash-report routes against what lies
 * on disk. Two tests call the naming functions directly; the others use a fixture that starts a
 * daemon process over a sandbox, sends it raw HTTP requests and then reads or prepares files under
 * the sandbox's data folder. Steps inside a test depend on their order: folders that the daemon
 * creates on first use are examined, removed or replaced by plain files as the test goes on.
 */
#include "daemon/uploads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::DaemonProcess;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

// The second argument, 77, is the number that ends the placeholder when no usable component is
// left. Trailing slashes and a trailing "." are skipped, so "a/c.txt/." gives "c.txt", while a
// last component of ".." is not resolved: "a/../" gives "unknown_77", not "a".
TEST(UploadNames, LastComponentOrPlaceholder) {
  struct Case {
    const char* filename;
    const char* stored;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a/c.txt/", "c.txt"},
      {"a/c.txt/.", "c.txt"},
      {"../../x.txt", "x.txt"},
      {"/etc/passwd", "passwd"},
      {".hidden", ".hidden"},
      {"..\\..\\win.txt", "..\\..\\win.txt"},  // a backslash is no separator here
      {"", "unknown_77"},
      {"/", "unknown_77"},
      {".", "unknown_77"},
      {"..", "unknown_77"},
      {"a/..", "unknown_77"},
      {"a/../", "unknown_77"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_stored_name(c.filename, 77), c.stored) << c.filename;
  // The explicit length keeps the NUL byte and the "y" in the view; a plain literal would end at
  // "x". A name with a NUL in it gets the placeholder.
  EXPECT_EQ(upload_stored_name(std::string_view("x\0y", 3), 5), "unknown_5");
}

// Only the last extension counts and its case must match: "1-a.tar.gz" is looked up as ".gz" and
// "1-a.PNG" as ".PNG", and both fall back to octet-stream. ".png" is a hidden file without an
// extension to std::filesystem, and a stray byte after "png" makes a different extension.
TEST(UploadNames, ContentTypeByExactExtension) {
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"1-a.html", "text/html"},
      {"1-a.js", "application/javascript"},
      {"1-a.mjs", "application/javascript"},
      {"1-a.css", "text/css"},
      {"1-a.txt", "text/plain"},
      {"1-a.pdf", "application/pdf"},
      {"1-a.png", "image/png"},
      {"1-a.jpg", "image/jpeg"},
      {"1-a.jpeg", "image/jpeg"},
      {"1-a.gif", "image/gif"},
      {"1-a.webp", "image/webp"},
      {"1-a.svg", "image/svg+xml"},
      {"1-a.PNG", "application/octet-stream"},
      {"1-a.tar.gz", "application/octet-stream"},
      {"1-noext", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"x.png\xff", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_content_type(fs::path("/u") / c.file), c.type) << c.file;
}

// Each test gets its own sandbox and daemon. The daemon is declared after the sandbox and so is
// destroyed first, while its folders still exist.
class Uploads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be written before the daemon starts. Port 0 lets the system pick a free port, which is
    // why the real one is taken from wait_listening below.
    write_file(box_.data / "config.json", "{\"port\":0}");
    auto env = box_.env();
    // The crash-log test relies on this setting for its request to /api/debug/panic.
    env["PEXA_TEST_PANIC_ROUTE"] = "1";
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto p = daemon_->wait_listening();
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with port_
    // still 0.
    ASSERT_TRUE(p);
    port_ = *p;
  }

  // The query goes into the request line as it is: callers write the "?" and the percent escapes
  // themselves.
  pexa::testing::Answer post_upload(const std::string& query, const std::string& bytes) {
    return request(port_, "POST", "/api/ui/upload" + query, "Content-Type: application/octet-stream\r\n",
                   bytes);
  }
  pexa::testing::Answer serve(const std::string& path) {
    return request(port_, "GET", "/api/ui/uploads?path=" + percent(path));
  }
  // Escapes each byte outside letters, digits and "/.-_", so that paths with other characters
  // survive the query string. The loop takes unsigned bytes because a negative value would be
  // invalid for isalnum and would index before the hex table.
  static std::string percent(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // For byte 0xC3 the high half is 12, "C", and the low half is 3, giving "%C3".
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }
  fs::path uploads() const { return box_.data / "uploads"; }

  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(Uploads, StoresUnderTimeAndCleanedNameAndAnswersWhere) {
  auto a = post_upload("?filename=..%2F..%2Fx.txt", "hello");
  ASSERT_EQ(a.status, 200) << a.body();
  auto j = json::parse(a.body()).value();
  // The answer repeats the decoded name as the client sent it; only the name on disk loses its
  // folders.
  EXPECT_EQ(j["name"], "../../x.txt");
  EXPECT_EQ(j["size"], 5);
  fs::path stored = j["path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), uploads());
  // Thirteen digits hold the current time in milliseconds since the epoch.
  EXPECT_TRUE(std::regex_match(stored.filename().string(), std::regex("[0-9]{13}-x\\.txt")));
  EXPECT_EQ(slurp(stored), "hello");
  // The whole text is compared to pin the key order and the compact form as well; json::compact
  // quotes and escapes the path.
  EXPECT_EQ(a.body(), R"({"name":"../../x.txt","path":)" + json::compact(json::Json(stored.string())) +
                          R"(,"size":5})");

  // An empty name: two readings of the clock.
  auto e = post_upload("?filename=", "");
  ASSERT_EQ(e.status, 200);
  fs::path empty = json::parse(e.body()).value()["path"].get<std::string>();
  // The digits before the dash and those in the placeholder may differ by a tick, so the pattern
  // does not ask for equal numbers.
  EXPECT_TRUE(std::regex_match(empty.filename().string(), std::regex("[0-9]{13}-unknown_[0-9]{13}")));
  EXPECT_EQ(fs::file_size(empty), 0u);

  // The last "filename" counts; "+" and escapes are decoded.
  auto last = post_upload("?filename=first.txt&filename=my+notes%20%C3%A9.md", "x");
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(json::parse(last.body()).value()["name"], "my notes é.md");

  // The system's own refusals: a name too long for the file system, a file where the folder should be.
  auto long_name = post_upload("?filename=" + std::string(300, 'n'), "x");
  EXPECT_EQ(long_name.status, 500);
  EXPECT_EQ(long_name.body(), R"x({"error":"failed to write file: File name too long (os error 36)"})x");
  // Comes after the uploads that need a working folder: from here on a plain file occupies its
  // path.
  fs::remove_all(uploads());
  write_file(uploads(), "not a folder");
  auto no_folder = post_upload("?filename=a.txt", "x");
  EXPECT_EQ(no_folder.status, 500);
  // rfind with position 0 tests for a prefix; the rest is the system's own message and is left
  // open.
  EXPECT_EQ(no_folder.body().rfind(R"({"error":"failed to create uploads dir: )", 0), 0u) << no_folder.body();

  // A missing parameter is refused, unlike the empty "filename=" above. The uploads path is still
  // a plain file here, so the 400 also shows that the parameter is checked before the folder is
  // created.
  for (const char* q : {"", "?", "?name=a.txt"}) {
    auto refused = post_upload(q, "x");
    EXPECT_EQ(refused.status, 400) << q;
    EXPECT_EQ(refused.body(), R"({"error":"filename parameter required"})");
  }
}

// The limit is inclusive: 25 * 1024 * 1024 = 26,214,400 bytes pass and 26,214,401 do not. Distinct
// first and last bytes reveal a body that lost or shifted an end.
TEST_F(Uploads, TwentyFiveMebibytesAreStoredAndOneByteMoreIsRefused) {
  std::string body(kMaxUploadBytes, 'u');
  body.front() = '<';
  body.back() = '>';
  auto ok = post_upload("?filename=big.bin", body);
  ASSERT_EQ(ok.status, 200) << ok.body();
  fs::path stored = json::parse(ok.body()).value()["path"].get<std::string>();
  EXPECT_EQ(fs::file_size(stored), 26'214'400u);
  // Compared as a bool, so a mismatch does not print two strings of 25 MiB.
  EXPECT_EQ(slurp(stored) == body, true);

  body.push_back('!');
  auto refused = post_upload("?filename=bigger.bin", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body(), R"({"error":"failed to read request body"})");
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  // The refused upload must leave nothing behind, not even a partial file under its name. The
  // stored "big.bin" does not contain "bigger" and is not counted.
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(uploads()))
    files += f.path().filename().string().find("bigger") != std::string::npos;
  EXPECT_EQ(files, 0u);
}

TEST_F(Uploads, ServingStaysInsideTheUploadsFolder) {
  // Before the first upload there is no folder to resolve.
  write_file(box_.root / "elsewhere.txt", "x");
  auto early = serve((box_.root / "elsewhere.txt").string());
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(early.body(), R"({"error":"uploads directory error"})");

  auto up = post_upload("?filename=photo.PNG", std::string("\x89PNG\r\n", 6));
  fs::path stored = json::parse(up.body()).value()["path"].get<std::string>();
  auto png = serve(stored.string());
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body(), std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(png.header("Content-Type"), "application/octet-stream");  // case-sensitive match
  EXPECT_EQ(png.header("X-Content-Type-Options"), "nosniff");

  // "uploads2" begins with the text "uploads", so a check by string prefix instead of by path
  // component would let this file through.
  write_file(box_.data / "uploads2" / "x.txt", "beside");
  write_file(box_.data / "secret.txt", "secret");
  // The link lies inside the folder but its target does not; the target decides.
  fs::create_symlink(box_.data / "secret.txt", uploads() / "link-out.txt");
  fs::create_directory(uploads() / "folder");
  ASSERT_EQ(::mkfifo((uploads() / "pipe").c_str(), 0600), 0);
  // The statuses tell the stages apart: 403 for a path that cannot be resolved or resolves to a
  // place outside, 404 for something inside that is no regular file. The last case goes through
  // "." and still reaches the stored picture.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {(uploads() / ".." / "secret.txt").string(), 403, R"({"error":"path not allowed"})"},
      {(box_.data / "uploads2" / "x.txt").string(), 403, R"({"error":"path not allowed"})"},
      {(uploads() / "link-out.txt").string(), 403, R"({"error":"path not allowed"})"},
      {"/etc/hostname", 403, R"({"error":"path not allowed"})"},
      {(uploads() / "missing.txt").string(), 403, R"({"error":"invalid path"})"},
      {(uploads() / "folder").string(), 404, "file not found"},
      {(uploads() / "pipe").string(), 404, "file not found"},  // never waits for a writer
      {(uploads() / "." / stored.filename()).string(), 200, std::string("\x89PNG\r\n", 6)},
  };
  for (const auto& c : cases) {
    auto a = serve(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body(), c.body) << c.path;
  }
  auto none = request(port_, "GET", "/api/ui/uploads");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body(), R"({"error":"path parameter required"})");
}

// Each case uploads the same bytes, so the type and the policy can only come from the extension.
// HTML, SVG and JavaScript get the sandbox directive, PDF does not.
TEST_F(Uploads, UploadedDocumentsAreServedSandboxed) {
  struct Case {
    const char* name;
    const char* type;
    bool sandboxed;
  } cases[] = {
      {"page.html", "text/html", true},
      {"drawing.svg", "image/svg+xml", true},
      {"code.js", "application/javascript", true},
      {"doc.pdf", "application/pdf", false},
  };
  for (const auto& c : cases) {
    auto up = post_upload(std::string("?filename=") + c.name, "<script>alert(1)</script>");
    ASSERT_EQ(up.status, 200);
    auto a = serve(json::parse(up.body()).value()["path"].get<std::string>());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << c.name;
    // No other site may frame an upload either.
    EXPECT_EQ(a.header("Content-Security-Policy"),
              c.sandboxed ? "sandbox; frame-ancestors 'none'" : "frame-ancestors 'none'")
        << c.name;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY") << c.name;
  }
}

TEST_F(Uploads, CrashLogsListTheFiveNewestRegularFiles) {
  auto empty = request(port_, "GET", "/api/ui/crash-logs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body(), R"({"logs":[]})");

  // One real crash log from a failing request, beside older ones written here.
  ASSERT_EQ(request(port_, "GET", "/api/debug/panic").status, 0);
  fs::path logs = box_.data / "crash_logs";
  std::vector<fs::path> real;
  for (const auto& e : fs::directory_iterator(logs)) real.push_back(e.path());
  ASSERT_EQ(real.size(), 1u);
  auto now = fs::file_time_type::clock::now();
  // Times are set by hand because files written in quick succession could share one. File 1
  // becomes 99 hours old and file 7 becomes 93.
  for (int i = 1; i <= 7; ++i) {
    fs::path p = logs / ("panic-" + std::to_string(1000 + i) + ".log");
    write_file(p, "log " + std::to_string(i));
    fs::last_write_time(p, now - std::chrono::hours(100 - i));  // 7 is the newest of these
  }
  // Rewriting the file renews its time, so the 100 - 6 = 94 hours are set again afterwards.
  write_file(logs / "panic-1006.log", std::string("bad \xff utf-8"));
  fs::last_write_time(logs / "panic-1006.log", now - std::chrono::hours(94));
  // Neither a link to a log nor a folder may take one of the five places, although both were
  // created just now.
  fs::create_symlink(logs / "panic-1007.log", logs / "zz-link.log");
  fs::create_directory(logs / "a-folder");
  // Puts the real log ahead of the others, the youngest of which is 93 hours old.
  fs::last_write_time(real[0], now);

  auto a = request(port_, "GET", "/api/ui/crash-logs");
  ASSERT_EQ(a.status, 200);
  auto list = json::parse(a.body()).value()["logs"];
  // Eight regular files compete: the real log and seven written ones. The real one and 1007 to
  // 1004 remain; 1003 to 1001 drop out.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0]["filename"], real[0].filename().string());
  EXPECT_NE(list[0]["content"].get<std::string>().find("deliberate failure for the crash-report test"),
            std::string::npos);
  const char* rest[] = {"panic-1007.log", "panic-1006.log", "panic-1005.log", "panic-1004.log"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i + 1]["filename"], rest[i]);
  EXPECT_EQ(list[1]["content"], "log 7");
  // A log that is not valid UTF-8 keeps its place in the list, with a fixed text as its content.
  EXPECT_EQ(list[2]["content"], "Error reading log file");
  EXPECT_EQ(list[3]["content"], "log 5");
}

// The report is parsed and written anew, with keys sorted at each level and an indent of two
// spaces. Any JSON value will do, not only an object.
TEST_F(Uploads, CrashReportsAreStoredAsPrettySortedJson) {
  struct Case {
    std::string body;
    std::string stored;
  } cases[] = {
      {R"({"message":"boom","stack":"at X","time":1,"browser":{"ua":"x","lang":"ru"}})",
       "{\n  \"browser\": {\n    \"lang\": \"ru\",\n    \"ua\": \"x\"\n  },\n  \"message\": \"boom\",\n"
       "  \"stack\": \"at X\",\n  \"time\": 1\n}"},
      {R"("just text")", R"("just text")"},
      {"42", "42"},
  };
  fs::path dir = box_.data / "crashes";
  // The folder is removed before each case, so the daemon has to create it again and exactly one
  // file can be expected in it.
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    auto a = request(port_, "POST", "/api/ui/crash-report", "Content-Type: application/json\r\n", c.body);
    ASSERT_EQ(a.status, 200) << a.body();
    EXPECT_EQ(a.body(), R"({"message":"crash report saved","ok":true})");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("crash-report-[0-9]{13}\\.json")));
    EXPECT_EQ(slurp(files[0]), c.stored);
  }
  // "{}" is valid JSON, so the 415 comes from the content type alone; "{" under the right type
  // then gives 400.
  auto not_json = request(port_, "POST", "/api/ui/crash-report", "Content-Type: text/plain\r\n", "{}");
  EXPECT_EQ(not_json.status, 415);
  auto broken = request(port_, "POST", "/api/ui/crash-report", "Content-Type: application/json\r\n", "{");
  EXPECT_EQ(broken.status, 400);

  // A file where the folder should be: the system's text.
  fs::remove_all(dir);
  write_file(dir, "not a folder");
  auto blocked = request(port_, "POST", "/api/ui/crash-report", "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(blocked.status, 500);
  // This refusal is bare text, whereas the upload route wraps its own in a JSON object.
  EXPECT_EQ(blocked.body().rfind("failed to create crashes dir: ", 0), 0u) << blocked.body();
}

}  // namespace
}  // namespace pexa::daemon
