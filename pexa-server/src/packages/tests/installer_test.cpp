#include "packages/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/testing/temp_dir.hpp"
#include "package_fixture.hpp"
#include "packages/install_record.hpp"
#include "zip/tests/raw_zip.hpp"

namespace pexa::packages {
namespace {

using pexa::testing::slurp;
using pexa::testing::TempDir;
using pexa::testing::tree;
using testing::sign_package;

// A catalog root, a data directory and the qac files of one test.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_dev_keys()) GTEST_SKIP() << "built with release keys";
    ctx_.data_dir = tmp_.path() / "data";
    ctx_.author_key = testing::author_key().public_key();
    ctx_.agent_templates = testing::built_templates();
  }

  fs::path root() const { return tmp_.path() / "catalog"; }
  // An installed package folder without the installer's own record.
  static std::map<std::string, std::string> shipped_tree(const fs::path& dir) {
    auto t = tree(dir);
    t.erase(std::string(kInstalledFilesRecord));
    return t;
  }

  // A signed package folder: qac.json, a canvas with one node and its container, a document.
  fs::path package(const std::string& name, const std::string& id, const std::string& version,
                   const std::string& manifest_file = "qac.json") {
    const fs::path dir = tmp_.path() / "src" / name;
    fs::remove_all(dir);
    tmp_.write(dir / manifest_file,
               json::compact(json::Json{{"id", id}, {"title", "T"}, {"version", version}}));
    tmp_.write(
        dir / "canvases/main/manifest.json",
        R"({"format":"quorvane-canvas/1","id":"main","title":"Main","graph":{"nodes":[{"id":"n_x","path":"nodes/n_x"}]}})");
    tmp_.write(
        dir / "canvases/main/nodes/n_x/node.json",
        R"({"id":"n_x","label":"X","kind":"local","position":[0,0],"code":"node.container.v1","config":{"api_key":"","model":"m1"}})");
    tmp_.write(dir / "canvases/main/nodes/n_x/node.container.v1",
               testing::signed_container("component " + version, "n_x"));
    tmp_.write(dir / "docs/AGENT.md", "# " + id + " " + version + "\n");
    return dir;
  }

  // The folder as a qac file named `file`.
  fs::path qac(const fs::path& dir, const std::string& file, bool sign = true,
               const std::string& prefix = "") {
    if (sign) sign_package(dir);
    return tmp_.write(fs::path("qac") / file, testing::zip_folder(dir, zip::Method::Deflate, prefix));
  }

  Result<std::string> install(const fs::path& file, bool as_copy = false) {
    return install_qac(ctx_, root(), file, as_copy, false);
  }

  // What the trash holds.
  std::vector<fs::path> trashed() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ctx_.data_dir / ".trash", ec)) out.push_back(e.path());
    return out;
  }

  // Nothing but packages stays in the catalog root: no unpack or staging folder.
  void expect_no_leftovers() {
    EXPECT_FALSE(fs::exists(root() / kStagingFolder)) << "staging folder left behind";
  }

  TempDir tmp_{"pexa-installer"};
  InstallContext ctx_;
};

TEST_F(Installer, PackageRootAndManifest) {
  struct Case {
    const char* what;
    std::vector<zip::NewEntry> extra;  // besides the package's files
    std::string prefix;                // the package's files under this folder
    Result<std::string> want;
  };
  const fs::path p = package("p", "p", "1.0");
  sign_package(p);
  Case cases[] = {
      {"files at the root", {}, "", std::string("p")},
      {"one top-level folder", {}, "pkg/", std::string("p")},
      {"top-level folder and a stray file",
       {{"stray.txt", "x"}},
       "pkg/",
       err("not a qac package: no qac.json/manifest.json")},
      {"top-level folder and a stray folder",
       {{"other/", ""}},
       "pkg/",
       err("not a qac package: no qac.json/manifest.json")},
  };
  for (auto& c : cases) {
    fs::remove_all(root());
    auto entries = testing::folder_entries(p, c.prefix);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const fs::path file = tmp_.write("qac/p.qac", *zip::write(entries, zip::Method::Deflate));
    auto got = install(file);
    ASSERT_EQ(got.ok(), c.want.ok()) << c.what << ": " << (got ? *got : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.what;
      EXPECT_EQ(shipped_tree(root() / "p"), tree(p)) << c.what;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.what;
    }
    expect_no_leftovers();
  }

  // qac.json wins over manifest.json; a legacy package has only manifest.json.
  const fs::path both = package("both", "from-qac", "1.0");
  tmp_.write(both / "manifest.json", R"({"id":"from-manifest"})");
  EXPECT_EQ(*install(qac(both, "both.qac")), "from-qac");
  const fs::path legacy = package("legacy", "old-style", "1.0", "manifest.json");
  EXPECT_EQ(*install(qac(legacy, "legacy.qac")), "old-style");
  expect_no_leftovers();
}

