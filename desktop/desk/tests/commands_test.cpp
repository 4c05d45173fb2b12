// The native command surface through the dispatcher: the table, the argument texts, and every command
// reached with its arguments as the page sends them.
#include <algorithm>
#include <future>
#include <thread>

#include "desk_fixture.hpp"

namespace pexa::desk::testing {
namespace {

// The call's answer as compact JSON, or "error: " and the error text.
std::string answer(Desk& desk, std::string_view name, const Json& args = Json::object()) {
  // A text answer keeps its JSON quotes and a command that returns nothing gives "null", while an
  // error text stays unquoted, so one string comparison tells success from failure as well as the
  // value.
  auto r = call(desk, name, args);
  return r ? json::compact(*r) : "error: " + r.error();
}

// The whole table is flattened into one string, a line per command, so a change of name, order,
// argument type, run mode or join prefix shows up as a difference in a single comparison.
TEST(CommandTable, HoldsTheTwentyFiveCommandsWithTheirArguments) {
  std::string listed;
  for (const Command& c : commands()) {
    listed += std::string(c.name) + "(";
    for (const ArgSpec& a : c.args) {
      // The last branch takes whatever the first three do not, so a further argument type would be
      // listed as "bool" until it gets a branch here.
      const char* type = a.type == ArgType::kText           ? "text"
                         : a.type == ArgType::kOptionalText ? "text?"
                         : a.type == ArgType::kPort         ? "u16"
                                                            : "bool";
      // The space follows each argument, the last one too, which is why the expected lines read
      // "port:u16 )" and a command without arguments reads "()".
      listed += std::string(a.name) + ":" + type + " ";
    }
    listed += c.runs == Runs::kSync ? ") sync" : c.runs == Runs::kAsync ? ") async" : ") pool";
    // The prefix is printed with its own trailing space, hence "[join: ]". In the expected table
    // exactly the pool commands carry one.
    listed += c.join_prefix.empty() ? "\n" : " [" + std::string(c.join_prefix) + "]\n";
  }
  EXPECT_EQ(listed,
            "server_base_url() sync\n"
            "get_current_port() sync\n"
            "system_status(port:u16 ) sync\n"
            "set_port_and_restart(port:u16 ) sync\n"
            "open_web_ui(port:u16 path:text? ) async\n"
            "list_canvases() sync\n"
            "list_qac_canvases(canvasId:text ) sync\n"
            "open_canvas(canvasId:text canvas:text? ) sync\n"
            "run_canvas(canvasId:text canvas:text? entryPort:text message:text ) pool [join error: ]\n"
            "read_agent_face(canvasId:text canvasDir:text ) sync\n"
            "import_canvas(sourceDir:text ) sync\n"
            "import_qac(qacPath:text ) pool [join error: ]\n"
            "pick_folder() sync\n"
            "pick_qac_file() sync\n"
            "list_activities() sync\n"
            "set_activity(qacId:text canvas:text on:bool ) sync\n"
            "account_status() sync\n"
            "account_logout() sync\n"
            "account_device_start() sync\n"
            "account_device_poll(deviceCode:text ) sync\n"
            "account_open_browser(url:text ) async\n"
            "market_get(path:text ) pool [join: ]\n"
            "market_post(path:text body:text ) pool [join: ]\n"
            "market_delete(path:text ) pool [join: ]\n"
            "market_download(productId:text ) pool [join: ]\n");
  EXPECT_EQ(commands().size(), 25u);
}

TEST(Dispatcher, UnknownNamesAndUnreadableArgumentsRunNothing) {
  DeskSandbox box;
  auto desk = box.desk();
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  // Names match exactly, so neither camel case nor upper case finds list_canvases. For a port, an
  // integer outside 0 to 65535 is an invalid value, whereas 5000.0 is an invalid type although it
  // is a whole number. Text is not converted either: "50106" is no port and "true" is no boolean.
  // An array is refused even for a command that takes no arguments.
  const std::vector<Case> cases = {
      {"listCanvases", Json::object(), "error: command listCanvases not found"},
      {"LIST_CANVASES", Json::object(), "error: command LIST_CANVASES not found"},
      {"", Json::object(), "error: command  not found"},
      {"system_status", Json::object(),
       "error: invalid args `port` for command `system_status`: missing required key port"},
      {"system_status",
       {{"port", "50106"}},
       "error: invalid args `port` for command `system_status`: invalid type: string \"50106\", expected an "
       "integer from 0 to 65535"},
      {"set_port_and_restart",
       {{"port", 70000}},
       "error: invalid args `port` for command `set_port_and_restart`: invalid value: integer `70000`, "
       "expected "
       "an integer from 0 to 65535"},
      {"set_port_and_restart",
       {{"port", -1}},
       "error: invalid args `port` for command `set_port_and_restart`: invalid value: integer `-1`, expected "
       "an "
       "integer from 0 to 65535"},
      {"set_port_and_restart",
       {{"port", 5000.0}},
       "error: invalid args `port` for command `set_port_and_restart`: invalid type: floating point "
       "`5000.0`, "
       "expected an integer from 0 to 65535"},
      {"set_port_and_restart",
       {{"port", nullptr}},
       "error: invalid args `port` for command `set_port_and_restart`: invalid type: null, expected an "
       "integer "
       "from 0 to 65535"},
      {"set_activity",
       {{"qacId", "p"}, {"canvas", "c"}, {"on", "true"}},
       "error: invalid args `on` for command `set_activity`: invalid type: string \"true\", expected a "
       "boolean"},
      {"set_activity",
       {{"qacId", "p"}, {"canvas", "c"}},
       "error: invalid args `on` for command `set_activity`: missing required key on"},
      {"open_canvas",
       {{"canvasId", 5}},
       "error: invalid args `canvasId` for command `open_canvas`: invalid type: integer `5`, expected a "
       "string"},
      {"open_canvas",
       {{"canvasId", "p"}, {"canvas", false}},
       "error: invalid args `canvas` for command `open_canvas`: invalid type: boolean `false`, expected a "
       "string"},
      {"list_canvases", Json::array(),
       "error: invalid args for command `list_canvases`: invalid type: sequence, expected a map"},
  };
  // Several cases share a command name, and all of them run against the same desk, which must
  // still answer the calls below.
  for (const Case& c : cases) EXPECT_EQ(answer(*desk, c.name, c.args), c.want) << c.name;
  // A port below 1024 passes the argument reading and meets the range check.
  EXPECT_EQ(answer(*desk, "set_port_and_restart", {{"port", 80}}),
            "error: Port must be between 1024 and 65535");
  // Null arguments count as none.
  EXPECT_EQ(answer(*desk, "list_canvases", nullptr), "[]");
  EXPECT_TRUE(box.platform.urls().empty());
}

TEST(Dispatcher, TheLauncherCommandsAnswerFromTheDataDirectory) {
  DeskSandbox box;
  auto desk = box.desk();
  // With no config file the two commands fail differently: this one gives its own message, the
  // next passes on the system's error text.
  EXPECT_EQ(answer(*desk, "get_current_port"), "error: No port found in config");
  EXPECT_EQ(answer(*desk, "server_base_url"), "error: No such file or directory (os error 2)");
  // The file is written after the desk was made, and the next two answers already show its port,
  // so the config is read when a command runs and not held from construction.
  box.write_config(R"({"port":50321})");
  EXPECT_EQ(answer(*desk, "get_current_port"), "50321");
  EXPECT_EQ(answer(*desk, "server_base_url"), "\"http://127.0.0.1:50321\"");
  const std::uint16_t port = free_port();
  // The unknown argument "extra" is ignored. The answer repeats the port that was asked about, not
  // the 50321 of the config.
  EXPECT_EQ(
      answer(*desk, "system_status", {{"port", port}, {"extra", 1}}),
      R"({"agents_active":0,"agents_total":0,"daemon_running":false,"port":)" + std::to_string(port) + "}");
}

TEST(Dispatcher, OpenWebUiHandsALocalAddressToTheOpener) {
  DeskSandbox box;
  auto desk = box.desk();
  EXPECT_EQ(answer(*desk, "open_web_ui", {{"port", 50106}}), "null");
  // A null optional argument gives the same address as a missing one.
  EXPECT_EQ(answer(*desk, "open_web_ui", {{"port", 50106}, {"path", nullptr}}), "null");
  EXPECT_EQ(answer(*desk, "open_web_ui", {{"port", 50106}, {"path", "?open=agents"}}), "null");
  EXPECT_EQ(answer(*desk, "open_web_ui", {{"port", 50106}, {"path", "@evil.example/"}}),
            "error: bad path: it must begin with \"/\", \"?\" or \"#\"");
  // Four calls leave three addresses: the refused path must not reach the opener at all.
  EXPECT_EQ(box.platform.urls(), (std::vector<std::string>{"http://localhost:50106", "http://localhost:50106",
                                                           "http://localhost:50106?open=agents"}));
}

TEST(Dispatcher, ThePickersAnswerThePathOrNull) {
  DeskSandbox box;
  auto desk = box.desk();
  // The sandbox's platform picks nothing until it is told to, and a picker without a choice
  // answers null, not an error.
  EXPECT_EQ(answer(*desk, "pick_folder"), "null");
  box.platform.folder = std::optional<std::string>("/home/user/agent");
  box.platform.qac_file = std::optional<std::string>("/home/user/a.qac");
  EXPECT_EQ(answer(*desk, "pick_folder"), "\"/home/user/agent\"");
  EXPECT_EQ(answer(*desk, "pick_qac_file"), "\"/home/user/a.qac\"");
  // A failed dialog is a third outcome beside a path and no choice, and its error text reaches the
  // page unchanged.
  box.platform.qac_file = err("the dialog went away");
  EXPECT_EQ(answer(*desk, "pick_qac_file"), "error: the dialog went away");
}

TEST(Dispatcher, ThePickersTakeTurns) {
  DeskSandbox box;
  std::mutex mu;
  int open = 0, most = 0, opened = 0;
  // A dialog stays open while the user looks at it.
  auto dialog = [&]() -> Result<std::optional<std::string>> {
    {
      // The lock covers just the counting and is released before the sleep. Held throughout, it
      // would make the dialogs take turns by itself, and the test could not fail.
      std::lock_guard lock(mu);
      // A second dialog that enters while the first still sleeps raises open to 2, and most keeps
      // that peak after both have closed.
      most = std::max(most, ++open);
      ++opened;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mu);
    --open;
    return std::optional<std::string>("/picked");
  };
  // Both pickers get the same dialog and so the same counters, which makes a folder dialog
  // overlapping a file dialog count as well as two of one kind.
  Platform p = box.platform.make();
  p.pick_folder = dialog;
  p.pick_qac_file = dialog;
  Desk desk(box.where, box.variant, std::move(p), box.options());
  // Four calls at once, each answered on a worker thread of its own.
  std::vector<std::future<std::string>> calls;
  // Odd numbers pick a folder and even ones a file, two calls each. std::launch::async is needed:
  // under the default policy a call may be put off until get(), and the calls would then run one
  // after another regardless of the desk.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async,
                               [&desk, i] { return answer(desk, i % 2 ? "pick_folder" : "pick_qac_file"); }));
  for (auto& c : calls) EXPECT_EQ(c.get(), "\"/picked\"");
  // Each call must have opened a dialog of its own. Without this check, calls that shared one
  // dialog's answer would pass too. The counters are read without the lock because every get() has
  // returned.
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(most, 1) << "two dialogs were open at once";
}

