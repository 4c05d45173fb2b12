// `pexa-server install-file` end to end: the real program on qac files made by the system's archivers.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "daemon/tests/daemon_process.hpp"
#include "mcp/qac_listing.hpp"
#include "package_fixture.hpp"
#include "packages/install_record.hpp"
#include "zip/tests/raw_zip.hpp"

namespace pexa::packages {
namespace {

using pexa::testing::DaemonProcess;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::tree;
using pexa::testing::write_file;

DaemonProcess::Exit install_file(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), "install-file");
  DaemonProcess p(box.env(), args);
  return p.wait_exit();
}

// A signed package `id` whose canvas runs the template role node, with a document named in UTF-8 and
// files worth compressing; `version` goes into qac.json and the document.
fs::path make_package(const fs::path& dir, const std::string& id, const std::string& version = "1.0") {
  fs::remove_all(dir);
  using pexa::testing::write_file;
  write_file(dir / "qac.json",
             json::compact(json::Json{{"id", id}, {"title", "Пакет"}, {"version", version}}));
  write_file(dir / "canvases/main/manifest.json",
             R"({"format":"quorvane-canvas/1","id":"main","title":"Main",)"
             R"("graph":{"nodes":[{"id":"n_role","path":"canvases/main/nodes/n_role"}]}})");
  fs::create_directories(dir / "canvases/main/nodes");
  fs::copy(testing::built_templates() / "n_role", dir / "canvases/main/nodes/n_role");
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "строка " + std::to_string(i) + " of " + id + " " + version + "\n";
  write_file(dir / "docs/AGENT.md", text);
  write_file(dir / "docs/café.txt", "named in UTF-8\n");
  std::string binary(70000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) % 251);
  write_file(dir / "data/blob.bin", binary);
  testing::sign_package(dir);
  return dir;
}

class InstallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
  }
  Sandbox box_;
};

TEST_F(InstallFile, CommandLineOutcomes) {
  auto usage = install_file(box_, {});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "usage: pexa-server install-file <path.qac>\n");
  EXPECT_EQ(usage.out, "");

  pexa::testing::write_file(box_.root / "text.qac", "not a zip archive");
  auto not_zip = install_file(box_, {(box_.root / "text.qac").string(), "ignored third argument"});
  EXPECT_EQ(not_zip.status, 1);
  EXPECT_EQ(not_zip.err, "install failed: Unrecognized archive format\n");
  EXPECT_EQ(not_zip.out, "");

  auto missing = install_file(box_, {(box_.root / "missing.qac").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "install failed: No such file or directory (os error 2)\n");
  // Neither the port configuration nor the lock is touched.
  EXPECT_FALSE(fs::exists(box_.data / "config.json"));
  EXPECT_FALSE(fs::exists(box_.data / "daemon.lock"));
}

