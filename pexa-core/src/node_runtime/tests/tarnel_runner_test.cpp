// Node runs from signed containers made by pexa-sign, alone and inside canvas runs.
#include "node_runtime/tarnel_runner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "node_runtime/components.hpp"
#include "node_runtime/sandbox.hpp"
#include "process/process.hpp"
#include "progress/progress.hpp"
#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"
#include "zip/zip.hpp"

namespace pexa::node_runtime {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Signs fixture components into node containers with an external signing program and runs them
// through TarnelRunner, checking outputs, error texts, log lines and progress phases. Single-node
// tests call the runner directly; canvas tests build a graph and let runtime::Runtime carry values
// along its edges, some with a wrapper that notes the progress slot as each node starts. The
// engine, the compiled components, the default logger, the progress slot and the environment
// belong to the whole process, so a test can see what an earlier one left. For that reason the
// suite names its home folder before it touches the engine, and helpers undo what they change.
const fs::path kFixtures = PEXA_FIXTURE_COMPONENTS;

using Dir = pexa::testing::TempDir;

using pexa::testing::write_file;

// A node folder whose container pexa-sign made from `wasm` (extra: more pexa-sign arguments).
void sign_into(const fs::path& node_dir, const fs::path& wasm, std::vector<std::string> extra = {}) {
  fs::create_directories(node_dir);
  process::Options o;
  o.program = PEXA_SIGN_EXE;
  // The node id is the last part of the folder path, so the folder's name has to be the id the
  // node carries in its canvas.
  o.args = {"container", "--wasm", wasm.string(), "--node-id", node_dir.filename().string(),
            "--out", (node_dir / kContainerFile).string()};
  // Extra arguments go last, after the fixed ones; the tests use them to set a version or to
  // supply a ready manifest.
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  auto r = process::run(o, {});
  // The helper returns void because ASSERT macros need that. A failed assertion leaves only this
  // helper, not the test that called it. The message is the program's stderr when it ran,
  // otherwise the reason it could not be started.
  ASSERT_TRUE(r && r->status.code() == 0) << (r ? r->err : r.error());
}

// Captures the info lines of the default logger while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Only the message itself is kept, without time or level, so that a test can compare whole
    // lines; the sink ends each with a newline.
    sink_->set_pattern("%v");
    spdlog::default_logger()->sinks().push_back(sink_);
    // The level is saved before it is changed: a logger set above info would drop the very lines a
    // test waits for.
    level_ = spdlog::default_logger()->level();
    spdlog::set_level(spdlog::level::info);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    // The sink holds a reference to out_, so it has to leave the logger before this object dies,
    // or the next log line would write into a destroyed stream.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::set_level(level_);
  }
  std::string text() const { return out_.str(); }

 private:
  // Declared before sink_, since members are built in this order and the sink is constructed over
  // this stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

