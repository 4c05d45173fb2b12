// The stores behind the user-interface routes, in process: names, statistics, chat sessions, settings
// and activity switches, with their file bytes and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/scoped_env.hpp"
#include "common/testing/temp_dir.hpp"
#include "daemon/chat_store.hpp"
#include "daemon/settings_store.hpp"
#include "daemon/stats.hpp"
#include "ui_test_util.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using pexa::testing::golden;
using pexa::testing::slurp;
using pexa::testing::TempDir;
using pexa::testing::write_file;

// Starts `n` threads at once on `work(i)` and waits for all of them.
template <class F>
void together(int n, F work) {
  // A start gate: each thread adds one and spins until the count reaches `n`, so no call of `work`
  // begins before the last thread is up. Without it the first threads could finish before the last
  // ones start, and the writers would hardly overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      work(i);
    });
  // The threads hold references to `ready` and `work`, so they must be joined before this function
  // returns.
  for (auto& t : threads) t.join();
}

// 2026-03-05 23:59:58 UTC
constexpr std::int64_t kNow = 1772755198;

// The totals the tests below rely on: 3 nodes, 1 error (n_b), and 10 + 5 = 15 tokens in. A null
// error marks a node that succeeded.
const Json kFirstRun = Json::array({
    {{"node_id", "n_a"}, {"outputs", {{"tokens_in", 10}}}, {"error", nullptr}},
    {{"node_id", "n_b"}, {"outputs", Json::object()}, {"error", "boom"}},
    {{"node_id", "n_c"}, {"outputs", {{"tokens_in", 5}}}, {"error", nullptr}},
});

class StatsTest : public ::testing::Test {
 protected:
  // Reads the file from disk on each call, so a test sees what was really written and not a value
  // kept in memory.
  Json file() { return json::parse(slurp(dir.path() / "stats" / "pkg.json")).value(); }
  TempDir dir{"pexa-stats"};
};

TEST_F(StatsTest, FirstRunThenAFailedRun) {
  stats::record(dir.path(), "pkg", "default", kFirstRun, kNow);
  EXPECT_EQ(slurp(dir.path() / "stats" / "pkg.json"),
            golden("stats_first_run.json", {{"AT", std::to_string(kNow)}, {"DATE", "2026-03-05"}}));

  stats::record_error(dir.path(), "pkg", "default", "qac not found: pkg", kNow + 1);
  Json s = file();
  // One error from the failed node n_b and one from record_error. A run that could not start adds
  // to the errors but not to the runs, which stay at 1.
  EXPECT_EQ(s["default"]["errors_total"], 2);
  EXPECT_EQ(s["default"]["runs"], 1);
  EXPECT_EQ(s["default"]["last_run_at"], kNow + 1);
  EXPECT_EQ(s["default"]["log"][1], (Json{{"at", kNow + 1}, {"error", "qac not found: pkg"}}));
  // The day tally still shows the first run alone: record_error changes the canvas entry and
  // leaves the day as it was.
  EXPECT_EQ(s["daily"],
            (Json{{"2026-03-05",
                   {{"errors", 1}, {"nodes", 3}, {"runs", 1}, {"tokens_in", 15}, {"tokens_out", 0}}}}));

  // Two runs on either side of midnight UTC: two day entries.
  stats::record(dir.path(), "pkg", "default", Json::array(), kNow + 2);
  // kNow is two seconds before midnight, so kNow + 2 is 00:00:00 on 6 March and opens a new day.
  EXPECT_EQ(file()["daily"]["2026-03-06"]["runs"], 1);
  EXPECT_EQ(file()["daily"]["2026-03-05"]["runs"], 1);
  EXPECT_EQ(stats::load(dir.path(), "pkg"), file());
}

TEST_F(StatsTest, TheLogKeepsTheLatestFifty) {
  // The times run from kNow to kNow + 50, which is 51 entries. The oldest one falls out, so the
  // log starts at kNow + 1.
  for (int i = 0; i < 51; ++i) stats::record(dir.path(), "pkg", "c", Json::array(), kNow + i);
  Json log = file()["c"]["log"];
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log[0]["at"], kNow + 1);
  EXPECT_EQ(log[49]["at"], kNow + 50);
  // The limit applies to the log only; the run counter goes on past 50.
  EXPECT_EQ(file()["c"]["runs"], 51);
}