// Every compression method, from the archivers that write it (zstd, which none here writes, from our
// own writer), and names in code page 437.
TEST_F(InstallFile, EveryMethodAndCodePage437Names) {
  struct Row {
    const char* id;
    const char* command;  // run in the package folder; writes ../out.qac
  } rows[] = {
      {"zip-stored", "zip -q -r -X -0 ../out.qac ."},
      {"zip-deflate", "zip -q -r -X -9 ../out.qac ."},
      {"zip-bzip2", "zip -q -r -X -Z bzip2 ../out.qac ."},
      {"7zz-copy", "7zz a -tzip -mm=Copy ../out.qac ."},
      {"7zz-deflate", "7zz a -tzip -mm=Deflate ../out.qac ."},
      {"7zz-deflate64", "7zz a -tzip -mm=Deflate64 ../out.qac ."},
      {"7zz-bzip2", "7zz a -tzip -mm=BZip2 ../out.qac ."},
      {"7zz-lzma", "7zz a -tzip -mm=LZMA ../out.qac ."},
      {"7zz-xz", "7zz a -tzip -mm=XZ ../out.qac ."},
      {"7zz-ppmd", "7zz a -tzip -mm=PPMd ../out.qac ."},
      {"cp437-zip", "LC_ALL=C zip -q -r -X ../out.qac ."},
      {"cp437-7zz", "LC_ALL=C 7zz a -tzip -mm=Deflate64 ../out.qac ."},
      {"zstd", nullptr},
  };
  const fs::path work = box_.root / "work";
  for (const Row& row : rows) {
    const std::string id = row.id;
    const fs::path pkg = make_package(work / "pkg", id);
    const fs::path qac = work / (id + ".qac");
    if (!row.command) {
      std::vector<zip::raw::RawEntry> entries;
      for (const auto& e : testing::folder_entries(pkg))
        entries.push_back(zip::raw::zstd_entry(e.name, e.data));
      pexa::testing::write_file(qac, zip::raw::raw_zip(entries));
    } else {
      // The signed package with its document named in code page 437 bytes, as Windows archivers store it.
      fs::path source = pkg;
      if (id.rfind("cp437", 0) == 0) {
        source = work / "raw";
        fs::remove_all(source);
        fs::copy(pkg, source, fs::copy_options::recursive);
        fs::rename(source / "docs/café.txt", source / "docs/caf\x82.txt");
      }
      fs::remove(work / "out.qac");
      testing::run_in(source, row.command);
      fs::rename(work / "out.qac", qac);
    }
    auto got = install_file(box_, {qac.string()});
    EXPECT_EQ(got.status, 0) << id << ": " << got.err;
    EXPECT_EQ(got.out, id + "\n");
    EXPECT_NE(got.err.find("[install] " + id + ".qac installed as qac " + id + "\n"), std::string::npos)
        << got.err;
    auto installed = tree(box_.desk / id);
    EXPECT_EQ(installed.erase(std::string(kInstalledFilesRecord)), 1u) << id << ": every install notes what it shipped";
    EXPECT_TRUE(installed == tree(pkg)) << id << ": the installed tree differs from the package";
  }
}

