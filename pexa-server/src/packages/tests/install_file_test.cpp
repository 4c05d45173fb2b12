// `pexa-server install-file` end to end: the real program on qac files made by the system's archivers.
#include <gtest/gtest.h>

#include <regex>

#include "daemon/tests/daemon_process.hpp"
#include "package_fixture.hpp"
#include "packages/install_record.hpp"
#include "zip/tests/raw_zip.hpp"

namespace pexa::packages {
namespace {

using pexa::testing::DaemonProcess;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::tree;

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

}  // namespace
}  // namespace pexa::packages
