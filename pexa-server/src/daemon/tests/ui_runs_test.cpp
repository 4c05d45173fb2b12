// Canvas runs from the user interface on real signed WebAssembly nodes, against the real daemon: the
// chat session and the statistics a run leaves, progress while it goes, a cancel that stops it, and
// runs that finish together.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "../../http/tests/raw_client.hpp"
#include "common/json.hpp"
#include "daemon_process.hpp"
#include "ui_test_util.hpp"

namespace pexa::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using pexa::testing::Answer;
using pexa::testing::Connection;
using pexa::testing::DaemonProcess;
using pexa::testing::golden;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;

// The folder is set at build time by a macro; add_node joins the name of the component's wasm file
// to it.
const fs::path kComponents = PEXA_FIXTURE_COMPONENTS;

// A fund node of package `pkg` running the test component `wasm`, signed by pexa-sign.
void add_node(const fs::path& pkg, const std::string& id, const std::string& wasm, const std::string& inputs,
              const std::string& config = "{}") {
  const fs::path dir = pkg / "nodes" / id;
  // The pieces are spliced in as raw text, so `inputs` and `config` must already be valid JSON and
  // `id` must need no escaping. With id n_loop the label becomes "Узел n_loop", which the cancel
  // test looks for in the progress answer.
  write_file(dir / "node.json", R"({"id":")" + id + R"(","label":"Узел )" + id +
                                    R"(","kind":"local","position":[0,0],"code":"node.wasm","inputs":)" +
                                    inputs + R"(,"outputs":[{"port":"out"}],"config":)" + config + "}");
  // The file that node.json names as its code is written empty; the component itself goes into the
  // signed container made by the command below.
  write_file(dir / "node.wasm", "");
  // The command goes through the shell. Single quotes let the paths hold spaces but not a single
  // quote, and the id stands unquoted, so it must be one plain word. Only standard output is
  // dropped, so error output from the signing tool still shows in the test log.
  const std::string cmd = std::string(PEXA_SIGN_EXE) + " container --wasm '" + (kComponents / wasm).string() +
                          "' --node-id " + id + " --out '" + (dir / "node.container.v1").string() +
                          "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Builds the node list of a manifest: n_loop and e_after give
// [{"id":"n_loop","path":"nodes/n_loop"},{"id":"e_after","path":"nodes/e_after"}]. The paths match
// the folders add_node makes under the package.
std::string node_refs(std::initializer_list<const char*> ids) {
  std::string out;
  for (const char* id : ids)
    out += std::string(out.empty() ? "" : ",") + R"({"id":")" + id + R"(","path":"nodes/)" + id + R"("})";
  return "[" + out + "]";
}

// "lab": canvas "tokens" (an echo node fed 15 on its port tokens_in, another echo node and a node
// that traps) and canvas "spin" (an endless node, then an echo node it feeds).
void write_lab(const fs::path& desk) {
  const fs::path pkg = desk / "lab";
  write_file(pkg / "qac.json", R"({"id":"lab","title":"Lab","version":"1.0.0"})");
  // The port name matters here: the echo node returns the message under tokens_in, the key the
  // statistics add up, so a message of 15 counts as 15 tokens.
  add_node(pkg, "e_tokens", "echo.wasm", R"([{"port":"tokens_in"}])");
  add_node(pkg, "e_other", "echo.wasm", R"([{"port":"x"}])");
  add_node(pkg, "n_fail", "trap.wasm", R"([{"port":"x"}])");
  add_node(pkg, "n_loop", "loop.wasm", R"([{"port":"in"}])");
  add_node(pkg, "e_after", "echo.wasm", R"([{"port":"in"}])");
  // This graph has no edges, yet a run covers the three nodes. The tests read results by position,
  // so n_fail must stay third for its error to be at index 2.
  write_file(pkg / "canvases" / "tokens" / "manifest.json",
             R"({"format":"quorvane-canvas/1","id":"lab_tokens","title":"Tokens","graph":{"nodes":)" +
                 node_refs({"e_tokens", "e_other", "n_fail"}) +
                 R"(},"entry_points":[{"port":"tokens_in"}]})");
  // The edge puts e_after behind n_loop. A run that stops in n_loop therefore must not show a
  // result for e_after, and progress on n_loop reads 1 of 2.
  write_file(
      pkg / "canvases" / "spin" / "manifest.json",
      R"({"format":"quorvane-canvas/1","id":"lab_spin","title":"Spin","graph":{"nodes":)" +
          node_refs({"n_loop", "e_after"}) +
          R"(,"edges":[{"from":["n_loop","out"],"to":["e_after","in"]}]},"entry_points":[{"port":"in"}]})");
}