class TarnelRunnerTest : public ::testing::Test {
 protected:
  // The variable is set before the suite's ENGINE() call, so the engine finds this folder when it
  // sets up its cache.
  static void SetUpTestSuite() {
    // The process's engine keeps its disk cache in a folder of this suite.
    home_ = new Dir();
    ::setenv("QUORVANE_DESK_HOME", home_->path().c_str(), 1);
    (void)ENGINE();
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  // The slot outlives a test, so an event left by a test that returned early would otherwise show
  // up in the next one.
  void TearDown() override { progress::clear(); }

  // Each call uses a new TarnelRunner, so whatever is remembered from one run to the next lives
  // outside the runner object.
  Result<std::string> run(const fs::path& code_path, const std::string& input) {
    return TarnelRunner().run(code_path, input);
  }
  // A void member rather than part of the test body, so that it can run once for each padding and
  // still use ASSERT macros. The padding is the byte count of an extra archive entry, with 0
  // meaning none.
  void container_changed_on_disk_is_verified_again(std::size_t padding);

  static Dir* home_;
  Dir dir;
};
Dir* TarnelRunnerTest::home_ = nullptr;

TEST_F(TarnelRunnerTest, EngineCreatesItsDiskCacheFolderAndFillsIt) {
  const fs::path cache = home_->path() / "wasm-cache";
  EXPECT_EQ(compile_cache_dir(), cache);
  ASSERT_TRUE(ENGINE().disk_cache());
  EXPECT_EQ(ENGINE().disk_cache()->dir(), cache);

  sign_into(dir.path() / "echo", kFixtures / "echo.wasm");
  auto container = files::read(dir.path() / "echo" / kContainerFile);
  ASSERT_TRUE(container.ok());
  ASSERT_TRUE(precompile_node(*container).ok());
  // The key comes from the component's bytes alone, not from the container, which is why a
  // container with another version can share the entry.
  const std::string key = component_key(*files::read(kFixtures / "echo.wasm"));
  EXPECT_TRUE(fs::is_regular_file(ENGINE().disk_cache()->entry_path(key)));
  // A second container with the same component bytes shares the entry.
  sign_into(dir.path() / "echo2", kFixtures / "echo.wasm", {"--version", "2.0.0"});
  auto first = get_component(key);
  ASSERT_TRUE(precompile_node(*files::read(dir.path() / "echo2" / kContainerFile)).ok());
  // Equality here means that the second precompile left the component held under this key as it
  // was, instead of putting a new one in its place.
  EXPECT_EQ(get_component(key), first);

  // Code loaded from the cache runs like freshly compiled code.
  auto loaded = ENGINE().compile(*files::read(kFixtures / "echo.wasm"), key);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Puts the code from this compile in the place of the one held since precompile_node, so that
  // the run below uses it.
  put_component(key, *loaded);
  auto out = run(dir.path() / "echo", "hello");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "hello");

  // A component with the WASI adapter holds modules without functions (no code of their own); its
  // entry is still written and serves the next compile.
  const std::string step = *files::read(kFixtures / "step_node.wasm");
  // The engine files an entry under whatever key the caller gives, so a plain word does as well as
  // a digest and cannot meet the keys of other tests.
  ASSERT_TRUE(ENGINE().compile(step, "step-under-test").ok());
  EXPECT_TRUE(fs::is_regular_file(ENGINE().disk_cache()->entry_path("step-under-test")));
  EXPECT_TRUE(ENGINE().disk_cache()->load("step-under-test"));
  auto again = ENGINE().compile(step, "step-under-test");
  ASSERT_TRUE(again.ok()) << again.error();

  auto bad = precompile_node("not a zip");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, NodeError::Kind::Archive);
}

TEST_F(TarnelRunnerTest, FailureTexts) {
  const fs::path none = dir.path() / "p" / "nodes" / "a";
  fs::create_directories(none);
  // The text names the node folder even when the caller passed a file inside it, so the first two
  // cases share one expected string.
  const std::string missing = "node " + none.string() + ": нет подписанного контейнера " +
                              (none / kContainerFile).string() +
                              " — ДЕСК исполняет только ноды Тарнела (RFC-DESK-003)";
  // A folder with the container's name exists but cannot be read as a file, which tells a read
  // error apart from a missing container.
  fs::create_directories(dir.path() / "dir" / kContainerFile);
  write_file(dir.path() / "garbage" / kContainerFile, "not a zip archive");
  // The digest has the right form, 64 hex digits, but is not that of echo.wasm. The container
  // built from this manifest opens as an archive and then fails at the checksum step.
  write_file(dir.path() / "manifest.json",
             R"({"node_id":"x","version":"1","author_email":"a@b","component_sha256":")" +
                 std::string(64, '0') + R"(","wit_hash":"","compiled_at":1,"tarnel_version":"t"})");
  sign_into(dir.path() / "checksum", kFixtures / "echo.wasm", {"--manifest", (dir.path() / "manifest.json").string()});
  // These three containers are properly signed, so they pass verification and fail only when run;
  // their texts start with "tarnel run" and not "tarnel verify".
  sign_into(dir.path() / "trap", kFixtures / "trap.wasm");
  sign_into(dir.path() / "unknown", kFixtures / "unknown_import.wasm");
  sign_into(dir.path() / "no_run", kFixtures / "no_run.wasm");

  struct Case {
    fs::path code_path;
    std::string want;  // exact, or a prefix when it ends with "…"
  };
  const Case cases[] = {
      {none, missing},
      {none / "code.wasm", missing},  // a file: its container is beside it
      {dir.path() / "dir", "read container: Is a directory (os error 21)"},
      {dir.path() / "garbage" / "code.wasm", "tarnel verify: zip: …"},
      {dir.path() / "checksum", "tarnel verify: checksum: wasm не совпадает с manifest.component_sha256"},
      {dir.path() / "trap", "tarnel run: runtime: …"},
      {dir.path() / "unknown", "tarnel run: runtime: …"},
      {dir.path() / "no_run",
       "tarnel run: runtime: instance export `quorvane:node/node` does not have export `run`"},
  };
  for (const auto& c : cases) {
    auto out = run(c.code_path, "{}");
    ASSERT_FALSE(out.ok()) << c.code_path;
    if (c.want.ends_with("…")) {
      // The mark "…" takes three bytes in UTF-8, so its length is measured and not taken as one.
      // "tarnel verify: zip: …" becomes the prefix "tarnel verify: zip: ".
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(out.error().starts_with(prefix)) << c.code_path << ": " << out.error();
      // The part after the prefix comes from a library and is not compared, but it must not be
      // empty.
      EXPECT_GT(out.error().size(), prefix.size()) << c.code_path;
    } else {
      EXPECT_EQ(out.error(), c.want) << c.code_path;
    }
  }
}