TEST_F(StatsTest, CountsOfARunResult) {
  const Json run_ok = {{"node_id", "x"}, {"outputs", Json::object()}, {"error", nullptr}};
  // The numbers in `want` are nodes, errors, tokens in and tokens out. A list of nodes counts when
  // it is the result itself or lies under result.trace.result; another object or a string counts
  // nothing. Only a non-empty text is an error, so "" and 7 are not. Token values must be integers
  // that fit in 64 signed bits: 12.5, "12" and 18446744073709551615 add 0, while -3 is added as it
  // is. A sum beyond the largest value stays at that value.
  const struct Case {
    const char* name;
    Json result;
    stats::RunCounts want;
  } cases[] = {
      {"array", kFirstRun, {3, 1, 15, 0}},
      {"nested trace",
       Json{{"result", {{"trace", {{"result", Json::array({run_ok, run_ok})}}}}}},
       {2, 0, 0, 0}},
      {"other object", Json{{"runs", Json::array({run_ok})}}, {0, 0, 0, 0}},
      {"string", "text", {0, 0, 0, 0}},
      {"empty error and odd tokens",
       Json::array(
           {{{"error", ""}, {"outputs", {{"tokens_in", 12.5}, {"tokens_out", "12"}}}},
            {{"error", 7}, {"outputs", {{"tokens_in", -3}, {"tokens_out", 18446744073709551615ull}}}}}),
       {2, 0, -3, 0}},
      {"sums saturate",
       Json::array({{{"outputs", {{"tokens_in", std::numeric_limits<std::int64_t>::max()}}}},
                    {{"outputs", {{"tokens_in", 5}}}}}),
       {2, 0, std::numeric_limits<std::int64_t>::max(), 0}},
  };
  for (const auto& c : cases) {
    auto got = stats::count_run(c.result);
    EXPECT_EQ(got.nodes, c.want.nodes) << c.name;
    EXPECT_EQ(got.errors, c.want.errors) << c.name;
    EXPECT_EQ(got.tokens_in, c.want.tokens_in) << c.name;
    EXPECT_EQ(got.tokens_out, c.want.tokens_out) << c.name;
  }
}

// Starts from a file whose counters are at or near the limit and adds a run of two nodes, one of
// them failed, each with the largest token count.
TEST_F(StatsTest, CountersNeverOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  write_file(dir.path() / "stats" / "pkg.json",
             json::pretty(Json{{"c",
                                {{"runs", kMax},
                                 {"nodes_total", kMax - 1},
                                 {"errors_total", 18446744073709551615ull},  // beyond the range: counts 0
                                 {"tokens_in_total", kMax},
                                 {"log", "not an array"}}}}));
  const Json result = Json::array({{{"error", "e"}, {"outputs", {{"tokens_in", kMax}}}},
                                   {{"error", nullptr}, {"outputs", {{"tokens_in", kMax}}}}});
  stats::record(dir.path(), "pkg", "c", result, kNow);
  Json c = file()["c"];
  EXPECT_EQ(c["runs"], kMax);
  // kMax - 1 plus 2 nodes would pass the limit, so the counter stops at kMax instead of wrapping
  // to a negative number.
  EXPECT_EQ(c["nodes_total"], kMax);
  // The stored value does not fit the signed range and is read as 0, so the one failed node makes
  // it 1.
  EXPECT_EQ(c["errors_total"], 1);
  EXPECT_EQ(c["tokens_in_total"], kMax);
  EXPECT_EQ(c["log"], "not an array") << "a log of another kind is left as it is";
  // The day entry starts from nothing, but kMax + kMax within this one run is held at kMax as
  // well.
  EXPECT_EQ(file()["daily"]["2026-03-05"]["tokens_in"], kMax);
}