TEST_F(Installer, PackageIds) {
  const fs::path first = qac(package("first", "keep", "1.0"), "keep.qac");
  ASSERT_TRUE(install(first));
  const auto before = tree(root());
  struct Case {
    json::Json id;  // null: no id
    Result<std::string> want;
  } cases[] = {
      {5, err("manifest has no id")}, {nullptr, err("manifest has no id")},
      {"", err("bad qac id")},        {"a/b", err("bad qac id")},
      {"x..y", err("bad qac id")},    {".", err("bad qac id")},
      {"..", err("bad qac id")},      {std::string("a\0b", 3), err("bad qac id")},
      // What the removal and every other route refuse is never installed: it could not be removed.
      {"a\\b", err("bad qac id")},    {std::string(129, 'x'), err("bad qac id")},
      {" p", err("bad qac id")},      {"p\n", err("bad qac id")},
      {"a\nb", err("bad qac id")},    {"a\u202Eb", err("bad qac id")},
      {"a\u2066b", err("bad qac id")}, {"a\u200Fb", err("bad qac id")},
      // The system's own folders beside the packages.
      {"wasm-cache", err("bad qac id")}, {"chats", err("bad qac id")},
      {".trash", err("bad qac id")},     {".pexa-install", err("bad qac id")},
      {".p", err("bad qac id")},         {std::string(128, 'x'), std::string(128, 'x')},
      {"wasm-cache-2", std::string("wasm-cache-2")},
  };
  for (auto& c : cases) {
    const fs::path dir = package("ids", "placeholder", "1.0");
    json::Json m = {{"title", "T"}, {"version", "1.0"}};
    if (!c.id.is_null()) m["id"] = c.id;
    tmp_.write(dir / "qac.json", json::compact(m));
    auto got = install(qac(dir, "ids.qac"));
    ASSERT_EQ(got.ok(), c.want.ok()) << c.id.dump() << ": " << (got ? *got : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_TRUE(fs::is_directory(root() / *got));
      fs::remove_all(root() / *got);
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.id.dump();
    }
    EXPECT_EQ(tree(root()), before) << c.id.dump() << ": the installed packages changed";
    expect_no_leftovers();
  }
  // A manifest that does not parse.
  const fs::path broken = package("broken", "x", "1.0");
  tmp_.write(broken / "qac.json", "{not json");
  EXPECT_EQ(install(qac(broken, "broken.qac", false)).error(), "bad qac manifest");
}

TEST_F(Installer, CopiesTakeTheFirstFreeName) {
  const fs::path file = qac(package("p", "p", "1.0"), "p.qac.qac");
  ASSERT_EQ(*install(file), "p");
  for (const char* want : {"p-copy", "p-copy-2", "p-copy-3"}) {
    auto got = install(file, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
    EXPECT_FALSE(fs::exists(root() / want / ".update.log")) << "a copy migrates and updates nothing";
  }
  fs::remove_all(root() / "p-copy-2");
  EXPECT_EQ(*install(file, true), "p-copy-2");
  EXPECT_FALSE(fs::exists(ctx_.data_dir / ".trash"));
  expect_no_leftovers();
}

TEST_F(Installer, UpdateMigratesTrashesAndLogs) {
  ASSERT_EQ(*install(qac(package("v1", "p", "1.0"), "p.qac")), "p");
  // The user's own canvas and a key entered into a node.
  tmp_.write(root() / "p/canvases/mine/manifest.json",
             R"({"format":"quorvane-canvas/1","id":"mine","title":"Mine"})");
  const fs::path decl = root() / "p/canvases/main/nodes/n_x/node.json";
  auto d = json::parse(slurp(decl));
  (*d)["config"]["api_key"] = "sk-user";
  tmp_.write(decl, json::compact(*d));
  const auto old_tree = tree(root() / "p");

  const long long before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_EQ(*install(qac(package("v2", "p", "1.1"), "p.qac")), "p");
  const long long after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 1.1\n");
  EXPECT_TRUE(fs::exists(root() / "p/canvases/mine/manifest.json"));
  auto migrated = json::parse(slurp(decl));
  EXPECT_EQ((*migrated)["config"]["api_key"], "sk-user");
  EXPECT_EQ((*migrated)["config"]["model"], "m1");

  const std::string log = slurp(root() / "p/.update.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m,
                               std::regex("migrated: canvas:mine, secret:n_x:api_key, secret:n_x:model\n"
                                          "updated ([0-9]+): 1\\.0 -> 1\\.1, migrated: canvas:mine, "
                                          "secret:n_x:api_key, secret:n_x:model\n")))
      << log;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);

  // The old folder, without the canvas the migration moved, is in the trash as p-<nanoseconds>.
  std::vector<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(ctx_.data_dir / ".trash")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(std::regex_match(trashed[0].filename().string(), std::regex("p-[0-9]{19,}")));
  auto trashed_tree = tree(trashed[0]);
  EXPECT_EQ(trashed_tree.count("canvases/mine"), 0u);
  EXPECT_EQ(trashed_tree["docs/AGENT.md"], old_tree.at("docs/AGENT.md"));

  // Once more: the new folder starts its own log, and the user's canvas and key move on again.
  ASSERT_TRUE(install(qac(package("v3", "p", "2.0"), "p.qac")));
  EXPECT_TRUE(std::regex_match(slurp(root() / "p/.update.log"),
                               std::regex("migrated: canvas:mine, secret:n_x:api_key, secret:n_x:model\n"
                                          "updated [0-9]+: 1\\.1 -> 2\\.0, migrated: canvas:mine, "
                                          "secret:n_x:api_key, secret:n_x:model\n")));
  expect_no_leftovers();
}