// A container is verified once per distinct content: one whose bytes change after it ran is verified
// again, also when its size, inode and modification time stay as they were. Both for a small container,
// kept whole, and for one too big to be kept, known by its digest.
TEST_F(TarnelRunnerTest, AContainerChangedOnDiskIsVerifiedAgain) {
  // With kVerifiedKeptBytes of padding the extra entry alone fills the limit, so the three signed
  // entries push the container past it.
  for (const std::size_t padding : {std::size_t{0}, kVerifiedKeptBytes}) {
    SCOPED_TRACE(padding);
    container_changed_on_disk_is_verified_again(padding);
  }
}

void TarnelRunnerTest::container_changed_on_disk_is_verified_again(std::size_t padding) {
  // The padding is part of the folder name, so the second round starts with a container of its
  // own.
  const fs::path node = dir.path() / ("n" + std::to_string(padding));
  sign_into(node, kFixtures / "echo.wasm");
  const fs::path file = node / kContainerFile;
  // The signed entries, put together again so that each changed container has the very same size.
  const std::string signed_bytes = *files::read(file);
  auto archive = zip::Archive::open(signed_bytes);
  ASSERT_TRUE(archive.ok());
  std::map<std::string, std::string> parts;
  for (const char* name : {"component.wasm", "manifest.json", "signature.ed25519"}) {
    const zip::Entry* entry = archive->find(name);
    ASSERT_NE(entry, nullptr) << name;
    parts[name] = *archive->read(*entry);
  }
  // An entry the verification does not read makes the container as big as asked.
  auto container = [padding](std::map<std::string, std::string> p) {
    std::vector<zip::NewEntry> entries{{"component.wasm", p["component.wasm"]},
                                       {"manifest.json", p["manifest.json"]},
                                       {"signature.ed25519", p["signature.ed25519"]}};
    if (padding) entries.push_back({"padding", std::string(padding, 'p')});
    // Stored entries keep their length whatever their bytes are, so a changed byte cannot change
    // the archive's size as it could under compression. It also leaves the component readable as
    // is inside the archive, which the search for it below needs.
    return *zip::write(entries, zip::Method::Stored);
  };
  const std::string good = container(parts);
  auto changed_manifest = parts;
  // The manifest is changed by one letter of the same length. The component and its digest still
  // agree, so only the signature can catch it.
  const size_t at = changed_manifest["manifest.json"].find("example");
  ASSERT_NE(at, std::string::npos);
  changed_manifest["manifest.json"][at] = 'E';  // still valid JSON, no longer what was signed
  auto changed_component = parts;
  // One bit of the last byte is flipped before the archive is written, so the zip checksum fits
  // the new bytes and the manifest's digest is what fails.
  changed_component["component.wasm"].back() ^= 1;
  std::string damaged = good;  // a stored byte of the component, its checksum left as it was
  // Here the finished archive is changed instead, so the zip checksum no longer fits and reading
  // the entry fails before any digest is compared.
  const size_t wasm_at = damaged.find(parts["component.wasm"]);
  ASSERT_NE(wasm_at, std::string::npos);
  damaged[wasm_at + 100] ^= 1;

  const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
  // Zeroed, so an inode of 0 means that nothing has been recorded yet; the first put fills it in
  // and later ones compare with it.
  struct stat first {};
  // Rewrites the file in place and puts its times back.
  auto put = [&](const std::string& bytes) {
    // Truncating an existing file keeps its inode. The stream is a temporary, closed at the end of
    // this statement, so its bytes are written before utimensat sets the times; a later flush
    // would move them again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    if (first.st_ino == 0) first = now;
    EXPECT_EQ(now.st_ino, first.st_ino);
    EXPECT_EQ(now.st_size, first.st_size);
    EXPECT_EQ(now.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // exact, or a prefix when it ends with "…"
  };
  const Case cases[] = {
      {"manifest", container(changed_manifest), "tarnel verify: signature: invalid"},
      {"component", container(changed_component),
       "tarnel verify: checksum: wasm не совпадает с manifest.component_sha256"},
      {"stored byte", damaged, "tarnel verify: zip: …"},
  };
  for (const auto& c : cases) {
    // Checked before the file is touched: a different size would let a cheaper check notice the
    // change, and the case would prove nothing.
    ASSERT_EQ(c.bytes.size(), good.size()) << c.what;
    put(good);
    // The good container must run first, so that there is a remembered verification which the
    // changed bytes could wrongly reuse.
    auto ok = run(node, "hello");
    ASSERT_TRUE(ok.ok()) << c.what << ": " << ok.error();
    EXPECT_EQ(*ok, "hello");
    put(c.bytes);
    // The second try shows that the first failure did not leave the bad bytes remembered as
    // verified.
    for (int again = 0; again < 2; ++again) {
      auto out = run(node, "hello");
      ASSERT_FALSE(out.ok()) << c.what;
      if (c.want.ends_with("…"))
        EXPECT_TRUE(out.error().starts_with(c.want.substr(0, c.want.size() - std::string("…").size())))
            << c.what << ": " << out.error();
      else
        EXPECT_EQ(out.error(), c.want) << c.what;
    }
    // Put right again, it runs: a failed verification is not remembered either.
    put(good);
    auto back = run(node, "hello");
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error();
  }
}

TEST_F(TarnelRunnerTest, CacheLinesAndTheCompilingPhase) {
  // A component no other test of this process compiles.
  sign_into(dir.path() / "a", kFixtures / "echo_utf16.wasm");
  // The log lines carry only the first 8 characters of the key.
  const std::string key = component_key(*files::read(kFixtures / "echo_utf16.wasm")).substr(0, 8);
  LogCapture log;
  const progress::ProgressEvent running{"pkg", "a", "A", 1, 3, "running", 12.5};
  progress::set(running);
  ASSERT_TRUE(run(dir.path() / "a", "x").ok());
  auto after = progress::get();
  ASSERT_TRUE(after);
  // On a miss the runner changes the phase of the event already in the slot and leaves the node,
  // index and start time as they were.
  EXPECT_EQ(after->phase, "compiling");
  EXPECT_EQ(after->node_id, "a");
  EXPECT_EQ(after->index, 1u);
  EXPECT_EQ(after->started_at, 12.5);

  progress::set(running);
  ASSERT_TRUE(run(dir.path() / "a", "x").ok());
  // On a hit there is nothing to compile, so the phase stays as the caller set it.
  EXPECT_EQ(progress::get()->phase, "running");
  progress::clear();
  ASSERT_TRUE(run(dir.path() / "a", "x").ok());
  // With an empty slot the run must not make up an event of its own.
  EXPECT_FALSE(progress::get());
  // One line for each of the three runs: the first compiles, the other two find the component
  // already held.
  EXPECT_EQ(log.text(), "tarnel cache: miss, compiling " + key + "\ntarnel cache: hit component " + key +
                            "\ntarnel cache: hit component " + key + "\n");
}

TEST_F(TarnelRunnerTest, AnEndlessNodeIsStoppedAtTheCeiling) {
  sign_into(dir.path() / "loop", kFixtures / "loop.wasm");
  sign_into(dir.path() / "echo", kFixtures / "echo.wasm");
  ::setenv("PEXA_NODE_RUN_TIMEOUT_MS", "300", 1);
  // The variable is read again at each call, so a test can change the ceiling within one process.
  EXPECT_EQ(node_run_ceiling(), std::chrono::milliseconds(300));
  // The variable is removed right after this run and ahead of the assertions, since one that fails
  // returns at once and would leave 300 ms in force for later tests.
  auto out = run(dir.path() / "loop", "{}");
  ::unsetenv("PEXA_NODE_RUN_TIMEOUT_MS");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "tarnel run: runtime: node stopped after running longer than 300 ms");
  // The thread is free again and the next node runs.
  auto next = run(dir.path() / "echo", "after");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, "after");

  ::setenv("PEXA_NODE_RUN_TIMEOUT_MS", "99999999999999999999", 1);  // beyond 64 bits
  // Twenty nines do not fit in 64 bits, so the value counts as unreadable and the default applies.
  EXPECT_EQ(node_run_ceiling(), kNodeRunCeiling);
  ::setenv("PEXA_NODE_RUN_TIMEOUT_MS", "18446744073709551615", 1);  // kept below the clock's range
  // This value is 2^64 - 1, which does parse, so it is lowered to 365 days, or 31,536,000,000 ms,
  // instead of being replaced by the default.
  EXPECT_EQ(node_run_ceiling(), std::chrono::milliseconds(365ull * 24 * 3600 * 1000));
  // Anything but a whole positive number gives the default. "12x" is refused as a whole and not
  // read as 12.
  for (const char* bad : {"", "0", "-5", "12x", "abc"}) {
    ::setenv("PEXA_NODE_RUN_TIMEOUT_MS", bad, 1);
    EXPECT_EQ(node_run_ceiling(), kNodeRunCeiling) << bad;
  }
  ::unsetenv("PEXA_NODE_RUN_TIMEOUT_MS");
}

}  // namespace
}  // namespace pexa::node_runtime