class UiRuns : public ::testing::Test {
 protected:
  // The configuration, both packages and the flag folder are put in place before the daemon
  // starts, so it finds them complete.
  void SetUp() override {
    // Port 0 asks the system for a free port; the real number is known only once wait_listening
    // returns it.
    write_file(box_.data / "config.json", "{\"port\":0}");
    // The parent folder must exist first, because a recursive fs::copy creates the target folder
    // but not the folders above it.
    fs::create_directories(box_.desk);
    fs::copy(fs::path(PEXA_DEMO_CATALOG) / "quorvane-demo", box_.desk / "quorvane-demo",
             fs::copy_options::recursive);
    write_lab(box_.desk);
    auto env = box_.env();
    env["PEXA_TEST_CANCEL_DIR"] = (box_.root / "flags").string();
    fs::create_directories(box_.root / "flags");
    // A backstop: a cancel that failed to stop the endless node ends the test in minutes, not hours.
    env["PEXA_NODE_RUN_TIMEOUT_MS"] = "120000";
    daemon_ = std::make_unique<DaemonProcess>(env);
    auto p = daemon_->wait_listening();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with port_ still
    // 0.
    ASSERT_TRUE(p);
    port_ = *p;
  }

  // A run may take long on a loaded machine: its own connection with a generous time-out.
  Json run(const std::string& qac, const std::string& body) {
    // The 180 seconds are longer than the 120-second node limit from SetUp, so a node that hangs
    // is ended by the daemon before this client gives up.
    Connection c(port_, std::chrono::seconds(180));
    // Content-Length counts bytes, not letters, which body.size() gives for UTF-8 text: "мир" adds
    // 6.
    auto a =
        c.exchange("POST /api/ui/qacs/" + qac + "/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
    // Fatal assertions work only in functions that return void, so failures are recorded here and
    // a null Json goes back. Callers that look into the answer first check that it holds the key
    // they need.
    EXPECT_EQ(a.status, 200) << body;
    auto parsed = json::parse(a.body());
    EXPECT_TRUE(parsed.ok()) << a.body();
    return parsed ? *parsed : Json();
  }

  Json session_file(const std::string& qac, const std::string& canvas, const std::string& id) {
    return json::parse(slurp(box_.desk / "chats" / qac / canvas / (id + ".json"))).value();
  }

  // Members are destroyed in reverse order, so daemon_ goes before box_, the sandbox whose folders
  // it works in. Keep this order.
  Sandbox box_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

// The request names no canvas, so the session and the counts land under "default".
TEST_F(UiRuns, ADemoRunKeepsItsChatAndStatistics) {
  Json first = run("quorvane-demo", R"({"entry_port":"in","message":"мир"})");
  ASSERT_TRUE(first.contains("session_id")) << first;
  const std::string sid = first["session_id"];
  // The second node is fed by the first: "Привет, мир" from n_greet comes out of n_chat as "Ответ:
  // Привет, мир".
  EXPECT_EQ(
      json::compact(first["runs"]),
      R"([{"error":null,"node_id":"n_greet","outputs":{"out":"Привет, мир","reply":"Привет, мир"}},)"
      R"({"error":null,"node_id":"n_chat","outputs":{"out":"Ответ: Привет, мир","reply":"Ответ: Привет, мир"}}])");
  Json session = session_file("quorvane-demo", "default", sid);
  // Both nodes gave a reply, but the session gains one assistant message per run, the reply of the
  // last node, next to the user's message.
  ASSERT_EQ(session["messages"].size(), 2u);
  EXPECT_EQ(session["messages"][0]["role"], "user");
  EXPECT_EQ(session["messages"][0]["text"], "мир");
  EXPECT_EQ(session["messages"][1]["role"], "assistant");
  EXPECT_EQ(session["messages"][1]["text"], "Ответ: Привет, мир");

  // The same session again: no new session, two more messages; a JSON message is stored as its text.
  Json second =
      run("quorvane-demo", R"({"entry_port":"in","message":{"b":1,"a":"x"},"session_id":")" + sid + "\"}");
  EXPECT_EQ(second["session_id"], sid);
  session = session_file("quorvane-demo", "default", sid);
  ASSERT_EQ(session["messages"].size(), 4u);
  // The keys were sent as b, a and are stored in sorted order, without spaces.
  EXPECT_EQ(session["messages"][2]["text"], R"({"a":"x","b":1})");
  // One entry in the folder means the second run reused the session file and left no other file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(box_.desk / "chats" / "quorvane-demo" / "default"),
                          fs::directory_iterator()),
            1);

  Json stats = json::parse(slurp(box_.data / "stats" / "quorvane-demo.json")).value();
  // Two runs of a canvas with two nodes: 2 runs and 2 x 2 = 4 nodes.
  EXPECT_EQ(stats["default"]["runs"], 2);
  EXPECT_EQ(stats["default"]["nodes_total"], 4);
  EXPECT_EQ(stats["default"]["errors_total"], 0);
  EXPECT_EQ(stats["default"]["log"].size(), 2u);
  // The route answers with the content of the statistics file, in compact form.
  EXPECT_EQ(request(port_, "GET", "/api/ui/qacs/quorvane-demo/stats").body(), json::compact(stats));
  EXPECT_EQ(request(port_, "GET", "/api/ui/progress").body(), "null") << "the slot is empty after a run";
}