TEST_F(Installer, UnsignedPackagesOnlyWithTheFlagAndAMatchingHash) {
  const std::string rejected = "integrity: установка отклонена: ";
  // Signed by someone else: the signature fails, the stated hash matches.
  const fs::path foreign = package("foreign", "f", "1.0");
  sign_package(foreign, crypto::SigningKey::generate());
  const fs::path foreign_qac = qac(foreign, "f.qac", false);
  // Changed after signing: the stated hash no longer matches.
  const fs::path tampered = package("tampered", "t", "1.0");
  sign_package(tampered);
  tmp_.write(tampered / "docs/AGENT.md", "changed");
  const fs::path tampered_qac = qac(tampered, "t.qac", false);

  EXPECT_EQ(install(foreign_qac).error(), rejected + "integrity: подпись автора недействительна");
  EXPECT_EQ(install(tampered_qac).error(), rejected + "integrity: чексумма не совпадает (файлы изменены)");
  tmp_.write(ctx_.data_dir / "settings.json", R"({"allow_unsigned_qac": "true"})");
  EXPECT_FALSE(install(foreign_qac));
  tmp_.write(ctx_.data_dir / "settings.json", R"({"allowUnsignedQac": true})");
  EXPECT_EQ(install(tampered_qac).error(), rejected + "integrity: чексумма не совпадает (файлы изменены)");
  ASSERT_EQ(*install(foreign_qac), "f");
  const std::string log = slurp(root() / "f/.update.log");
  EXPECT_EQ(log, "UNSIGNED: установка без проверки подписи (флаг включён)\n");
  EXPECT_EQ(log.size(), 93u + 1u);
  expect_no_leftovers();
}

TEST_F(Installer, NodeContainersAreVerified) {
  ASSERT_TRUE(install(qac(package("v1", "p", "1.0"), "p.qac")));
  const auto before = tree(root());
  const fs::path bad = package("bad", "p", "2.0");
  tmp_.write(bad / "canvases/main/nodes/n_x/node.container.v1",
             testing::signed_container("component", "n_x", crypto::SigningKey::generate()));
  auto got = install(qac(bad, "p.qac"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::regex_match(got.error(), std::regex("integrity: ноды не прошли проверку: integrity: нода "
                                                       ".*/canvases/main/nodes/n_x: signature: invalid")))
      << got.error();
  EXPECT_EQ(tree(root()), before);
  expect_no_leftovers();
}

TEST_F(Installer, FailedReplacementKeepsTheOldPackageWhole) {
  ASSERT_TRUE(install(qac(package("v1", "p", "1.0"), "p.qac")));
  tmp_.write(root() / "p/canvases/mine/manifest.json",
             R"({"format":"quorvane-canvas/1","id":"mine","title":"Mine"})");
  const auto before = tree(root());
  const fs::path trash = ctx_.data_dir / ".trash", elsewhere = tmp_.path() / "elsewhere";
  tmp_.write(elsewhere / "kept", "x");
  // No trash to take the old version: a file in its place, or a link, which would take it wherever it
  // leads. The install is refused before anything moves.
  const std::function<void()> planted[] = {
      [&] { tmp_.write(trash, "a file where the trash folder belongs"); },
      [&] { fs::create_directory_symlink(elsewhere, trash); },
      [&] { fs::create_symlink(tmp_.path() / "nowhere", trash); },
  };
  for (const auto& plant : planted) {
    fs::remove_all(trash);
    plant();
    auto got = install(qac(package("v2", "p", "2.0"), "p.qac"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Not a directory (os error 20)");
    EXPECT_EQ(tree(root()), before);
    EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"kept", "x"}}));
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
    expect_no_leftovers();
  }
}

TEST_F(Installer, TrashOnAnotherFileSystem) {
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  TempDir data{"pexa-installer-data"};
  (void)data;
  const fs::path shm_data = fs::path("/dev/shm") / tmp_.path().filename();
  ctx_.data_dir = shm_data;
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{shm_data};
  ASSERT_TRUE(install(qac(package("v1", "p", "1.0"), "p.qac")));
  // The qac file itself on the other file system too.
  const fs::path moved = shm_data / "p.qac";
  fs::create_directories(shm_data);
  fs::copy_file(qac(package("v2", "p", "2.0"), "p.qac"), moved);
  auto got = install(moved);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 2.0\n");
  // Could not be renamed there: copied there whole, then removed from the catalog's side.
  std::vector<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(shm_data / ".trash")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(slurp(trashed[0] / "docs/AGENT.md"), "# p 1.0\n");
  expect_no_leftovers();
}