TEST_F(StatsTest, FilesOfOtherShapes) {
  // JSON that is not an object: read unchanged, never written.
  write_file(dir.path() / "stats" / "pkg.json", "[1, 2]");
  // Both ways of writing are tried. The text, with its space after the comma, must stay byte for
  // byte, so the file is not even rewritten in another format.
  stats::record(dir.path(), "pkg", "c", kFirstRun, kNow);
  stats::record_error(dir.path(), "pkg", "c", "e", kNow);
  EXPECT_EQ(slurp(dir.path() / "stats" / "pkg.json"), "[1, 2]");
  EXPECT_EQ(stats::load(dir.path(), "pkg"), Json::array({1, 2}));

  // Not JSON: replaced by a file holding only the update.
  write_file(dir.path() / "stats" / "pkg.json", "{broken");
  stats::record_error(dir.path(), "pkg", "c", "e", kNow);
  // record_error creates the full set of counters with zeros for a canvas it has not seen, and
  // adds no "daily" entry.
  EXPECT_EQ(file(), (Json{{"c",
                           {{"runs", 0},
                            {"nodes_total", 0},
                            {"errors_total", 1},
                            {"last_run_at", kNow},
                            {"log", Json::array({{{"at", kNow}, {"error", "e"}}})}}}}));

  // A canvas named "daily" shares its object with the day tally; a slot of another kind stays.
  fs::remove(dir.path() / "stats" / "pkg.json");
  stats::record(dir.path(), "pkg", "daily", Json::array(), kNow);
  // The run counters and the day key live side by side in one object, and neither overwrites the
  // other.
  Json daily = file()["daily"];
  EXPECT_EQ(daily["runs"], 1);
  EXPECT_EQ(daily["2026-03-05"]["runs"], 1);
  write_file(dir.path() / "stats" / "pkg.json", R"({"c": 5, "daily": []})");
  stats::record(dir.path(), "pkg", "c", Json::array(), kNow);
  // The number 5 stands where the canvas counters belong and is kept. The empty array under
  // "daily" is replaced by an object, so the run still counts for its day.
  EXPECT_EQ(file()["c"], 5);
  EXPECT_EQ(file()["daily"]["2026-03-05"]["runs"], 1);

  // Names that break the segment rule form no path.
  for (const char* bad : {".", "..", "a/b", ""}) {
    // For a bad name `record` writes nothing, `file` gives no path and `load` gives an empty
    // object.
    stats::record(dir.path(), bad, "c", kFirstRun, kNow);
    EXPECT_FALSE(stats::file(dir.path(), bad)) << bad;
    EXPECT_EQ(stats::load(dir.path(), bad), Json::object());
  }
  // The folder still holds one file, pkg.json, so none of the bad names left a file in it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "stats"), fs::directory_iterator()), 1);
  // A time before 1970 is held at the first day; it does not become 1969-12-31.
  EXPECT_EQ(stats::utc_date(-5), "1970-01-01");
}

TEST_F(StatsTest, RunsFinishingTogetherAllCount) {
  // Of the indexes 0 to 23, 8 divide by 3 and record an error; the other 16 record a run of 3
  // nodes with 1 error. That gives 16 x 3 = 48 nodes and 16 + 8 = 24 errors.
  together(24, [&](int i) {
    if (i % 3 == 0)
      stats::record_error(dir.path(), "pkg", "c", "e", kNow);
    else
      stats::record(dir.path(), "pkg", "c", kFirstRun, kNow);
  });
  Json c = file()["c"];
  EXPECT_EQ(c["runs"], 16);
  EXPECT_EQ(c["nodes_total"], 48);
  EXPECT_EQ(c["errors_total"], 16 + 8);
  // One log entry per call, 24 in all, which is below the limit of 50, so a lost entry would show
  // here.
  EXPECT_EQ(c["log"].size(), 24u);
  EXPECT_EQ(file()["daily"]["2026-03-05"]["runs"], 16);
  for (const auto& e : fs::directory_iterator(dir.path() / "stats"))
    EXPECT_EQ(e.path().filename(), "pkg.json") << "no temporary file stays behind";
}

class ChatStoreTest : public ::testing::Test {
 protected:
  // `store` is built from the path of `dir`, so `dir` must be declared first.
  TempDir dir{"pexa-chats"};
  ChatStore store{dir.path()};
};