TEST_F(UiRuns, ThreeNodeRunsWithAnErrorAndFifteenTokensInTheStatisticsFile) {
  Json answer = run("lab", R"({"entry_port":"tokens_in","canvas":"tokens","message":15})");
  ASSERT_TRUE(answer.contains("runs")) << answer;
  ASSERT_EQ(answer["runs"].size(), 3u);
  // The message goes through the node as a number, not as the text "15".
  EXPECT_EQ(answer["runs"][0]["outputs"]["tokens_in"], 15);
  // Only the start of the message is compared; the text after it describes the trap itself. The
  // trap does not cost the run the results of the other nodes.
  EXPECT_TRUE(answer["runs"][2]["error"].get<std::string>().starts_with("tarnel run: runtime: "));

  const std::string text = slurp(box_.data / "stats" / "lab.json");
  // The daemon uses the real clock, so the time and the day are read from the file and put into
  // the expected text. The comparison below then covers the rest of the file byte for byte.
  const std::string at = json::parse(text).value()["tokens"]["last_run_at"].dump();
  const std::string date = json::parse(text).value()["daily"].begin().key();
  // The date comes from the very file being checked and would match itself in the comparison, so
  // its form is tested on its own.
  EXPECT_TRUE(std::regex_match(date, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]"))) << date;
  // The golden file is shared with the statistics tests and is written for the canvas "default",
  // so that name is swapped for "tokens". Both names sort after "daily", which leaves the key
  // order unchanged.
  EXPECT_EQ(text, std::regex_replace(golden("stats_first_run.json", {{"AT", at}, {"DATE", date}}),
                                     std::regex("\"default\""), "\"tokens\""));

  // No chat node answered: the session holds the user's message only, as the number's text.
  Json session = session_file("lab", "tokens", answer["session_id"]);
  ASSERT_EQ(session["messages"].size(), 1u);
  EXPECT_EQ(session["messages"][0]["text"], "15");
}

TEST_F(UiRuns, ACancelStopsTheRunningNodeWhileTheDaemonKeepsAnswering) {
  Json answer;
  // The run request does not return until the run ends, so it needs its own thread while this one
  // polls and cancels. `answer` belongs to that thread until the join.
  std::thread client([&] { answer = run("lab", R"({"entry_port":"in","canvas":"spin","message":1})"); });

  // Progress shows the endless node while the run goes on.
  Json progress;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    // The answer is null while no run holds the slot, so is_object comes before the key lookup.
    progress = json::parse(request(port_, "GET", "/api/ui/progress").body()).value();
    if (progress.is_object() && progress["node_id"] == "n_loop") break;
  }
  ASSERT_TRUE(progress.is_object()) << "the run never showed";
  // The package_id of the progress answer is the id from the canvas manifest, lab_spin, not the
  // package folder lab.
  EXPECT_EQ(progress["package_id"], "lab_spin");
  EXPECT_EQ(progress["node_label"], "Узел n_loop");
  // The index counts from 1: n_loop is the first of two nodes.
  EXPECT_EQ(progress["index"], 1);
  EXPECT_EQ(progress["total"], 2);
  // These requests are answered while the endless node is still running, so a run must not block
  // the other routes.
  auto health = request(port_, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body(), "ok");

  EXPECT_EQ(request(port_, "POST", "/api/ui/qacs/lab/run/cancel").body(), R"({"ok":true})");
  client.join();
  ASSERT_TRUE(answer.contains("runs")) << answer;
  EXPECT_EQ(
      json::compact(answer["runs"]),
      R"([{"error":"tarnel run: runtime: node stopped: the run was cancelled","node_id":"n_loop","outputs":{}}])")
      << "the endless node is interrupted and the node after it never starts";
  // The cancel also leaves a flag file, named after the package, in the folder SetUp passed
  // through the environment.
  EXPECT_EQ(slurp(box_.root / "flags" / "pexa_cancel_lab"), "stop");
  EXPECT_EQ(request(port_, "GET", "/api/ui/progress").body(), "null");
  Json stats = json::parse(slurp(box_.data / "stats" / "lab.json")).value();
  // A cancelled run still counts as a run, and its interrupted node counts as one error.
  EXPECT_EQ(stats["spin"]["runs"], 1);
  EXPECT_EQ(stats["spin"]["errors_total"], 1);

  // The thread is free again: the next run of the package goes through.
  Json again = run("lab", R"({"entry_port":"tokens_in","canvas":"tokens","message":1})");
  // Three results show that the earlier cancel does not carry over to a later run of the same
  // package.
  EXPECT_EQ(again["runs"].size(), 3u);
}