namespace pexa::node_runtime {
namespace {

// Records the progress slot as each node starts, then runs it with TarnelRunner.
class Recording : public runtime::NodeCodeRunner {
 public:
  explicit Recording(std::vector<progress::ProgressEvent>* events) : events_(events) {}
  Result<std::string> run(const fs::path& code_path, const std::string& input) override {
    // The slot must be filled when a node starts, as the result is dereferenced unchecked; the
    // runtime sets it before it calls the runner.
    events_->push_back(*progress::get());
    return inner_.run(code_path, input);
  }

 private:
  // Not owned: the vector has to outlive the Runtime that holds this runner, so tests declare it
  // first.
  std::vector<progress::ProgressEvent>* events_;
  TarnelRunner inner_;
};

// A canvas folder inside a package; nodes are (id, component file, inputs, outputs, config).
struct SignedCanvas {
  struct Node {
    std::string id, wasm;
    std::vector<std::string> inputs, outputs;
    // Raw JSON text, pasted into node.json as it stands, so it must be a complete JSON value.
    std::string config = "{}";
  };
  // Owns the whole package on disk, so the canvas must stay alive until its run has ended.
  Dir dir;
  runtime::CanvasPackage package;
  fs::path canvas_dir;

  // Builds the same graph twice, as files on disk and as the in-memory package, because execute
  // takes both.
  SignedCanvas(const std::vector<Node>& nodes, std::vector<runtime::EdgeDecl> edges) {
    write_file(dir.path() / "qac.json", R"({"id":"pkg","title":"P","version":"1.0.0"})");
    canvas_dir = dir.path() / "canvases" / "main";
    fs::create_directories(canvas_dir);
    package.format = "quorvane-canvas/1";
    package.id = "pkg_main";
    package.title = "Main";
    for (const auto& n : nodes) {
      // Turns port names into the array node.json expects: {"in"} gives [{"port":"in"}], and no
      // names give [].
      auto ports = [](const std::vector<std::string>& names) {
        Json a = Json::array();
        for (const auto& p : names) a.push_back({{"port", p}});
        return a.dump();
      };
      // Nodes lie at the package root, beside canvases, and the "nodes/<id>" path in each NodeRef
      // is relative to that root.
      const fs::path node_dir = dir.path() / "nodes" / n.id;
      // No code.wasm is ever written; the runner opens the container that sign_into puts beside
      // that name.
      write_file(node_dir / "node.json",
                 R"({"id":")" + n.id + R"(","label":"L-)" + n.id +
                     R"(","kind":"local","position":[0,0],"code":"code.wasm","inputs":)" + ports(n.inputs) +
                     R"(,"outputs":)" + ports(n.outputs) + R"(,"config":)" + n.config + "}");
      sign_into(node_dir, kFixtures / n.wasm);
      package.graph.nodes.push_back(runtime::NodeRef{n.id, "nodes/" + n.id, std::nullopt, false});
    }
    package.graph.edges = std::move(edges);
  }
};