TEST_F(InstallFile, UpdateWithMigrationAndWarmUp) {
  const fs::path work = box_.root / "work";
  make_package(work / "v1", "p", "1.0");
  testing::run_in(work / "v1", "zip -q -r -X ../v1.qac .");
  auto first = install_file(box_, {(work / "v1.qac").string()});
  ASSERT_EQ(first.status, 0) << first.err;
  // The process waited for its warm-up: the container's component is in the disk cache.
  EXPECT_NE(first.err.find("[warm] background warm-up started for qac p\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("[warm] compiled " +
                           (box_.desk / "p/canvases/main/nodes/n_role/node.container.v1").string() + "\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("[warm] compiled 1 containers for qac p\n"), std::string::npos) << first.err;
  std::vector<fs::path> cached;
  for (const auto& e : fs::directory_iterator(box_.desk / "wasm-cache")) cached.push_back(e.path());
  EXPECT_EQ(cached.size(), 1u);

  // The user's canvas and a setting entered into the role node.
  pexa::testing::write_file(box_.desk / "p/canvases/mine/manifest.json",
                            R"({"format":"quorvane-canvas/1","id":"mine","title":"Моё"})");
  const fs::path role = box_.desk / "p/canvases/main/nodes/n_role/node.json";
  auto decl = json::parse(slurp(role));
  (*decl)["config"]["role_prompt"] = "Моя роль";
  pexa::testing::write_file(role, json::pretty(*decl));

  make_package(work / "v2", "p", "1.1");
  testing::run_in(work / "v2", "7zz a -tzip -mm=Deflate64 ../v2.qac .");
  auto second = install_file(box_, {(work / "v2.qac").string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "p\n");
  EXPECT_NE(second.err.find("[install] migrated user data: canvas:mine, secret:n_role:role_prompt\n"),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(std::regex_match(slurp(box_.desk / "p/.update.log"),
                               std::regex("migrated: canvas:mine, secret:n_role:role_prompt\n"
                                          "updated [0-9]+: 1\\.0 -> 1\\.1, migrated: canvas:mine, "
                                          "secret:n_role:role_prompt\n")));
  EXPECT_EQ((*json::parse(slurp(role)))["config"]["role_prompt"], "Моя роль");
  EXPECT_TRUE(fs::exists(box_.desk / "p/canvases/mine/manifest.json"));
  EXPECT_EQ(slurp(box_.desk / "p/docs/AGENT.md"), slurp(work / "v2/docs/AGENT.md"));
  std::size_t trashed = 0;
  for (const auto& e : fs::directory_iterator(box_.data / ".trash")) {
    EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex("p-[0-9]+")));
    EXPECT_EQ(slurp(e.path() / "docs/AGENT.md"), slurp(work / "v1/docs/AGENT.md"));
    ++trashed;
  }
  EXPECT_EQ(trashed, 1u);
  EXPECT_NE(second.err.find("[warm] compiled 1 containers for qac p\n"), std::string::npos) << second.err;
  EXPECT_FALSE(fs::exists(box_.desk / kStagingFolder));
}

// A signed package `id` whose canvas "main" runs the fixture node that reads the file its input names,
// with `allowed_paths` as its only setting.
fs::path reader_package(const fs::path& dir, const std::string& id, const std::string& version,
                        const json::Json& allowed_paths) {
  fs::remove_all(dir);
  write_file(dir / "qac.json",
             json::compact(json::Json{{"id", id}, {"title", "Reader"}, {"version", version}}));
  write_file(
      dir / "canvases/main/manifest.json",
      R"({"format":"quorvane-canvas/1","id":"main","title":"Main","graph":{"nodes":[)"
      R"({"id":"n_read","path":"canvases/main/nodes/n_read"}],"edges":[]},"entry_points":[{"port":"in"}]})");
  auto decl = json::parse(R"({"id":"n_read","label":"Read","kind":"local","position":[0,0],)"
                          R"("code":"node.container.v1","inputs":[{"port":"in"}],"outputs":[]})");
  (*decl)["config"] = {{"allowed_paths", allowed_paths}};
  write_file(dir / "canvases/main/nodes/n_read/node.json", json::pretty(*decl));
  write_file(
      dir / "canvases/main/nodes/n_read/node.container.v1",
      testing::signed_container(slurp(fs::path(PEXA_FIXTURE_COMPONENTS) / "hostile_node.wasm"), "n_read"));
  testing::sign_package(dir);
  return dir;
}

// What the reader node of package `id` answers when asked to read `path`, run by the program's stdio
// tool server: {"ok": content} or {"err": refusal}.
json::Json read_through_node(const Sandbox& box, const std::string& id, const fs::path& path) {
  auto runs = pexa::testing::stdio_tool_call(
      box.env(), "run_canvas",
      {{"qac_id", id}, {"canvas", "main"}, {"message", {{"op", "read"}, {"path", path.string()}}}});
  if (!runs) return runs.error();
  if (!runs->is_array() || runs->size() != 1) return *runs;
  return (*runs)[0]["outputs"];
}

// An `allowed_paths` entry that the user added before an update and whose reach shows only later (a ".."
// below a folder yet to be made; a name yet to become a link to /) is not carried over: the update takes
// the new version's list and notes it in .update.log, and the node stays refused a file outside the list
// once that folder or link is there.
TEST_F(InstallFile, UpdateDropsPathEntriesThatWidenOnlyLater) {
  const fs::path work = box_.root / "work", data3 = box_.root / "srv/data3",
                 secret = box_.root / "outside/secret.txt";
  fs::create_directories(data3);
  write_file(secret, "outside the node's folder");
  const fs::path cache = data3 / "cache";
  std::string climb = cache.string();  // enough ".." to reach the root from the folder
  for (auto n = std::distance(cache.begin(), cache.end()); n > 0; --n) climb += "/..";
  const struct {
    const char* id;
    std::string entry;
    std::function<void()> appear;
  } cases[] = {
      {"dots", climb, [&] { fs::create_directory(data3 / "cache"); }},
      {"later", (data3 / "later").string(), [&] { fs::create_directory_symlink("/", data3 / "later"); }},
  };
  const json::Json shipped = json::Json::array({data3.string()});
  const std::string refused = "path '" + secret.string() + "' не разрешён в config.allowed_paths";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    reader_package(work / "v1", c.id, "1.0", shipped);
    testing::run_in(work / "v1", "zip -q -r -X ../v1.qac .");
    auto first = install_file(box_, {(work / "v1.qac").string()});
    ASSERT_EQ(first.status, 0) << first.err;

    const fs::path decl = box_.desk / c.id / "canvases/main/nodes/n_read/node.json";
    auto d = json::parse(slurp(decl));
    ASSERT_TRUE(d);
    (*d)["config"]["allowed_paths"].push_back(c.entry);
    write_file(decl, json::pretty(*d));

    reader_package(work / "v2", c.id, "2.0", shipped);
    testing::run_in(work / "v2", "zip -q -r -X ../v2.qac .");
    auto second = install_file(box_, {(work / "v2.qac").string()});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_through_node(box_, c.id, secret), (json::Json{{"err", refused}}));

    c.appear();
    EXPECT_EQ(read_through_node(box_, c.id, secret), (json::Json{{"err", refused}}));
    EXPECT_EQ(json::parse(slurp(decl))->at("config"), (json::Json{{"allowed_paths", shipped}}));
    const std::string log = slurp(box_.desk / c.id / ".update.log");
    EXPECT_NE(log.find("\npolicy: main/n_read: allowed_paths stays " + json::compact(shipped) +
                       " as this version ships it; the user's " +
                       json::compact(json::Json::array({data3.string(), c.entry})) + " would admit more\n"),
              std::string::npos)
        << log;
    fs::remove_all(work);
  }
}