// Installs at the same time share the staging folder, which each removes once it is empty: one that
// finishes never makes another fail for want of it.
TEST_F(Installer, ConcurrentInstallsNeverFailForTheStagingFolder) {
  const fs::path junk = tmp_.write("qac/junk.qac", std::string(64, 'x'));
  std::vector<std::string> unexpected;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        auto r = install(junk);
        if (r || r.error() != "Unrecognized archive format") {
          std::lock_guard lock(mu);
          unexpected.push_back(r ? *r : r.error());
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " installs failed otherwise, first: " << unexpected.front();
}

TEST_F(Installer, HostileArchives) {
  const fs::path v2 = package("v2", "p", "2.0");
  sign_package(v2);
  const auto good = testing::folder_entries(v2);
  using zip::raw::RawEntry;
  using zip::raw::stored;
  auto with = [&](std::vector<RawEntry> extra) {
    std::vector<RawEntry> all;
    for (const auto& e : good) all.push_back(stored(e.name, e.data));
    all.insert(all.end(), extra.begin(), extra.end());
    return zip::raw::raw_zip(all);
  };
  auto id_package = [&](const std::string& id) {
    const fs::path dir = package("hostile-id", id, "2.0");
    sign_package(dir);
    return testing::zip_folder(dir);
  };
  RawEntry link = stored("canvases/main/nodes/n_x/evil", "/etc/passwd");
  link.unix_mode = 0120777;
  std::vector<RawEntry> tiny;
  for (int i = 0; i < 100000; ++i) tiny.push_back(stored("t/" + std::to_string(i), ""));
  const fs::path foreign = package("foreign", "p", "2.0");
  sign_package(foreign, crypto::SigningKey::generate());
  // The signed package with two files removed and one added whose name spells their two lines of the
  // content hash (two files next to each other in the hash's order): the hash input, and so the
  // signature, stay the same.
  const std::string node_dir = "canvases/main/nodes/n_x/";
  const std::string container = slurp(v2 / (node_dir + "node.container.v1"));
  std::vector<RawEntry> forged;
  for (const auto& e : good)
    if (e.name != node_dir + "node.container.v1" && e.name != node_dir + "node.json")
      forged.push_back(stored(e.name, e.data));
  const std::string forged_name =
      node_dir + "node.container.v1:" + crypto::sha256_hex(container) + "\n" + node_dir + "node.json";
  forged.push_back(stored(forged_name, slurp(v2 / (node_dir + "node.json"))));
  struct Case {
    const char* what;
    std::string archive;
    std::string error;  // empty: installs
  } cases[] = {
      {"entries climbing out",
       with({stored("../escape", "x"), stored("a/../../escape", "x"), stored("..\\escape", "x")}), ""},
      {"an entry climbing back in", with({stored("docs/../docs/AGENT.md", "# p 2.0\n")}), ""},
      {"a rooted entry lands inside and breaks the hash", with({stored("/etc/x", "x")}),
       "integrity: установка отклонена: integrity: чексумма не совпадает (файлы изменены)"},
      {"a symbolic link entry is a plain file", with({link}),
       "integrity: установка отклонена: integrity: чексумма не совпадает (файлы изменены)"},
      {"id .", id_package("."), "bad qac id"},
      {"id ..", id_package(".."), "bad qac id"},
      {"a zip bomb", with({zip::raw::zstd_bomb("bomb", 300, 1000)}),
       "bomb: decompressed size exceeds the limit of 268435456 bytes"},
      {"100,000 tiny entries", zip::raw::raw_zip(tiny),
       "archive holds 100000 entries, more than the limit of 20000"},
      {"a failing signature", testing::zip_folder(foreign),
       "integrity: установка отклонена: integrity: подпись автора недействительна"},
      {"an entry name forging lines of the hash", zip::raw::raw_zip(forged),
       "entry name holds a control or bidirectional format character: " + node_dir + "node.container.v1:" +
           crypto::sha256_hex(container) + "\\u{A}" + node_dir + "node.json"},
      {"a bidirectional override in a name", with({stored("docs/notes\u202Edm.exe", "x")}),
       "entry name holds a control or bidirectional format character: docs/notes\\u{202E}dm.exe"},
  };
  const fs::path old_qac = qac(package("old", "p", "1.0"), "p.qac");
  for (const auto& c : cases) {
    fs::remove_all(root());
    ASSERT_TRUE(install(old_qac));
    const auto installed = tree(root());
    const fs::path file = tmp_.write("qac/hostile.qac", c.archive);
    auto got = install(file);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
      EXPECT_TRUE(tree(root()) == installed) << c.what << ": the installed package changed";
    }
    fs::remove(file);
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      EXPECT_TRUE(e.path().filename() == "src" || e.path().filename() == "qac" ||
                  e.path().filename() == "catalog" || e.path().filename() == "data")
          << c.what << ": " << e.path();
    EXPECT_EQ(tree(root()).count("escape"), 0u) << c.what;
    EXPECT_EQ(tree(root() / "p").count("escape"), 0u) << c.what;
    expect_no_leftovers();
  }
}

