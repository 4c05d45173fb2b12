// The real program over raw pipes: the bytes an SDK would hide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "common/json.hpp"
#include "common/names.hpp"
#include "mcp/stdio.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

using testing::McpChild;
using testing::TempDir;
namespace fs = std::filesystem;

// Gives each test its own temporary root holding one package `p` with one canvas `c`. The child
// process is started by the test body, not here, so a test can add files to the root before the
// server sees it.
class StdioPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test tries to start a
    // binary that was not built.
    if (!fs::exists(testing::server_binary()))
      GTEST_SKIP() << "pexa-server is not built in this configuration";
    tmp.write("root/p/qac.json", R"({"id":"p","title":"P","version":"1.0"})");
    tmp.write("root/p/canvases/c/manifest.json", "{}");
  }
  fs::path root() const { return tmp.path() / "root"; }
  TempDir tmp;
};

// Eleven input lines must give seven replies: the three blank ones and the notification are
// silent, the latter even though it carries an id.
TEST_F(StdioPipeTest, RepliesAreCompactSortedAndInInputOrder) {
  // Diagnostics at every level go to standard error; standard output holds the replies alone.
  McpChild child(root(), {{"SPDLOG_LEVEL", "trace"}});
  ASSERT_TRUE(child.started());
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"
      "\n"
      "   \n"
      "\t \r\n"
      "{\"method\":\"ping\",\"jsonrpc\":\"2.0\"}\r\n"
      "{\"id\":\"s\",\"method\":\"notifications/initialized\"}\n"
      "{\"id\":1,\"method\":\"nope\"}\n"
      "{\"id\":2,\"method\":5}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"list_qacs\"}}\n"
      "  {\"id\":4,\"method\":\"ping\"}  \n"
      "{\"id\":5,\"method\":\"ping\"}";  // last line without a line feed
  // The whole input goes out before anything is read, and closing it lets the server finish, so
  // read_all can run to the end of the output.
  ASSERT_TRUE(child.send(input));
  child.close_input();
  std::string out = child.read_all();
  // One comparison of the full text pins order, key sorting and silence at once; a stray log line
  // on standard output would fail it too. A request without an id is answered with id null, and a
  // method that is not a string is reported with an empty name.
  EXPECT_EQ(
      out,
      "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"error\":{\"code\":-32000,\"message\":\"method not supported: "
      "nope\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32000,\"message\":\"method not supported: \"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"[{\\\"canvases\\\":[\\\"c\\\"],"
      "\\\"has_agent_doc\\\":false,\\\"id\\\":\\\"p\\\",\\\"title\\\":\\\"P\\\",\\\"version\\\":\\\"1.0\\\"}]"
      "\","
      "\"type\":\"text\"}]}}\n"
      "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(StdioPipeTest, BadLinesGetAParseErrorWithIdNullAndTheLoopGoesOn) {
  McpChild child(root());
  ASSERT_TRUE(child.started());
  // The NUL case needs its explicit length: the JSON text takes 24 bytes and the NULs follow it,
  // whereas building from a plain C string would stop at the first NUL and give a valid ping.
  const std::string bad_lines[] = {
      "{\"id\":1,\"method\":\"ping\"",          // unfinished object
      "{\"id\":1,\"method\":\"p\xff\xfeng\"}",  // not UTF-8 inside a string
      "\xc3\x28",                               // not UTF-8 at all
      "{\"id\":1,\"method\":\"ping\"} trailing",
      std::string("{\"id\":1,\"method\":\"ping\"}\0", 26),  // a NUL byte
      std::string(200, '['),                                // nesting past the reader's limit
  };
  for (const std::string& line : bad_lines) {
    // Each bad line travels together with a good ping, so the second reply shows that reading
    // resumed exactly at the next line feed.
    ASSERT_TRUE(child.send(line + "\n{\"id\":\"after\",\"method\":\"ping\"}\n"));
    auto reply = child.read_line();
    ASSERT_TRUE(reply) << line;
    auto v = json::parse(*reply);
    ASSERT_TRUE(v) << *reply;
    // Only the start and the end of the reply are fixed; the parser's own wording in between
    // differs from case to case.
    EXPECT_EQ(reply->rfind("{\"error\":{\"code\":-32700,\"message\":\"parse error: ", 0), 0u) << *reply;
    EXPECT_TRUE((*v)["id"].is_null());
    const std::string tail = "},\"id\":null,\"jsonrpc\":\"2.0\"}";
    EXPECT_EQ(reply->substr(reply->size() - tail.size()), tail);
    // An absent reply compares unequal to the text, so a silent server fails here without a
    // dereference of an empty optional.
    EXPECT_EQ(child.read_line(), "{\"id\":\"after\",\"jsonrpc\":\"2.0\",\"result\":{}}") << line;
  }
  child.close_input();
  // Nothing may be left over: each round has already consumed its two replies.
  EXPECT_EQ(child.read_all(), "");
  EXPECT_EQ(child.wait(), 0);
}

// The loop over a pair of pipes with a small line limit: a line past it is answered with a parse
// error whatever it holds, never kept whole, and the lines after it are read as usual.
TEST(StdioLines, ALineLongerThanTheLimitGetsAParseErrorAndTheNextLinesAreRead) {
  constexpr std::size_t kLimit = 64;
  int in[2], out[2];
  // The server reads in[0] and writes out[1]; the test holds the opposite ends, in[1] and out[0].
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  TempDir tmp;
  // The thread closes out[1] once serve_lines returns. Without that the read loop below would
  // never see the end of the output and the test would hang.
  std::thread server([&] {
    serve_lines(McpCatalog{tmp.path()}, in[0], out[1], kLimit);
    ::close(out[1]);
  });
  const std::string ping = R"({"id":1,"method":"ping"})";
  // The ping is 24 bytes, so 40 spaces bring it to 64; trailing spaces keep it valid JSON.
  const std::string at_limit = ping + std::string(kLimit - ping.size(), ' ');  // exactly the limit
  const std::string input = at_limit + "\n" +               // read
                            at_limit + "\r\n" +             // read: the carriage return is no part of it
                            at_limit + " \n" +              // one byte too long
                            std::string(1 << 20, '[') + "\n" +  // far too long, in many reads
                            ping + "\n" +                   // read again
                            at_limit + "x";                  // too long, and the input ends inside it
  // The input is over 1 MiB, more than a pipe usually holds, so writing blocks until the server
  // has read. A thread of its own lets the main one drain replies meanwhile.
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size();) {
      // A pipe may take only part of the data, so `at` advances by what was really written. On an
      // error the loop stops, and closing in[1] still ends the server's input.
      ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string got;
  char buf[4096];
  // Reads until every write end of the output is closed, which happens after the last reply.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  writer.join();
  server.join();
  ::close(in[0]);
  ::close(out[0]);
  const std::string answered = R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
  const std::string too_long =
      R"({"error":{"code":-32700,"message":"parse error: line longer than 64 bytes"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  // One reply for each of the six lines, in order. The last line is over the limit and has no line
  // feed, yet it still gets its error.
  EXPECT_EQ(got, answered + answered + too_long + too_long + answered + too_long);
}

// The daemon's own limit: a line of 64 MiB and one byte, then a request that is answered.
TEST_F(StdioPipeTest, ALineOverSixtyFourMibIsAnsweredAndTheServerGoesOn) {
  McpChild child(root());
  ASSERT_TRUE(child.started());
  // The line is spaces alone, which at a normal length would be skipped in silence; a reply
  // therefore proves that the length is judged before blankness. Sending needs a thread because
  // the data far exceeds a pipe's buffer.
  std::thread writer([&] {
    child.send(std::string(kMaxLineBytes + 1, ' ') + "\n{\"id\":2,\"method\":\"ping\"}\n");
  });
  // Both replies are read before the join, so the test does not wait on a writer that is itself
  // waiting for the server.
  auto first = child.read_line();
  auto second = child.read_line();
  writer.join();
  ASSERT_TRUE(first && second);
  // 64 * 1024 * 1024 = 67108864, the limit itself and not the length of the line received.
  EXPECT_EQ(*first,
            R"({"error":{"code":-32700,"message":"parse error: line longer than 67108864 bytes"},"id":null,)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ(*second, R"({"id":2,"jsonrpc":"2.0","result":{}})");
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(StdioPipeTest, InstructionsAreCutAtTheLimit) {
  // Forty more packages with 23-character titles make the list too long to fit. They are written
  // before the child starts.
  for (int i = 0; i < 40; ++i) {
    std::string id = "package_" + std::to_string(i);
    tmp.write("root/" + id + "/qac.json",
              R"({"id":")" + id + R"(","title":"Длинное название пакета","version":"1.0.0"})");
  }
  McpChild child(root());
  ASSERT_TRUE(child.send("{\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"));
  auto reply = child.read_line();
  ASSERT_TRUE(reply);
  auto v = json::parse(*reply);
  ASSERT_TRUE(v);
  std::string text = (*v)["result"]["instructions"].get<std::string>();
  // The limit counts code points, not bytes: one Cyrillic letter is two bytes in UTF-8, so a byte
  // count would come out much higher. The lower bound shows that the text was filled close to the
  // limit and not cut far too early.
  EXPECT_LE(names::code_points(text), 1500u);
  EXPECT_GT(names::code_points(text), 1400u);
  EXPECT_EQ(text.back(), '.');
  EXPECT_EQ(text.rfind("PEXA — домашний агент-монтажёр. Установленные QAC:\n", 0), 0u);
  // Sorted keys put `capabilities` before `instructions`, and `protocolVersion` and `serverInfo`
  // after it, hence one check at the front and one at the end.
  EXPECT_EQ(
      reply->rfind(
          "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"instructions\":", 0),
      0u);
  EXPECT_NE(reply->find("\"protocolVersion\":\"2024-11-05\",\"serverInfo\":{\"name\":\"quorvane-pexa-core\","
                        "\"version\":\"0.2.12\"}}}"),
            std::string::npos);
}

TEST_F(StdioPipeTest, ClosedOutputDoesNotStopTheServer) {
  McpChild child(root());
  // Writing to a pipe with no reader raises SIGPIPE, which by default kills the process; the exit
  // status of 0 below rules that out.
  child.close_output();
  // Every reply now fails to write; the server keeps reading and runs the requests.
  for (int i = 0; i < 50; ++i) {
    // The calls have a visible effect on disk, since replies can no longer show that a request
    // ran.
    std::string req = "{\"id\":" + std::to_string(i) +
                      ",\"method\":\"tools/call\",\"params\":{\"name\":\"create_canvas\",\"arguments\":"
                      "{\"qac_id\":\"p\",\"name\":\"n" +
                      std::to_string(i) + "\"}}}\n";
    ASSERT_TRUE(child.send(req));
  }
  child.close_input();
  // Waiting comes before the file check, because until the process has ended the last request may
  // still be in progress.
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(fs::is_regular_file(root() / "p/canvases/n49/manifest.json"));
}

// Requests from the valid forms, then mutated: bytes flipped, inserted, dropped, cut and repeated.
class LineFuzzer {
 public:
  // A fixed seed repeats the same lines on each run with the same standard library, so a failure
  // can be reproduced.
  explicit LineFuzzer(unsigned seed) : rng_(seed) {}

  // Of 100 draws, 0 to 9 give up to 300 random bytes, 10 to 39 an untouched seed request and 40 to
  // 99 a mutated one.
  std::string next() {
    static const char* kSeeds[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
        R"({"id":3,"method":"tools/call","params":{"name":"list_qacs","arguments":{}}})",
        R"({"id":4,"method":"tools/call","params":{"name":"open_canvas","arguments":{"qac_id":"p","canvas":"c"}}})",
        R"({"id":5,"method":"tools/call","params":{"name":"read_doc","arguments":{"qac_id":"p","path":"docs/A.md"}}})",
        R"({"id":6,"method":"tools/call","params":{"name":"get_docs","arguments":{"node_path":"n","doc":"knowledge"}}})",
        R"({"id":7,"method":"tools/call","params":{"name":"create_canvas","arguments":{"qac_id":"p","name":"z"}}})",
        R"({"id":8,"method":"tools/call","params":{"name":"delete_canvas","arguments":{"qac_id":"p","name":"z"}}})",
        R"({"id":9,"method":"tools/call","params":{"name":"list_fund_nodes","arguments":{"node_id":"n"}}})",
        R"({"id":[1,{"x":null}],"method":"notifications/initialized"})",
        R"({"id":1.5e3,"method":"tools/call","params":{"name":"connect","arguments":{"from":["a"]}}})",
    };
    std::uniform_int_distribution<int> pick(0, 99);
    int kind = pick(rng_);
    std::string line;
    if (kind < 10) {
      std::uniform_int_distribution<int> len(0, 300);
      std::uniform_int_distribution<int> byte(0, 255);
      for (int i = len(rng_); i > 0; --i) line += static_cast<char>(byte(rng_));
    } else {
      line = kSeeds[std::uniform_int_distribution<int>(0, std::size(kSeeds) - 1)(rng_)];
      if (kind >= 40) mutate(line);
    }
    // A line feed inside the line would split it into two requests and break the one-to-one match
    // between lines and expected ids.
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    return line;
  }

 private:
  // Applies one to four edits in place. The loop stops early once the text is empty, since
  // `s.size() - 1` would then wrap around to a huge index.
  void mutate(std::string& s) {
    std::uniform_int_distribution<int> times(1, 4);
    for (int t = times(rng_); t > 0 && !s.empty(); --t) {
      std::uniform_int_distribution<std::size_t> at(0, s.size() - 1);
      std::size_t i = at(rng_);
      // Fragments that strain a JSON reader: unbalanced brackets and quotes, half an escape, a
      // number beyond the range of a double, invalid UTF-8 and a lone surrogate.
      static const char* kTokens[] = {
          "\"",       "{",     "}",       "[",      "]",     ",",    ":",
          "\\",       "\\u00", "null",    "-0",     "1e999", "\xff", "\xe2\x80\xa8",
          "\xc0\x80", " ",     "\"id\":", "\\ud800"};
      switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
        case 0:
          s[i] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng_));
          break;
        case 1:
          s.insert(i, kTokens[std::uniform_int_distribution<int>(0, std::size(kTokens) - 1)(rng_)]);
          break;
        case 2:
          // The count may run past the end; erase clamps it, and `i` is below the size.
          s.erase(i, std::uniform_int_distribution<std::size_t>(1, 8)(rng_));
          break;
        case 3:
          // Cuts the tail off; with `i` at 0 nothing remains and the loop ends.
          s.resize(i);
          break;
        case 4:
          // Repeats a piece of up to 40 bytes: "abcd" with i = 1 and length 2 becomes "abcbcd".
          // substr makes a copy first, so inserting into the same string is fine.
          s.insert(i, s.substr(i, std::uniform_int_distribution<std::size_t>(1, 40)(rng_)));
          break;
      }
    }
  }
  std::mt19937 rng_;
};

// The reply a line must get: the request's id, or nullopt when it gets none or one with id null.
std::optional<json::Json> expected_id(const std::string& line) {
  auto v = json::parse(line);
  // A line that is no JSON object can only get a reply with id null, which the caller does not
  // match by id.
  if (!v || !v->is_object()) return std::nullopt;
  auto id = v->find("id");
  if (id == v->end() || id->is_null()) return std::nullopt;
  auto method = v->find("method");
  if (method != v->end() && *method == "notifications/initialized") return std::nullopt;
  // The id may be any JSON value; one seed uses an array, and it must come back equal.
  return *id;
}

TEST_F(StdioPipeTest, TenThousandRandomAndMutatedLinesAreAllAnswered) {
  // These files give the document and node seeds something real to find, so their success paths
  // run too.
  tmp.write("root/p/docs/A.md", "doc");
  tmp.write("root/p/nodes/n/node.json", "{}");
  tmp.write("root/p/nodes/n/knowledge.json", R"({"name":"x","t":"Alpha Beta"})");
  LineFuzzer fuzzer(20261216);
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) lines.push_back(fuzzer.next());

  McpChild child(root());
  ASSERT_TRUE(child.started());
  // Sending and reading must overlap: with thousands of replies the output pipe would fill, the
  // server would block on writing and stop reading, and a single-threaded test would wait forever.
  std::thread writer([&] {
    for (const std::string& l : lines)
      if (!child.send(l + "\n")) break;
    child.close_input();
  });
  // The ids that must come back, in input order. The lines are only read from here on, so both
  // threads can share them.
  std::vector<json::Json> want;
  for (const std::string& l : lines)
    if (auto id = expected_id(l)) want.push_back(*id);
  std::size_t next = 0;
  std::size_t replies = 0;
  while (auto reply = child.read_line(std::chrono::seconds(30))) {
    ++replies;
    auto v = json::parse(*reply);
    ASSERT_TRUE(v) << *reply;
    // Three members: id, jsonrpc and either result or error.
    ASSERT_TRUE(v->is_object() && v->size() == 3 && (*v)["jsonrpc"] == "2.0") << *reply;
    const json::Json& id = (*v)["id"];
    // Replies with id null cannot be tied to a line, so they are only counted.
    if (id.is_null()) continue;
    // Checked before indexing, so a surplus reply fails the test and does not read past the end.
    ASSERT_LT(next, want.size()) << *reply;
    ASSERT_EQ(id, want[next]) << *reply;
    ++next;
  }
  writer.join();
  EXPECT_EQ(next, want.size());
  // Keeps the test meaningful: were most lines rejected, the id comparison would prove little. The
  // next check demands that some replies with id null came as well.
  EXPECT_GT(want.size(), 3000u);
  EXPECT_GT(replies, want.size());
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace pexa::mcp