TEST(Dispatcher, TheCatalogCommandsTakeTheirArguments) {
  DeskSandbox box;
  auto desk = box.desk();
  TempDir pkg("pexa-desk-pkg");
  const fs::path root = box.where.desk_catalog;
  pexa::testing::write_file(root / "p/qac.json", R"({"id":"p","title":"P","version":"1.2"})");
  pexa::testing::write_file(root / "p/ui/agent.html", "<p>{{n.config.x}}</p>");
  // The canvases are written as b, then a, while the listing is expected as a, b, so creation
  // order must not decide which canvas is first.
  for (const char* canvas : {"b", "a"})
    pexa::testing::write_file(root / "p/canvases" / canvas / "manifest.json",
                              std::string(R"({"format":"quorvane-canvas/1","id":")") + canvas +
                                  R"(","title":"T","graph":{"nodes":[],"edges":[]},"entry_points":[]})");
  EXPECT_EQ(answer(*desk, "list_canvases"), R"([{"id":"p","title":"P","version":"1.2","dir":")" +
                                                (root / "p").string() + R"(","has_icon":false}])");
  EXPECT_EQ(answer(*desk, "list_qac_canvases", {{"canvasId", "p"}}), R"(["a","b"])");
  // The id is refused for its form, before it could lead to the folder above the catalog.
  EXPECT_EQ(answer(*desk, "list_qac_canvases", {{"canvasId", ".."}}), "error: bad canvasId");
  // Without canvas, and with canvas null, the first canvas opens.
  const std::string opened_a =
      R"({"install":{},"nodes":[],"package":{"entry_points":[],"format":"quorvane-canvas/1","graph":{"edges":[],)"
      R"("nodes":[]},"id":"a","title":"T","version":null}})";
  EXPECT_EQ(answer(*desk, "open_canvas", {{"canvasId", "p"}}), opened_a);
  EXPECT_EQ(answer(*desk, "open_canvas", {{"canvasId", "p"}, {"canvas", nullptr}}), opened_a);
  EXPECT_EQ(answer(*desk, "open_canvas", {{"canvasId", "p"}, {"canvas", "../../x"}}), "error: bad canvas");
  // canvasDir must be sent, as the table lists it as required text, but its value has no effect:
  // the face comes from the package's ui/agent.html.
  EXPECT_EQ(answer(*desk, "read_agent_face", {{"canvasId", "p"}, {"canvasDir", "ignored"}}),
            "\"<p>{{n.config.x}}</p>\"");
  // An error from the command itself arrives without the "join error: " prefix that the table
  // holds for run_canvas.
  EXPECT_EQ(answer(*desk, "run_canvas",
                   {{"canvasId", "p"}, {"canvas", "zz"}, {"entryPort", "in"}, {"message", "hi"}}),
            "error: canvas not found: zz");
  // Without canvas the run takes canvas a, whose graph has no nodes, so there are no runs to
  // report. The entry port "in" is not among its entry points, and that is no error here.
  EXPECT_EQ(answer(*desk, "run_canvas", {{"canvasId", "p"}, {"entryPort", "in"}, {"message", "hi"}}), "[]");
  EXPECT_EQ(answer(*desk, "import_canvas", {{"sourceDir", (pkg.path() / "none").string()}}),
            "error: not a directory: " + (pkg.path() / "none").string());
  EXPECT_EQ(answer(*desk, "import_qac", {{"qacPath", "/"}}), "error: bad zip path");
  EXPECT_EQ(answer(*desk, "list_activities"), "{}");
  // The command answers null, so its effect is checked through the listings before and after it.
  EXPECT_EQ(answer(*desk, "set_activity", {{"qacId", "p"}, {"canvas", "a"}, {"on", true}}), "null");
  EXPECT_EQ(answer(*desk, "list_activities"), R"({"p":{"a":true}})");
  EXPECT_EQ(answer(*desk, "set_activity", {{"qacId", "."}, {"canvas", "a"}, {"on", true}}),
            "error: bad qacId");
}