TEST_F(UiRuns, ACancelAlsoStopsARunAnAgentStartedThroughTheToolRoute) {
  pexa::testing::Answer answer;
  std::thread agent([&] {
    const std::string body = R"({"qac_id":"lab","canvas":"spin","message":1})";
    Connection c(port_, std::chrono::seconds(180));
    answer =
        c.exchange("POST /api/tool/run_canvas HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
  });
  // The runs of agents use the same progress slot, so the same wait works here. The cancel must
  // not be sent before the node is running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    Json progress = json::parse(request(port_, "GET", "/api/ui/progress").body()).value();
    if (progress.is_object() && progress["node_id"] == "n_loop") break;
  }
  // The name in the path is percent-decoded and trimmed, so " lab " reaches the run of lab.
  EXPECT_EQ(request(port_, "POST", "/api/ui/qacs/%20lab%20/run/cancel").body(), R"({"ok":true})");
  agent.join();
  EXPECT_EQ(answer.status, 200);
  // The tool route wraps the list in ok and result. Here ok stays true although the node ended
  // with an error, which is told only inside the list.
  EXPECT_EQ(
      answer.body(),
      R"({"ok":true,"result":[{"error":"tarnel run: runtime: node stopped: the run was cancelled","node_id":"n_loop","outputs":{}}]})");
  EXPECT_FALSE(fs::exists(box_.data / "stats" / "lab.json")) << "runs of agents keep no statistics";
}

TEST_F(UiRuns, RunsFinishingTogetherKeepEveryMessageAndEveryCount) {
  // One run goes first to create the session, so that the runs below have a single session id to
  // share.
  Json first = run("quorvane-demo", R"({"entry_port":"in","message":"start"})");
  const std::string sid = first["session_id"];
  constexpr int kRuns = 20;
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  // Each thread takes its own copy of i, because the loop changes it while the threads run. The
  // others are shared by reference and outlive the threads, which are joined below.
  for (int i = 0; i < kRuns; ++i)
    clients.emplace_back([&, i] {
      // Each thread reports in and waits until all 20 are there, so the requests go out close
      // together and their file updates overlap.
      ready.fetch_add(1);
      while (ready.load() < kRuns) std::this_thread::yield();
      run("quorvane-demo",
          R"({"entry_port":"in","message":"m)" + std::to_string(i) + R"(","session_id":")" + sid + "\"}");
    });
  for (auto& c : clients) c.join();

  Json session = session_file("quorvane-demo", "default", sid);
  // The first run left 2 messages and the 20 others add 2 each, 42 in total. An update lost
  // between reading and writing the file would make this smaller.
  ASSERT_EQ(session["messages"].size(), 2u + 2 * kRuns);
  std::set<std::string> texts;
  // The order in which the runs finish is open, so the texts are collected in a set and looked up
  // one by one.
  for (const Json& m : session["messages"]) texts.insert(m["text"].get<std::string>());
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_TRUE(texts.count("m" + std::to_string(i))) << i;
    EXPECT_TRUE(texts.count("Ответ: Привет, m" + std::to_string(i))) << i;
  }
  Json stats = json::parse(slurp(box_.data / "stats" / "quorvane-demo.json")).value();
  EXPECT_EQ(stats["default"]["runs"], 1 + kRuns);
  // Two nodes for each of the 21 runs give 42.
  EXPECT_EQ(stats["default"]["nodes_total"], 2 * (1 + kRuns));
  std::int64_t daily_runs = 0;  // a run near midnight counts on its own day
  for (const auto& [day, tally] : stats["daily"].items()) daily_runs += tally["runs"].get<std::int64_t>();
  EXPECT_EQ(daily_runs, 1 + kRuns);
}

}  // namespace
}  // namespace pexa::daemon