TEST(ChatStoreRoot, FollowsTheEnvironment) {
  // A null pointer means the variable is not set and "" means it is set but empty. The two differ
  // for the first variable: an empty desk home is still used and gives the relative path "chats".
  struct Case {
    const char* desk_home;
    const char* xdg;
    const char* home;
    fs::path want;
  };
  // QUORVANE_DESK_HOME wins whenever it is set, then XDG_DATA_HOME, then HOME. The last case shows
  // that a relative XDG_DATA_HOME is passed over and an empty HOME counts as none.
  const Case cases[] = {
      {"/tmp/h", "/x", "/h", "/tmp/h/chats"},
      // Used as it stands: empty, relative, or bytes that are not UTF-8.
      {"", nullptr, "/h", "chats"},
      {"rel", nullptr, "/h", "rel/chats"},
      {"/t/\xff", "/x", "/h", "/t/\xff/chats"},
      {nullptr, "/x", "/h", "/x/com.quorvane.pexa/chats"},
      {nullptr, nullptr, "/h", "/h/.local/share/com.quorvane.pexa/chats"},
      // No per-user folder: the application identifier folder under the current one.
      {nullptr, nullptr, nullptr, "./com.quorvane.pexa/chats"},
      {nullptr, "relative", "", "./com.quorvane.pexa/chats"},
  };
  for (const Case& c : cases) {
    pexa::testing::ScopedEnv env;
    // Each case sets or unsets all three variables, so nothing from the case before or from the
    // caller's own environment decides the result.
    auto put = [&](const char* key, const char* value) { value ? env.set(key, value) : env.unset(key); };
    put("QUORVANE_DESK_HOME", c.desk_home);
    put("XDG_DATA_HOME", c.xdg);
    put("HOME", c.home);
    // A null pointer must not be streamed as text, so a dash stands in for an unset variable.
    EXPECT_EQ(ChatStore::from_env().root(), c.want) << (c.desk_home ? c.desk_home : "-");
  }
}

TEST_F(ChatStoreTest, FileFormatAndRoundTrip) {
  ChatSession s;
  s.id = "s1-2a-3f";
  s.title = "Новый чат";
  s.created = 1700000000;
  s.updated = 1700000005;
  s.messages = {{"user", "привет", 1700000005}};
  s.brief = Json{{"z", {{"c", Json::object()}, {"b", 1}}}, {"a", Json::array()}};
  s.pinned = true;
  // session_dir only gives the path, so the test makes the folder itself before it writes.
  fs::create_directories(store.session_dir("p", "c").value());
  ASSERT_TRUE(store.write("p", "c", s).ok());
  EXPECT_EQ(slurp(dir.path() / "p" / "c" / "s1-2a-3f.json"), golden("session.json"));
  // The spaces around the id are trimmed before the file name is formed.
  auto back = store.read("p", "c", " s1-2a-3f ");
  ASSERT_TRUE(back.ok()) << back.error();
  // Comparing the JSON text of both sessions covers each stored field, including the nested brief.
  EXPECT_EQ(json::compact(to_json(*back)), json::compact(to_json(s)));

  // Optional keys: brief null and pinned false when absent.
  write_file(dir.path() / "p" / "c" / "old.json",
             R"({"id":"old","title":"t","created":1,"updated":2,"messages":[]})");
  auto old = store.read("p", "c", "old");
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_TRUE(old->brief.is_null());
  EXPECT_FALSE(old->pinned);
}