TEST(Dispatcher, TheAccountCommandsCheckBeforeAnyRequest) {
  DeskSandbox box;
  auto desk = box.desk();
  // The token folder is not set before the window set-up.
  EXPECT_EQ(answer(*desk, "account_status"), R"({"logged_in":false,"email":null})");
  // Logging out while not logged in succeeds.
  EXPECT_EQ(answer(*desk, "account_logout"), "null");
  // This path is acceptable, so the call gets as far as the login check. The market calls below
  // fail on their path or id although nobody is logged in, which shows that those checks come
  // first.
  EXPECT_EQ(answer(*desk, "market_get", {{"path", "/market/products"}}), "error: not logged in");
  EXPECT_EQ(answer(*desk, "account_open_browser", {{"url", "http://example.com"}}),
            "error: only https urls allowed");
  // The scheme is compared with its case, so upper-case HTTPS is refused like plain http.
  EXPECT_EQ(answer(*desk, "account_open_browser", {{"url", "HTTPS://example.com"}}),
            "error: only https urls allowed");
  EXPECT_EQ(answer(*desk, "account_open_browser", {{"url", "https://example.com/device"}}), "null");
  EXPECT_EQ(box.platform.urls(), std::vector<std::string>{"https://example.com/device"});
  EXPECT_EQ(answer(*desk, "market_post", {{"path", "/api/me"}, {"body", "{}"}}),
            "error: only /market/* paths allowed");
  // "%2E%2E" is ".." percent-encoded. The path does begin with /market/, so it takes the check of
  // the components to stop it.
  EXPECT_EQ(answer(*desk, "market_delete", {{"path", "/market/%2E%2E/x"}}),
            "error: path contains invalid components");
  EXPECT_EQ(answer(*desk, "market_download", {{"productId", "a_b"}}), "error: bad product id");
  // Nothing is listening at the account server's address.
  EXPECT_EQ(answer(*desk, "account_device_start").rfind("error: start failed: 0 ", 0), 0u);
  EXPECT_EQ(answer(*desk, "account_device_poll", {{"deviceCode", "x"}}).rfind("error: poll failed: 0 ", 0),
            0u);
}

}  // namespace
}  // namespace pexa::desk::testing