// Joins output port ap of node a to input port bp of node b.
runtime::EdgeDecl edge(std::string a, std::string ap, std::string b, std::string bp) {
  return runtime::EdgeDecl{{std::move(a), std::move(ap)}, {std::move(b), std::move(bp)}};
}

TEST(TarnelCanvas, SignedNodesRunAlongTheEdgesAndAFailingNodeIsRecorded) {
  // echo answers its whole input object, so a port travels on as a member of that object.
  SignedCanvas canvas({{"a", "echo.wasm", {"in"}, {"in"}, R"({"allowed_paths":["/tmp"]})"},
                       {"t", "trap.wasm", {"in"}, {"in"}},
                       {"b", "echo.wasm", {"in"}, {"in"}},
                       {"c", "echo.wasm", {"in"}, {}}},
                      {edge("a", "in", "t", "in"), edge("a", "in", "b", "in"), edge("t", "in", "c", "x"),
                       edge("b", "in", "c", "in")});
  std::vector<progress::ProgressEvent> events;
  runtime::Runtime rt(std::make_unique<Recording>(&events));
  auto runs = rt.execute(canvas.canvas_dir, canvas.package, "in", Json{{"n", 7}});
  ASSERT_TRUE(runs.ok()) << runs.error();
  // All four nodes have a record although t traps: a failing node does not end the run, and c
  // still gets its value by way of b.
  ASSERT_EQ(runs->size(), 4u);
  const char* order[] = {"a", "t", "b", "c"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*runs)[i].node_id, order[i]);
    EXPECT_EQ(events[i].node_id, order[i]);
    // The progress index counts from 1, while the run list counts from 0.
    EXPECT_EQ(events[i].index, i + 1);
    EXPECT_EQ(events[i].total, 4u);
  }
  EXPECT_FALSE(progress::get());  // cleared when the run ends

  // Since echo returns its input, these outputs show what the runtime handed over: the port value,
  // the node's config and a _ctx object.
  EXPECT_EQ((*runs)[0].outputs["in"], (Json{{"n", 7}}));
  EXPECT_EQ((*runs)[0].outputs["config"], (Json{{"allowed_paths", {"/tmp"}}}));
  ASSERT_TRUE((*runs)[1].error);
  EXPECT_TRUE((*runs)[1].error->starts_with("tarnel run: runtime: ")) << *(*runs)[1].error;
  EXPECT_EQ((*runs)[2].outputs["in"], (Json{{"n", 7}}));
  EXPECT_EQ((*runs)[3].outputs["in"], (Json{{"n", 7}}));
  EXPECT_FALSE((*runs)[3].outputs.contains("x"));  // nothing arrives from the failed node
  EXPECT_EQ((*runs)[3].outputs["_ctx"], (Json{{"canvas", "pkg_main"}, {"node", "c"}}));
}

}  // namespace
}  // namespace pexa::node_runtime