TEST_F(ChatStoreTest, CreateNamesAndFolders) {
  // The package name is trimmed, so the file is found under "demo" below. No title is given, and
  // the golden file holds the one the store picks.
  auto s = store.create(" demo ", "default", std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(std::regex_match(s->id, std::regex("s[0-9]+-[0-9a-f]+-[0-9a-f]+")));
  EXPECT_EQ(slurp(dir.path() / "demo" / "default" / (s->id + ".json")),
            golden("session_new.json", {{"ID", s->id}, {"T", std::to_string(s->created)}}));
  // An empty title is not the same as none: it is kept as it is, with no default in its place.
  auto empty_title = store.create("demo", "default", "");
  ASSERT_TRUE(empty_title.ok());
  EXPECT_EQ(empty_title->title, "");
  // Two sessions made one right after the other still get different ids; the same id would make
  // the second overwrite the first.
  EXPECT_NE(empty_title->id, s->id);

  // A name that breaks the name rule names no folder: every operation refuses it and makes nothing.
  const struct {
    std::string qac, canvas, refusal;
  } bad[] = {
      {"..", "c", "bad qac_id"},       {"a/b", "c", "bad qac_id"},
      {".", "c", "bad qac_id"},        {std::string(129, 'a'), "c", "bad qac_id"},
      {"chats", "c", "bad qac_id"},    {"p", "x\\y", "bad path segment"},
      {"p", "..", "bad path segment"}, {"p", "a\x01", "bad path segment"},
      {"p", " ", "bad path segment"},
  };
  // A picture of the folder tree before the refused calls; comparing it at the end shows that none
  // of them made or removed anything.
  const auto before = pexa::testing::tree(dir.path());
  for (const auto& b : bad) {
    SCOPED_TRACE(b.qac + " " + b.canvas);
    EXPECT_FALSE(store.session_dir(b.qac, b.canvas));
    auto made = store.create(b.qac, b.canvas, "one");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), b.refusal);
    // The session id used here is a valid one, so the refusal can come only from the package or
    // canvas name.
    EXPECT_EQ(store.read(b.qac, b.canvas, s->id).error(), b.refusal);
    EXPECT_EQ(store.append(b.qac, b.canvas, s->id, "user", "x").error(), b.refusal);
    EXPECT_EQ(store.remove(b.qac, b.canvas, s->id).error(), b.refusal);
    // A list has no way to report an error, so a bad name looks like a folder without sessions.
    EXPECT_TRUE(store.list(b.qac, b.canvas).empty());
  }
  EXPECT_EQ(pexa::testing::tree(dir.path()), before);
}

TEST_F(ChatStoreTest, ReadErrors) {
  write_file(dir.path() / "p" / "c" / "broken.json", R"({"id": "broken", "title": "t"})");
  write_file(dir.path() / "p" / "c" / "wrong.json", R"({"id": 5})");
  // Ids are checked before a file is opened: a_b does not exist either, yet the answer is "bad
  // session id". The columns count from 1: in broken.json the missing field is noticed at the
  // closing brace, character 30, and in wrong.json the 5 is character 8.
  const std::pair<std::string, std::string> cases[] = {
      {"a_b", "bad session id"},
      {std::string(65, 'a'), "bad session id"},
      {"missing", "open session: No such file or directory (os error 2)"},
      {"broken", "parse session: missing field `created` at line 1 column 30"},
      {"wrong", "parse session: invalid type: integer `5`, expected a string at line 1 column 8"},
  };
  for (const auto& [sid, want] : cases) {
    auto r = store.read("p", "c", sid);
    ASSERT_FALSE(r.ok()) << sid;
    EXPECT_EQ(r.error(), want) << sid;
  }
}