// Replacing by an older version is refused where the caller asks for it (the decide route's choices),
// unless the user allowed downgrades; an equal version is a reinstall.
TEST_F(Installer, OlderVersionsReplaceOnlyWhenAllowed) {
  ASSERT_TRUE(install(qac(package("v2", "p", "2.0"), "p.qac")));
  const auto installed = tree(root());
  const fs::path older = qac(package("v1", "p", "1.9"), "older.qac");
  auto refused = install_qac(ctx_, root(), older, {.refuse_older = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, InstallError::Kind::DowngradeRefused);
  EXPECT_EQ(refused.error().message(), kDowngradeRefused);
  EXPECT_TRUE(tree(root()) == installed);
  expect_no_leftovers();
  ASSERT_TRUE(install_qac(ctx_, root(), qac(package("same", "p", "2.0"), "same.qac"), {.refuse_older = true}));
  // Without the option, and with the flag on, it installs.
  tmp_.write(ctx_.data_dir / "settings.json", R"({"allow_qac_downgrade": true})");
  ASSERT_TRUE(install_qac(ctx_, root(), older, {.refuse_older = true}));
  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 1.9\n");
  tmp_.write(ctx_.data_dir / "settings.json", "{}");
  ASSERT_TRUE(install(qac(package("v0", "p", "0.1"), "v0.qac")));
  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 0.1\n");
}

// Every install notes what the package shipped: its files and its node policy, before the user's
// data joins it.
TEST_F(Installer, TheInstallRecordNotesShippedFilesAndPolicy) {
  const fs::path v1 = package("v1", "p", "1.0");
  tmp_.write(v1 / "canvases/main/nodes/n_x/node.json",
             R"({"id":"n_x","code":"node.container.v1","config":{"security_level":"readonly","allowed_hosts":["a.example"]}})");
  ASSERT_TRUE(install(qac(v1, "p.qac")));
  auto record = json::parse(slurp(root() / "p" / kInstalledFilesRecord));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["policy"],
            (json::Json{{"main/n_x", {{"allowed_hosts", {"a.example"}}, {"security_level", "readonly"}}}}));
  EXPECT_TRUE((*record)["files"].contains("docs/AGENT.md"));
  EXPECT_TRUE((*record)["files"].contains("canvases/main/nodes/n_x/node.container.v1"));
  EXPECT_FALSE((*record)["files"].contains("canvases/main/nodes/n_x/node.json"));

  // The node's settings are rewritten to reach everything (as a node with the catalog among its paths
  // could): 2.0 keeps what it ships and says so in the log, and so does 3.0 after it.
  const fs::path decl = root() / "p/canvases/main/nodes/n_x/node.json";
  auto d = json::parse(slurp(decl));
  (*d)["config"]["security_level"] = "full";
  (*d)["config"]["allowed_paths"] = {"/"};
  tmp_.write(decl, json::compact(*d));
  const fs::path srv = tmp_.path() / "srv/p";
  fs::create_directories(srv / "in");
  const std::string shipped_v2 =
      json::compact(json::Json{{"id", "n_x"},
                               {"code", "node.container.v1"},
                               {"config",
                                {{"security_level", "readonly"},
                                 {"allowed_hosts", json::Json::array({"b.example"})},
                                 {"allowed_paths", json::Json::array({srv.string()})}}}});
  const fs::path v2 = package("v2", "p", "2.0");
  tmp_.write(v2 / "canvases/main/nodes/n_x/node.json", shipped_v2);
  ASSERT_TRUE(install(qac(v2, "p.qac")));
  const json::Json as_shipped = json::parse(shipped_v2)->at("config");
  EXPECT_EQ(json::parse(slurp(decl))->at("config"), as_shipped);
  const std::string log = slurp(root() / "p/.update.log");
  EXPECT_NE(log.find("\npolicy: main/n_x: security_level stays \"readonly\" as this version ships it; the user's "
                     "\"full\" would admit more\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\npolicy: main/n_x: allowed_paths stays [\"" + srv.string() +
                     "\"] as this version ships it; the user's [\"/\"] would admit more\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(json::parse(slurp(root() / "p" / kInstalledFilesRecord))->at("policy")["main/n_x"], as_shipped);
  const fs::path v3 = package("v3", "p", "3.0");
  tmp_.write(v3 / "canvases/main/nodes/n_x/node.json", shipped_v2);
  ASSERT_TRUE(install(qac(v3, "p.qac")));
  EXPECT_EQ(json::parse(slurp(decl))->at("config"), as_shipped);

  // A user's own narrower setting stays over what the next version ships.
  d = json::parse(slurp(decl));
  (*d)["config"]["security_level"] = "deny";
  (*d)["config"]["allowed_paths"] = json::Json::array({(srv / "in").string()});
  tmp_.write(decl, json::compact(*d));
  const fs::path v4 = package("v4", "p", "4.0");
  tmp_.write(v4 / "canvases/main/nodes/n_x/node.json", shipped_v2);
  ASSERT_TRUE(install(qac(v4, "p.qac")));
  EXPECT_EQ(json::parse(slurp(decl))->at("config"),
            (json::Json{{"allowed_hosts", json::Json::array({"b.example"})},
                        {"allowed_paths", json::Json::array({(srv / "in").string()})},
                        {"security_level", "deny"}}));
}

// What a killed install leaves in the staging folder, put right at the next start.
TEST_F(Installer, TheNextStartFinishesOrUndoesAKilledInstall) {
  const fs::path staging = root() / kStagingFolder;
  auto installed_v1 = [&] {
    fs::remove_all(root());
    fs::remove_all(ctx_.data_dir);
    EXPECT_TRUE(install(qac(package("v1", "p", "1.0"), "p.qac")));
    tmp_.write(root() / "p/canvases/mine/manifest.json", R"({"format":"quorvane-canvas/1","id":"mine"})");
  };
  // An unpack folder of a process that is gone (pid 0 never names one), with its journal.
  auto killed = [&](const char* package) {
    const fs::path folder = staging / "pexa-install-0-1-2-p";
    fs::create_directories(folder / "junk");
    json::Json j = {{"pid", 0}};
    if (package) j["package"] = package;
    tmp_.write(staging / "pexa-install-0-1-2-p.journal", json::compact(j));
    return folder;
  };

  // Killed between the two renames: the old package is put back with the user's canvas.
  installed_v1();
  const fs::path folder = killed("p");
  fs::rename(root() / "p", fs::path(folder.string() + ".replaced"));
  recover_staging(ctx_, root());
  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 1.0\n");
  EXPECT_TRUE(fs::exists(root() / "p/canvases/mine/manifest.json"));
  EXPECT_FALSE(fs::exists(staging));

  // Killed after the new package took the path: the user's canvas is carried over and the old folder
  // goes to the trash.
  installed_v1();
  killed("p");
  fs::rename(root() / "p", fs::path(folder.string() + ".replaced"));
  ASSERT_TRUE(install(qac(package("v2", "p", "2.0"), "p.qac")));
  recover_staging(ctx_, root());
  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 2.0\n");
  EXPECT_TRUE(fs::exists(root() / "p/canvases/mine/manifest.json"));
  ASSERT_EQ(trashed().size(), 1u);
  EXPECT_EQ(slurp(trashed()[0] / "docs/AGENT.md"), "# p 1.0\n");
  EXPECT_FALSE(fs::exists(staging));

  // A journal without a replacement: only the unpack folder goes.
  installed_v1();
  killed(nullptr);
  recover_staging(ctx_, root());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(trashed().empty());

  // A journal naming no package id, beside a folder put aside: that folder goes to the trash whole, and
  // nothing is moved into the catalog root or beside it, even where those hold a canvases folder as a
  // package would.
  auto names_in = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  for (const char* bad : {"..", "", ".hidden", "chats", "a/b"}) {
    installed_v1();
    fs::remove_all(tmp_.path() / "canvases");
    fs::create_directories(root() / "canvases");
    fs::create_directories(tmp_.path() / "canvases");
    const fs::path aside = killed(bad).string() + ".replaced";
    tmp_.write(aside / "canvases/kept/manifest.json", "kept");
    std::set<std::string> beside = names_in(tmp_.path());
    beside.insert("data");  // where the trash is
    recover_staging(ctx_, root());
    EXPECT_EQ(names_in(root()), (std::set<std::string>{"canvases", "p"})) << bad;
    EXPECT_EQ(names_in(tmp_.path()), beside) << bad;
    EXPECT_TRUE(fs::is_empty(root() / "canvases")) << bad;
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "canvases")) << bad;
    EXPECT_EQ(names_in(root() / "p/canvases"), (std::set<std::string>{"main", "mine"})) << bad;
    const std::vector<fs::path> trash = trashed();
    EXPECT_EQ(trash.size(), 1u) << bad;
    if (!trash.empty()) {
      EXPECT_EQ(slurp(trash[0] / "canvases/kept/manifest.json"), "kept") << bad;
    }
    EXPECT_FALSE(fs::exists(staging)) << bad;
  }
  fs::remove_all(tmp_.path() / "canvases");

  // A folder no journal explains (an older build's unpack folder holding canvases it had moved) is
  // moved into the trash, never deleted; an install of a live process is left alone.
  installed_v1();
  tmp_.write(staging / "pexa-install-0-9-9-old/p/canvases/lost/manifest.json", "lost canvas");
  const std::string live = "pexa-install-" + std::to_string(::getppid()) + "-1-2-p";
  fs::create_directories(staging / live);
  tmp_.write(staging / (live + ".journal"), json::compact(json::Json{{"pid", ::getppid()}, {"package", "p"}}));
  fs::create_directories(staging / (live + ".replaced"));
  // Journals half written: a gone process's is removed, a live one's is still being written.
  const fs::path gone_tmp = staging / "pexa-install-9-1-2-q.journal.99999999-0.tmp";
  const fs::path live_tmp = staging / ("pexa-install-" + std::to_string(::getppid()) + "-3-4-q.journal." +
                                       std::to_string(::getppid()) + "-0.tmp");
  tmp_.write(gone_tmp, "{\"pid\"");
  tmp_.write(live_tmp, "{\"pid\"");
  recover_staging(ctx_, root());
  ASSERT_EQ(trashed().size(), 1u);
  EXPECT_EQ(slurp(trashed()[0] / "p/canvases/lost/manifest.json"), "lost canvas");
  EXPECT_TRUE(fs::exists(staging / live));
  EXPECT_TRUE(fs::exists(staging / (live + ".replaced")));
  EXPECT_FALSE(fs::exists(gone_tmp));
  EXPECT_TRUE(fs::exists(live_tmp));
  EXPECT_TRUE(fs::exists(root() / "p/canvases/mine"));
}