namespace pexa::node_runtime {
namespace {

// Answers each connection on 127.0.0.1 with 200 and a fixed body, `count` times.
class OneShotServer {
 public:
  explicit OneShotServer(int count) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back; parallel
    // test processes then cannot collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts after listen, so url() works as soon as the constructor returns, and an
    // early client waits in the backlog.
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Also the way out when the destructor shuts the listening socket down.
        if (c < 0) return;
        std::string head;
        char buf[4096];
        // A request may arrive in pieces, so reading goes on to the blank line that ends the
        // headers, or until the peer closes.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        // The first word of the request is its method, so "GET /x HTTP/1.1" is answered with
        // "served GET".
        const std::string body = "served " + head.substr(0, head.find(' '));
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still blocked in accept, so the join returns. The
    // descriptor is closed only afterwards, so its number cannot be reused while the thread holds
    // it.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TarnelSandbox, ANodeReachesFilesHttpAndProcessesOnlyAsItsConfigAllows) {
  Dir dir;
  const fs::path node = dir.path() / "nodes" / "sandbox";
  sign_into(node, kFixtures / "sandbox_node.wasm");
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  // One connection is enough, as the second run must be refused before it connects anywhere.
  OneShotServer server(1);
  // Links are resolved first, because /bin is itself a link on many systems and the config has to
  // name the real file.
  const std::string echo = fs::canonical("/bin/echo").string();
  const std::string file = (work / "note.txt").string();