TEST_F(ChatStoreTest, TheStoredIdNamesTheWrittenFileOnlyWhenItIsAValidSessionId) {
  // The common end of the file text. The loop and the first case put a stored id in front of it,
  // so it begins with the closing quote of that id.
  const std::string body = R"(","title":"t","created":1,"updated":2,"messages":[]})";
  write_file(dir.path() / "p" / "c" / "x.json", R"({"id":"y)" + body);
  // The session is read from x.json, but its stored id is y, so the change is written to y.json
  // and x.json keeps the title "t".
  auto renamed = store.update("p", "c", "x", [](ChatSession& s) { s.title = "new"; });
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(store.read("p", "c", "y")->title, "new");
  EXPECT_EQ(store.read("p", "c", "x")->title, "t");

  // A path that climbs out, a dot, an empty id and a leading space. The stored id is not trimmed,
  // unlike the id passed to `read`, so " y" is refused.
  for (const char* stored : {"../../escaped", "a.b", "", " y"}) {
    write_file(dir.path() / "p" / "c" / "x.json", R"({"id":")" + std::string(stored) + body);
    auto r = store.update("p", "c", "x", [](ChatSession& s) { s.title = "new"; });
    ASSERT_FALSE(r.ok()) << stored;
    // The file was read without trouble; it is the id to write under that is refused, and the flag
    // tells these two cases apart.
    EXPECT_FALSE(r.error().read);
    EXPECT_EQ(r.error().text, "bad session id");
    // `append` writes under the stored id too, so it must fail on the same files.
    EXPECT_NE(store.append("p", "c", "x", "user", "hi").ok(), true);
  }
  // From p/c the stored id "../../escaped" leads to the top of the store folder, so that is where
  // a wrongly written file would appear. The next line looks one level lower.
  EXPECT_FALSE(fs::exists(dir.path() / "escaped.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "p" / "escaped.json"));
}

TEST_F(ChatStoreTest, ListOrderAndWhatItLeavesOut) {
  // The file name and the stored id are set separately, so a test can make them differ.
  auto put = [&](const std::string& file, const std::string& id, std::uint64_t updated, bool pinned,
                 int messages) {
    ChatSession s;
    s.id = id;
    s.title = "t-" + id;
    s.updated = updated;
    s.pinned = pinned;
    // The messages stay at their default values, since the list reports only how many there are.
    s.messages.resize(static_cast<std::size_t>(messages));
    write_file(dir.path() / "p" / "c" / file, json::pretty(to_json(s)));
  };
  put("a.json", "a", 10, true, 0);
  put("b.json", "b", 30, false, 2);
  put("c.json", "c", 20, true, 1);
  // These two have the newest time and are pinned, so they would head the list if their endings
  // were accepted. The ending must be exactly .json, in lower case.
  put("d.tmp", "d", 99, true, 0);
  put("e.JSON", "e", 99, true, 0);
  write_file(dir.path() / "p" / "c" / "f.json", "{broken");
  put("g.json", "stored-id", 5, false, 0);
  std::vector<std::string> order;
  for (const auto& m : store.list("p", "c")) order.push_back(m.id);
  // Pinned sessions come first, newest first: c (20), then a (10). The others follow in the same
  // way: b (30), then stored-id (5). The last one shows that the id comes from the file content,
  // not from the name g.json, and the broken file is left out without an error.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "stored-id"}));
  EXPECT_EQ(json::compact(to_json(store.list("p", "c")[2])),
            R"({"id":"b","message_count":2,"pinned":false,"title":"t-b","updated":30})");
  EXPECT_TRUE(store.list("p", "none").empty());

  EXPECT_TRUE(store.remove("p", "c", "a").ok());
  auto gone = store.remove("p", "c", "a");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "delete: No such file or directory (os error 2)");
  // This path would lead back to the existing b.json, so the refusal must come from the id check
  // and not from a missing file.
  EXPECT_FALSE(store.remove("p", "c", "../c/b").ok()) << "a bad id removes nothing";
  EXPECT_TRUE(fs::exists(dir.path() / "p" / "c" / "b.json"));
}

TEST_F(ChatStoreTest, ConcurrentAppendsKeepEveryMessage) {
  auto s = store.create("p", "c", std::nullopt);
  ASSERT_TRUE(s.ok());
  // Each of the 20 threads appends twice, and each append reads the file and writes it back.
  // Without a lock around both steps, two threads could start from the same state and one message
  // would be lost.
  together(20, [&](int i) {
    EXPECT_TRUE(store.append("p", "c", s->id, "user", "q" + std::to_string(i)).ok());
    EXPECT_TRUE(store.append("p", "c", s->id, "assistant", "a" + std::to_string(i)).ok());
  });
  auto after = store.read("p", "c", s->id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->messages.size(), 40u);
  std::set<std::string> texts;
  for (const auto& m : after->messages) texts.insert(m.text);
  // The texts q0 to q19 and a0 to a19 are all different, so 40 distinct ones mean that none was
  // lost and none stored twice.
  EXPECT_EQ(texts.size(), 40u);
  for (const auto& e : fs::directory_iterator(dir.path() / "p" / "c"))
    EXPECT_EQ(e.path().extension(), ".json") << "no temporary file stays behind";
  EXPECT_FALSE(store.append("p", "c", "nobody", "user", "x").ok()) << "an append never creates a session";
}

class SettingsTest : public ::testing::Test {
 protected:
  // Only names the file; each test decides whether it exists.
  fs::path file() const { return dir.path() / "settings.json"; }
  TempDir dir{"pexa-settings"};
};