// The next start finishes a killed install only into a real trash folder: while a link holds its place,
// the replaced version stays where the install put it aside, with its journal, for a later start.
TEST_F(Installer, TheNextStartPutsNothingIntoATrashThatIsALink) {
  const fs::path staging = root() / kStagingFolder, trash = ctx_.data_dir / ".trash";
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  ASSERT_TRUE(install(qac(package("v1", "p", "1.0"), "p.qac")));
  tmp_.write(root() / "p/canvases/mine/manifest.json", R"({"format":"quorvane-canvas/1","id":"mine"})");
  // Killed after the new package took the path, with a stray folder beside the journal.
  const fs::path folder = staging / "pexa-install-0-1-2-p", aside = fs::path(folder.string() + ".replaced");
  fs::create_directories(folder);
  tmp_.write(staging / "pexa-install-0-1-2-p.journal", R"({"pid":0,"package":"p"})");
  tmp_.write(staging / "pexa-install-0-9-9-old/left", "left");
  fs::rename(root() / "p", aside);
  ASSERT_TRUE(install(qac(package("v2", "p", "2.0"), "p.qac")));
  tmp_.write(elsewhere / "kept", "x");
  fs::remove_all(trash);
  fs::create_directories(ctx_.data_dir);
  fs::create_directory_symlink(elsewhere, trash);

  recover_staging(ctx_, root());
  EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"kept", "x"}}));
  EXPECT_EQ(slurp(aside / "docs/AGENT.md"), "# p 1.0\n");
  EXPECT_TRUE(fs::exists(staging / "pexa-install-0-1-2-p.journal"));
  EXPECT_EQ(slurp(staging / "pexa-install-0-9-9-old/left"), "left");
  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 2.0\n");

  // With a real trash, the next start finishes.
  fs::remove(trash);
  recover_staging(ctx_, root());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(root() / "p/canvases/mine/manifest.json"));
  EXPECT_EQ(trashed().size(), 2u);
  EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"kept", "x"}}));
}