  Json input = {{"path", file}, {"url", server.url()}, {"word", "hi"}, {"cwd", work.string()}};
  input["config"] = {{"allowed_paths", {work.string()}},
                     {"allowed_hosts", {"127.0.0.1"}},
                     {"security_level", "standard"},
                     {"allowed_binaries", {echo}},
                     {"allowed_cwd_roots", {work.string()}}};
  auto out = TarnelRunner().run(node, json::compact(input));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(json::parse(*out).value(), (Json{{"write", "ok:" + file},
                                             {"read", "ok:written by the node ✓"},
                                             {"http", {{"status", 200}, {"body", "served GET"}}},
                                             {"exec", {{"exit", 0}, {"stdout", "hi\n"}}}}));

  // The same calls under a config that grants none of them.
  input["path"] = (dir.path() / "outside.txt").string();
  // Another loopback address, not on the list. The expected answer is the refusal text and not a
  // connection error, so the host is checked before connecting.
  input["url"] = "http://127.0.0.2:9/x";
  // No binaries are listed at all, so the exec call is denied as well.
  input["config"] = {{"allowed_paths", {work.string()}}, {"allowed_hosts", {"example.invalid"}}};
  out = TarnelRunner().run(node, json::compact(input));
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string outside = (dir.path() / "outside.txt").string();
  EXPECT_EQ(json::parse(*out).value(), (Json{{"write", "err:" + path_refused(outside)},
                                             {"read", "err:" + path_refused(outside)},
                                             {"http", "err:" + host_refused("127.0.0.2")},
                                             {"exec", "err:denied-argv"}}));
  // The refusal text alone could follow a write that had already happened; the missing file shows
  // that none did.
  EXPECT_FALSE(fs::exists(outside));
}

}  // namespace
}  // namespace pexa::node_runtime