// The package list a process keeps in memory follows what install-file processes do beside it: a
// new package, an update (the folder exchanged), another package, a removal, each answer equal to a
// fresh read of the disk.
TEST_F(InstallFile, AKeptPackageListFollowsInstallsInOtherProcesses) {
  const fs::path work = box_.root / "work";
  fs::create_directories(box_.desk);
  mcp::QacListing listing(box_.desk);
  auto show = [](const Result<std::vector<mcp::QacEntry>>& list) {
    if (!list) return "error: " + list.error();
    std::string out;
    for (const auto& e : list.value()) out += json::compact(mcp::to_json(e)) + " in " + e.dir.string() + "\n";
    return out;
  };
  auto expect_fresh = [&](const std::string& why) {
    EXPECT_EQ(show(listing.list()), show(mcp::collect_qacs(box_.desk))) << why;
  };
  expect_fresh("empty");
  const struct {
    const char* id;
    const char* version;
  } installs[] = {{"alpha", "1.0"}, {"beta", "1.0"}, {"alpha", "2.0"}};
  for (const auto& install : installs) {
    const fs::path dir = work / (std::string(install.id) + install.version);
    make_package(dir, install.id, install.version);
    testing::run_in(dir, "zip -q -r -X ../out.qac . && mv ../out.qac ../" + dir.filename().string() + ".qac");
    auto got = install_file(box_, {(work / (dir.filename().string() + ".qac")).string()});
    ASSERT_EQ(got.status, 0) << got.err;
    expect_fresh(std::string("installed ") + install.id + " " + install.version);
  }
  EXPECT_NE(show(listing.list()).find(R"("id":"alpha","title":"Пакет","version":"2.0")"), std::string::npos);
  testing::run_in(box_.desk, "rm -r beta");
  expect_fresh("beta removed");
  EXPECT_EQ(show(listing.list()).find("beta"), std::string::npos);
}

}  // namespace
}  // namespace pexa::packages