// Links planted where the next start looks after a killed install are moved into the trash as they
// are, never followed: what they lead to outside the catalog keeps its canvases, and no package gets
// them nor gives its own to it.
TEST_F(Installer, TheNextStartFollowsNoLink) {
  const fs::path staging = root() / kStagingFolder, outside = tmp_.path() / "outside";
  const fs::path folder = staging / "pexa-install-0-1-2-p", aside = staging / "pexa-install-0-1-2-p.replaced";
  const fs::path journal = staging / "pexa-install-0-1-2-p.journal";
  auto start_over = [&] {
    fs::remove_all(root());
    fs::remove_all(ctx_.data_dir);
    fs::remove_all(outside);
    tmp_.write(outside / "canvases/theirs/manifest.json", "theirs");
    ASSERT_TRUE(install(qac(package("v1", "p", "1.0"), "p.qac")));
    tmp_.write(root() / "p/canvases/mine/manifest.json", "mine");
    fs::create_directories(staging);
  };
  auto write_journal = [&](const fs::path& at) {
    tmp_.write(at, json::compact(json::Json{{"pid", 0}, {"package", "p"}}));
  };
  auto canvases = [](const fs::path& package) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(package / "canvases", ec)) names.insert(e.path().filename().string());
    return names;
  };
  auto expect_outside_as_it_was = [&](const char* what) {
    EXPECT_EQ(canvases(outside), std::set<std::string>{"theirs"}) << what;
    EXPECT_EQ(slurp(outside / "canvases/theirs/manifest.json"), "theirs") << what;
  };
  auto trashed_links = [&] {
    std::size_t n = 0;
    for (const fs::path& p : trashed()) n += fs::is_symlink(p);
    return n;
  };

  // A link as the folder put aside, the unpack folder or the journal: nothing is carried out of where it
  // leads nor removed there; the link goes to the trash, and so does the folder put aside that a linked
  // journal leaves unexplained.
  const struct {
    const char* what;
    std::function<void()> plant;
    std::size_t links_trashed;
  } planted[] = {
      {"aside", [&] { write_journal(journal); fs::create_directory_symlink(outside, aside); }, 1},
      {"unpack folder", [&] { write_journal(journal); fs::create_directory_symlink(outside, folder); }, 1},
      {"journal",
       [&] {
         write_journal(outside / "journal");
         fs::create_symlink(outside / "journal", journal);
         fs::create_directory_symlink(outside, aside);
       },
       2},
  };
  for (const auto& c : planted) {
    start_over();
    c.plant();
    recover_staging(ctx_, root());
    expect_outside_as_it_was(c.what);
    EXPECT_EQ(canvases(root() / "p"), (std::set<std::string>{"main", "mine"})) << c.what;
    EXPECT_EQ(trashed_links(), c.links_trashed) << c.what;
    EXPECT_FALSE(fs::exists(staging)) << c.what;
  }

  // The package's place holds a link: the user's canvases are not carried to where it leads; the old
  // package goes to the trash whole.
  start_over();
  write_journal(journal);
  fs::rename(root() / "p", aside);
  fs::create_directory_symlink(outside, root() / "p");
  recover_staging(ctx_, root());
  expect_outside_as_it_was("package");
  ASSERT_EQ(trashed().size(), 1u);
  EXPECT_EQ(canvases(trashed()[0]), (std::set<std::string>{"main", "mine"}));
  EXPECT_TRUE(fs::is_symlink(root() / "p"));
  EXPECT_FALSE(fs::exists(staging));

  // The staging folder itself is a link to a folder holding a journal and a folder put aside.
  start_over();
  fs::remove_all(staging);
  write_journal(outside / "pexa-install-0-1-2-p.journal");
  tmp_.write(outside / "pexa-install-0-1-2-p.replaced/canvases/aside/manifest.json", "aside");
  fs::create_directory_symlink(outside, staging);
  recover_staging(ctx_, root());
  expect_outside_as_it_was("staging");
  EXPECT_TRUE(fs::exists(outside / "pexa-install-0-1-2-p.replaced/canvases/aside/manifest.json"));
  EXPECT_EQ(canvases(root() / "p"), (std::set<std::string>{"main", "mine"}));
  EXPECT_EQ(trashed_links(), 1u);
  EXPECT_FALSE(fs::exists(staging));
  // An install meanwhile never unpacks through such a link.
  fs::create_directory_symlink(outside, staging);
  EXPECT_EQ(install(qac(package("v2", "p", "2.0"), "p.qac")).error(), "Not a directory (os error 20)");
  EXPECT_EQ(slurp(root() / "p/docs/AGENT.md"), "# p 1.0\n");
  expect_outside_as_it_was("install");
}