namespace pexa::node_runtime {
namespace {

TEST(TarnelCanvas, WasiNodesAndTheJavaScriptNodeRunAsCanvasNodes) {
  // step_node reads both clocks and the random source and prints through WASI; js_node is a jco
  // componentize component with many WASI imports at another 0.2.x version.
  SignedCanvas canvas({{"s1", "step_node.wasm", {"in"}, {"out"}},
                       {"fail", "step_node.wasm", {"in"}, {"out"}, R"({"fail":true})"},
                       {"s2", "step_node.wasm", {"in"}, {"out"}},
                       {"s3", "step_node.wasm", {"in"}, {"out"}},
                       {"js", "js_node.wasm", {"text"}, {"upper"}}},
                      {edge("s1", "out", "fail", "in"), edge("s1", "out", "s2", "in"),
                       edge("s2", "out", "s3", "in"), edge("s3", "random", "js", "text")});
  std::vector<progress::ProgressEvent> events;
  runtime::Runtime rt(std::make_unique<Recording>(&events));
  auto runs = rt.execute(canvas.canvas_dir, canvas.package, "in", Json(10));
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 5u);
  EXPECT_EQ(events.size(), 5u);
  EXPECT_FALSE(progress::get());
  std::map<std::string, runtime::NodeRun> by_id;
  for (auto& r : *runs) by_id.emplace(r.node_id, r);
  // The run starts with 10 and each step node adds one: s1 gives 11, s2 gives 12 and s3 gives 13.
  for (const auto& [id, want] : {std::pair{"s1", 11}, {"s2", 12}, {"s3", 13}}) {
    const auto& r = by_id.at(id);
    ASSERT_FALSE(r.error) << id << ": " << *r.error;
    EXPECT_EQ(r.outputs["out"], want) << id;
    EXPECT_EQ(r.outputs["wall_ok"], true) << id;
    EXPECT_EQ(r.outputs["mono_ok"], true) << id;
    EXPECT_EQ(r.outputs["random"].get<std::string>().size(), 16u) << id;
  }
  // Each node draws its own random text, so two nodes of one run must not agree.
  EXPECT_NE(by_id.at("s1").outputs["random"], by_id.at("s2").outputs["random"]);
  ASSERT_TRUE(by_id.at("fail").error);
  EXPECT_TRUE(by_id.at("fail").error->starts_with("tarnel run: runtime: ")) << *by_id.at("fail").error;
  const auto& js = by_id.at("js");
  ASSERT_FALSE(js.error) << *js.error;
  std::string upper = by_id.at("s3").outputs["random"].get<std::string>();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(js.outputs["upper"], upper);
  EXPECT_EQ(js.outputs["at"], true);
}

// A canvas run whose token is cancelled while its endless node runs: that node is interrupted with
// the cancel text, the node after it never starts, and the thread is free again.
TEST_F(TarnelRunnerTest, ACancelledRunInterruptsItsRunningNode) {
  // Here the nodes lie under the canvas folder itself, with no package around it.
  const fs::path canvas = dir.path() / "canvas";
  for (const char* id : {"loop", "echo"}) {
    write_file(canvas / "nodes" / id / "node.json",
               std::string(R"({"id":")") + id +
                   R"(","label":"L","kind":"local","position":[0,0],"code":"node.wasm","inputs":[{"port":"in"}],"outputs":[{"port":"out"}]})");
    sign_into(canvas / "nodes" / id, kFixtures / (std::string(id) + ".wasm"));
  }
  runtime::CanvasPackage package;
  package.id = "c";
  package.graph.nodes = {{"loop", "nodes/loop", std::nullopt, false}, {"echo", "nodes/echo", std::nullopt, false}};
  package.graph.edges = {{{"loop", "out"}, {"echo", "in"}}};

  auto token = std::make_shared<runtime::CancelToken>();
  // Holds an error until the thread assigns the real result, so a run that never happened cannot
  // pass for a success.
  Result<std::vector<runtime::NodeRun>> runs = err("not run");
  std::thread runner([&] {
    // The scope is opened on the thread that calls execute, while the token is shared and
    // cancelled from the test's own thread.
    runtime::CancelScope scope(token);
    runs = runtime::Runtime(std::make_unique<TarnelRunner>()).execute(canvas, package, "in", "x");
  });
  // Cancelling earlier could stop the run before the node starts, and then there would be no
  // interrupted node to check.
  while (true) {  // until the endless node is the run's current one
    auto now = progress::get();
    if (now && now->node_id == "loop") break;
    std::this_thread::yield();
  }
  token->cancel();
  // The other thread writes runs, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(runs.ok()) << runs.error();
  // A single record: the echo node was not started, and so is not listed as failed either.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].node_id, "loop");
  // The text differs from the one for the time ceiling, so the two reasons for stopping a node can
  // be told apart.
  EXPECT_EQ((*runs)[0].error, std::optional<std::string>("tarnel run: runtime: node stopped: the run was cancelled"));
  auto next = run(canvas / "nodes" / "echo", "after");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(*next, "after");
}

}  // namespace
}  // namespace pexa::node_runtime
