#include "daemon/fs_routes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "../../http/tests/raw_client.hpp"
#include "common/beneath.hpp"
#include "common/json.hpp"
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
  Sandbox box;
  write_file(box.home / "swap" / "file.txt", "inside");
  write_file(box.root / "outside" / "file.txt", "secret");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", box.home.c_str(), 1);

  auto where = jailed("~/swap/file.txt");
  ASSERT_TRUE(where) << where.error().message;
  fs::rename(box.home / "swap", box.home / "was-swap");
  fs::create_directory_symlink(box.root / "outside", box.home / "swap");
  auto fd = beneath::open(where->root, where->rel, O_RDONLY);
  EXPECT_FALSE(fd);
  if (fd) ::close(*fd);

  auto outside = jailed("~/swap/file.txt");  // checked again now: refused
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().status, 403);
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(box_.data / "config.json", "{\"port\":0}");
    write_file(box_.home / "docs" / "a.txt", "hello");
    write_file(box_.home / "bad.bin", std::string("a\xff"
                                                  "b\xc3",
                                                  4));
    write_file(box_.root / "outside" / "secret.txt", "secret");
    fs::create_directory_symlink(box_.root / "outside", box_.home / "link-out");
    fs::create_directory_symlink(box_.home / "docs", box_.home / "link-in");  // absolute, stays inside
    fs::create_directory_symlink("docs", box_.home / "rel-in");               // relative, stays inside
    fs::create_symlink("docs/a.txt", box_.home / "file-link");
    daemon_ = std::make_unique<DaemonProcess>(box_.env());
    auto p = daemon_->wait_listening();
    ASSERT_TRUE(p);
    port_ = *p;
    auth_ = "Authorization: Bearer " + slurp(box_.data / "mcp_token") + "\r\n";
  }

  pexa::testing::Answer list(const std::string& query, const std::string& auth) {
    return request(port_, "GET", "/api/fs/list" + query, auth);
  }
  pexa::testing::Answer post(const std::string& route, const std::string& body, const std::string& auth) {
    return request(port_, "POST", route, "Content-Type: application/json\r\n" + auth, body);
  }
  std::string home() const { return box_.home.string(); }

  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
  std::string auth_;
};

struct Case {
  std::string request;  // the query of a list, the JSON body of a read or write
  int status;
  std::string body;  // exact answer
};

TEST_F(FileRoutes, ListStaysInTheHomeFolder) {
  const std::string outside = "path is outside the home folder";
  auto docs = R"({"entries":[{"name":"a.txt","type":"file"}],"path":")" + home() + R"(/docs"})";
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
  std::map<std::string, std::string> types;
  for (const auto& e : j["entries"]) types[e["name"]] = e["type"];
  std::map<std::string, std::string> expected = {{"docs", "dir"},      {"bad.bin", "file"},
                                                 {"link-out", "file"}, {"link-in", "file"},
                                                 {"rel-in", "file"},   {"file-link", "file"}};
  EXPECT_EQ(types, expected);
}

TEST_F(FileRoutes, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
  write_file(box_.home / "odd" / std::string("n\xe9w.txt"), "x");
  auto a = list("?path=odd", auth_);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body()).value()["entries"][0]["name"], "n\xEF\xBF\xBDw.txt");
}

TEST_F(FileRoutes, ReadTextOrBase64) {
  const std::string outside = "path is outside the home folder";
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
  auto plain =
      request(port_, "POST", "/api/fs/read", "Content-Type: text/plain\r\n" + auth_, R"({"path":"a"})");
  EXPECT_EQ(plain.status, 415);
}

TEST_F(FileRoutes, WriteInPlaceWithParentsInsideOnly) {
  const std::string outside = "path is outside the home folder";
  Case cases[] = {
      {R"({"path":"new.txt"})", 200, R"({"status":200,"written":0})"},
      {R"({"path":"~/accent.txt","content":"é"})", 200, R"({"status":200,"written":2})"},
      {R"({"path":"a/b/c.txt","content":"deep"})", 200, R"({"status":200,"written":4})"},
      {R"({"path":"b64.txt","content":"aGk=","encoding":"base64"})", 200, R"({"status":200,"written":4})"},
      {R"({"path":"rel-in/through-link.txt","content":"in"})", 200, R"({"status":200,"written":2})"},
      {R"({"path":"link-out/evil.txt","content":"x"})", 403, outside},
      {R"({"path":"~/../evil.txt","content":"x"})", 403, outside},
      {R"({"path":")" + (box_.root / "evil.txt").string() + R"(","content":"x"})", 403, outside},
      {R"({"path":"~/","content":"x"})", 400, "Is a directory (os error 21)"},
      {R"({"path":"docs/a.txt/x","content":"x"})", 400, "Not a directory (os error 20)"},
  };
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
  EXPECT_FALSE(fs::exists(box_.root / "outside" / "evil.txt"));
  EXPECT_FALSE(fs::exists(box_.root / "evil.txt"));
}

TEST_F(FileRoutes, EveryRouteNeedsTheBearerToken) {
  const std::string refused = R"({"code":-32001,"message":"Missing or invalid MCP token"})";
  const std::string token = slurp(box_.data / "mcp_token");
  for (const std::string& auth :
       {std::string(), "Authorization: Bearer wrong\r\n"s, "Authorization: bearer " + token + "\r\n",
        "Authorization: " + token + "\r\n"}) {
    auto l = list("?path=docs", auth);
    EXPECT_EQ(l.status, 401);
    EXPECT_EQ(l.body(), refused);
    for (const char* route : {"/api/fs/read", "/api/fs/write", "/api/fs/ssh"}) {
      auto a = post(route, R"({"path":"docs/a.txt","content":"x","host":"h","op":"read"})", auth);
      EXPECT_EQ(a.status, 401) << route << " " << auth;
      EXPECT_EQ(a.body(), refused) << route;
    }
  }
  EXPECT_EQ(slurp(box_.home / "docs" / "a.txt"), "hello");
}

}  // namespace
}  // namespace pexa::daemon