TEST_F(Installer, SourceNames) {
  EXPECT_EQ(install("").error(), "bad zip path");
  EXPECT_EQ(install(tmp_.path() / "qac" / "").error(), "bad zip path");
  EXPECT_EQ(install(tmp_.path() / "..").error(), "bad zip path");
  EXPECT_EQ(install(tmp_.path() / "missing.qac").error(), "No such file or directory (os error 2)");
  expect_no_leftovers();
}

}  // namespace
}  // namespace pexa::packages

namespace pexa::packages {
namespace {

TEST(WarmUp, ContainersFoundAndAMissingPackage) {
  pexa::testing::TempDir tmp{"pexa-warm"};
  tmp.write("p/canvases/a/nodes/n1/node.container.v1", "x");
  tmp.write("p/nodes/n2/node.container.v1", "x");
  tmp.write("p/nodes/n3/node.container.v2", "x");
  tmp.write("elsewhere/n4/node.container.v1", "x");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "p/nodes/linked");  // not followed
  // Only regular files: neither a link to a container nor a FIFO under that name is one.
  fs::create_directories(tmp.path() / "p/nodes/n5");
  fs::create_symlink(tmp.path() / "elsewhere/n4/node.container.v1",
                     tmp.path() / "p/nodes/n5/node.container.v1");
  fs::create_directories(tmp.path() / "p/nodes/n6");
  ASSERT_EQ(::mkfifo((tmp.path() / "p/nodes/n6/node.container.v1").c_str(), 0600), 0);
  auto found = node_containers(tmp.path() / "p");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{tmp.path() / "p/canvases/a/nodes/n1/node.container.v1",
                                          tmp.path() / "p/nodes/n2/node.container.v1"}));
  EXPECT_EQ(warm_up(tmp.path(), "missing"), 0u);
}

}  // namespace
}  // namespace pexa::packages