TEST_F(SettingsTest, ShallowMergeAndWhatLeavesTheValueAlone) {
  // Without a `stored` text the file does not exist. The merge replaces whole values at the top
  // level: "nested" becomes {"y": 3} and loses its x. A patch that is not an object changes
  // nothing, a stored array is kept as it is, and a file that is not JSON counts as empty.
  const struct Case {
    const char* name;
    std::optional<std::string> stored;
    Json patch;
    Json want;
  } cases[] = {
      {"no file", std::nullopt, {{"theme", "dark"}}, {{"theme", "dark"}}},
      {"replace whole",
       R"({"favorites": ["a"], "mcpAutostart": false, "nested": {"x": 1, "y": 2}})",
       {{"favorites", {"b"}}, {"nested", {{"y", 3}}}},
       {{"favorites", {"b"}}, {"mcpAutostart", false}, {"nested", {{"y", 3}}}}},
      {"array body", R"({"a": 1})", Json::array({1}), {{"a", 1}}},
      {"empty body", R"({"a": 1})", Json::object(), {{"a", 1}}},
      {"stored array", "[1, 2]", {{"a", 1}}, Json::array({1, 2})},
      {"broken file", "{broken", {{"a", 1}}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    // Removes what the case before left behind; removing a file that is not there is no error.
    fs::remove(file());
    if (c.stored) write_file(file(), *c.stored);
    auto merged = merge_settings(file(), c.patch);
    ASSERT_TRUE(merged.ok()) << c.name;
    EXPECT_EQ(*merged, c.want) << c.name;
    // The file ends up in the pretty form even when the patch changes nothing, as with the empty
    // body.
    EXPECT_EQ(slurp(file()), json::pretty(c.want)) << c.name;
    EXPECT_EQ(load_json_or_empty(file()), c.want) << c.name;
  }
  // The folder is not created on demand: the merge fails and passes on the text of the system
  // error.
  auto no_folder = merge_settings(dir.path() / "missing" / "settings.json", Json{{"a", 1}});
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
}

TEST_F(SettingsTest, ConcurrentMergesAndSwitchesLoseNothing) {
  const fs::path activities = dir.path() / "activities.json";
  together(20, [&](int i) {
    // Each thread adds a key of its own, so a merge that overwrote another thread's result would
    // leave fewer than 20 keys.
    EXPECT_TRUE(merge_settings(file(), Json{{"k" + std::to_string(i), i}}).ok());
    // Even indexes are switched on and odd ones off, hence c4 is true and c5 false below.
    EXPECT_TRUE(set_activity(activities, "pkg", "c" + std::to_string(i), i % 2 == 0).ok());
  });
  EXPECT_EQ(load_json_or_empty(file()).size(), 20u);
  Json a = load_json_or_empty(activities);
  EXPECT_EQ(a["pkg"].size(), 20u);
  EXPECT_EQ(a["pkg"]["c4"], true);
  EXPECT_EQ(a["pkg"]["c5"], false);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().extension(), ".json") << "no temporary file stays behind";
}

TEST_F(SettingsTest, ActivitySwitches) {
  const fs::path f = dir.path() / "activities.json";
  ASSERT_TRUE(set_activity(f, "p", "a", true).ok());
  ASSERT_TRUE(set_activity(f, "p", "b", false).ok());
  EXPECT_EQ(slurp(f), "{\n  \"p\": {\n    \"a\": true,\n    \"b\": false\n  }\n}");
  EXPECT_TRUE(any_activity_on(f, "p"));
  // "a" was the only one switched on, so turning it off leaves the package with none. A package
  // that is not in the file counts as off too.
  ASSERT_TRUE(set_activity(f, "p", "a", false).ok());
  EXPECT_FALSE(any_activity_on(f, "p"));
  EXPECT_FALSE(any_activity_on(f, "q"));

  // An entry for the package that is not an object is not replaced, not even when it is null: the
  // call fails and the file keeps its bytes.
  for (const char* stored : {R"({"p": true})", R"({"p": null})"}) {
    write_file(f, stored);
    auto s = set_activity(f, "p", "a", true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "bad activities[qac]");
    EXPECT_EQ(slurp(f), stored);
  }
  // When the whole file is of the wrong kind the error is a different one, without the part in
  // brackets.
  write_file(f, "[]");
  auto s = set_activity(f, "p", "a", true);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "bad activities");
  write_file(f, R"({"p": {"a": 1, "b": "true"}})");
  EXPECT_FALSE(any_activity_on(f, "p")) << "only JSON true switches on";
}

}  // namespace
}  // namespace pexa::daemon
