// The kept package list against a fresh read of the disk, with every change made by another process
// (a shell), one step at a time and in quick bursts.
#include "mcp/qac_listing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/json.hpp"
#include "mcp_test_util.hpp"
#include "process/process.hpp"

namespace pexa::mcp {
namespace {

using testing::TempDir;

std::string show(const Result<std::vector<QacEntry>>& list) {
  if (!list) return "error: " + list.error();
  std::string out;
  for (const QacEntry& e : *list) out += json::compact(to_json(e)) + " in " + e.dir.string() + "\n";
  return out;
}

// Shell functions the scripts share: `q ID TITLE [VERSION]` prints a package manifest.
constexpr const char* kPrelude = R"(set -e
q() { printf '{"id":"%s","title":"%s","version":"%s"}' "$1" "$2" "${3:-1.0.0}"; }
)";

process::Options shell(const fs::path& cwd, const std::string& script) {
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", std::string(kPrelude) + script};
  o.cwd = cwd;
  return o;
}

// Runs `script` in /bin/sh in `cwd` and waits for it.
void sh(const fs::path& cwd, const std::string& script) {
  auto r = process::run(shell(cwd, script), {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->status.code(), 0) << script << "\n" << r->err;
}

class QacListingTest : public ::testing::Test {
 protected:
  // The catalog root lies two levels down, so that its parent can be renamed too.
  fs::path root() const { return tmp.path() / "home" / "root"; }

  void SetUp() override {
    sh(tmp.path(), R"(
      mkdir -p home/root && cd home/root
      for p in p1 p2; do
        mkdir -p $p/canvases/main $p/canvases/side $p/docs $p/nodes/n1
        q $p "Package $p" > $p/qac.json
        echo '{}' > $p/canvases/main/manifest.json
        echo '{}' > $p/canvases/side/manifest.json
      done
      echo '# agent' > p1/docs/AGENT.md
      # A legacy package: its one canvas at the root, read with its node declaration.
      mkdir -p old/nodes/n1 && : > old/nodes/n1/code.wasm
      printf '%s' '{"format":"quorvane-canvas/1","id":"old","title":"Old","graph":{"nodes":[{"id":"n1","path":"nodes/n1"}],"edges":[]},"entry_points":[{"port":"in"}]}' > old/manifest.json
      printf '%s' '{"id":"n1","label":"N","kind":"local","position":[0,0],"code":"code.wasm","inputs":[{"port":"in"}],"outputs":[]}' > old/nodes/n1/node.json
      mkdir -p wasm-cache && echo x > stray.txt
    )");
  }

  void expect_fresh(QacListing& listing, const std::string& why) {
    EXPECT_EQ(show(listing.list()), show(collect_qacs(root()))) << why;
  }

  TempDir tmp{"pexa-listing"};
};

TEST_F(QacListingTest, EqualsAFreshReadAfterEachChangeOfAnotherProcess) {
  QacListing listing(root());
  expect_fresh(listing, "first read");
  ASSERT_NE(listing.watch_count(), 0u);
  ASSERT_NE(show(listing.list()).find(R"("id":"old")"), std::string::npos) << "the legacy package loads";
  struct Step {
    const char* what;
    const char* script;   // run in the folder above `home`
    bool changes = true;  // the answer differs from the one before
  };
  const Step steps[] = {
      {"a package staged and renamed into place",
       "cd home/root && mkdir -p .stage/p3/canvases/main && echo '{}' > .stage/p3/canvases/main/manifest.json"
       " && q p3 Three > .stage/p3/qac.json && mv .stage/p3 p3"},
      {"qac.json edited in place", "q p1 Renamed 1.1.0 > home/root/p1/qac.json"},
      {"qac.json replaced through a rename",
       "q p1 Again 1.2.0 > home/root/p1/qac.json.tmp && mv home/root/p1/qac.json.tmp home/root/p1/qac.json"},
      {"qac.json broken", "echo '{' > home/root/p1/qac.json"},
      {"qac.json mended", "q p1 Mended > home/root/p1/qac.json"},
      {"a canvas added",
       "mkdir home/root/p1/canvases/new && echo '{}' > home/root/p1/canvases/new/manifest.json"},
      {"a canvas folder without its manifest yet", "mkdir home/root/p1/canvases/later", false},
      {"its manifest written", "echo '{}' > home/root/p1/canvases/later/manifest.json"},
      {"a canvas manifest removed", "rm home/root/p1/canvases/main/manifest.json"},
      {"a canvas folder renamed", "mv home/root/p1/canvases/new home/root/p1/canvases/Renamed"},
      {"a canvas manifest replaced by a folder",
       "rm home/root/p1/canvases/side/manifest.json && mkdir home/root/p1/canvases/side/manifest.json"},
      {"the agent document added", "echo x > home/root/p2/docs/AGENT.md"},
      {"the docs folder removed", "rm -r home/root/p2/docs"},
      {"the docs folder back, renamed into place",
       "mkdir -p home/d && echo x > home/d/AGENT.md && mv home/d home/root/p2/docs"},
      {"a package folder renamed", "mv home/root/p2 home/root/p2b"},
      {"a package removed", "rm -r home/root/p2b"},
      {"the canvases folder removed, a root canvas left",
       "rm -r home/root/p3/canvases && echo '{}' > home/root/p3/manifest.json"},
      {"qac.json replaced by a link to a file elsewhere",
       "q p1 Linked > home/outside.json && rm home/root/p1/qac.json && ln -s ../../outside.json "
       "home/root/p1/qac.json"},
      {"the link's target edited", "q p1 EditedBehindTheLink > home/outside.json"},
      {"the link replaced by a file", "rm home/root/p1/qac.json && q p1 Plain > home/root/p1/qac.json"},
      {"the canvases folder replaced by a link",
       "mkdir -p home/elsewhere/x && echo '{}' > home/elsewhere/x/manifest.json && "
       "mv home/root/p1/canvases home/p1-canvases && ln -s ../../elsewhere home/root/p1/canvases"},
      {"a canvas added behind the link",
       "mkdir home/elsewhere/y && echo '{}' > home/elsewhere/y/manifest.json"},
      {"the canvases folder back", "rm home/root/p1/canvases && mv home/p1-canvases home/root/p1/canvases"},
      {"a second hard link to qac.json", "ln home/root/p3/qac.json home/hard.json", false},
      {"qac.json written through its other name", "q p3 ThroughTheHardLink > home/hard.json"},
      {"the legacy package's node declaration edited",
       "sed -i 's/\"n1\"/\"other\"/' home/root/old/nodes/n1/node.json"},
      {"a folder that was no package gets a manifest", "q cache Cache > home/root/wasm-cache/qac.json"},
      {"a package folder replaced by a link", "mv home/root/p3 home/p3 && ln -s ../p3 home/root/p3"},
      {"the link replaced by the folder", "rm home/root/p3 && mv home/p3 home/root/p3"},
      {"the root replaced by a changed copy",
       "mv home/root home/root.before && cp -a home/root.before home/root && q p1 InTheCopy > "
       "home/root/p1/qac.json"},
      {"the root's parent replaced, so its path leads to another folder",
       "mv home home.before && cp -a home.before home && q p1 InTheParentsCopy > home/root/p1/qac.json"},
  };
  for (const Step& step : steps) {
    const std::string before = show(collect_qacs(root()));
    sh(tmp.path(), step.script);
    if (::testing::Test::HasFatalFailure()) return;
    expect_fresh(listing, step.what);
    if (step.changes) {
      EXPECT_NE(show(collect_qacs(root())), before) << "the step changes nothing: " << step.what;
    }
  }
}

TEST_F(QacListingTest, UnreadableFilesAndFolders) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  QacListing listing(root());
  expect_fresh(listing, "first read");
  const std::pair<const char*, const char*> steps[] = {
      {"qac.json unreadable", "chmod 000 home/root/p1/qac.json"},
      {"qac.json readable again", "chmod 644 home/root/p1/qac.json"},
      {"a canvases folder unreadable: the whole list fails", "chmod 000 home/root/p2/canvases"},
      {"readable again", "chmod 755 home/root/p2/canvases"},
      {"a package folder closed", "chmod 000 home/root/p2"},
      {"opened again", "chmod 755 home/root/p2"},
  };
  for (const auto& [what, script] : steps) {
    sh(tmp.path(), script);
    expect_fresh(listing, what);
  }
}

// Bursts of installs, edits, renames and removals, one right after another (one perl process, no
// fork between them), while two threads keep listing; once it is done, the next answer is the fresh one.
TEST_F(QacListingTest, EqualsAFreshReadAfterBurstsOfChanges) {
  QacListing listing(root());
  expect_fresh(listing, "first read");
  const std::string prelude = R"(
    use strict; use File::Path qw(rmtree);
    chdir "home/root" or die;
    sub w { my ($f, $t) = @_; open(my $h, '>', $f) or die "$f: $!"; print $h $t; close $h or die; }
    sub q { sprintf('{"id":"%s","title":"%s","version":"%s"}', $_[0], $_[1], $_[2] // "1.0.0") }
    sub mv { rename($_[0], $_[1]) or die "$_[0]: $!"; }
  )";
  const std::string burst = R"(
    my $r = shift;
    mkdir ".stage";
    for my $i (1..60) {
      my $b = "b${r}_$i";
      mkdir ".stage/$b"; mkdir ".stage/$b/canvases"; mkdir ".stage/$b/canvases/c";
      w(".stage/$b/canvases/c/manifest.json", "{}");
      w(".stage/$b/qac.json", q($b, "Burst $i")); mv(".stage/$b", $b);
      w("$b/qac.json.tmp", q($b, "Edited $i", "2.0")); mv("$b/qac.json.tmp", "$b/qac.json");
      mv("$b/canvases/c", "$b/canvases/d");
      mkdir "$b/docs"; w("$b/docs/AGENT.md", "x");
      w("p1/qac.json", q("p1", "Title $r $i"));
      unlink "$b/canvases/d/manifest.json" if $i % 5 == 0;
      mv($b, "r${r}_$i") if $i % 4 == 0;
      rmtree("b${r}_" . ($i - 1)) if $i % 3 == 0;
      w("p2/qac.json", "{") if $i % 7 == 0;
      w("p2/qac.json", q("p2", "Back $i")) if $i % 7 == 1;
    }
  )";
  const std::string sweep = R"(
    for my $d (glob("b* r*")) { rmtree($d); }
    w("p2/qac.json", q("p2", "Swept"));
  )";
  for (int round = 0; round < 4; ++round) {
    process::Options perl;
    perl.program = "perl";
    perl.args = {"-e", prelude + (round < 3 ? burst : sweep), std::to_string(round)};
    perl.cwd = tmp.path();
    perl.err = process::Stream::fd_of(STDERR_FILENO);  // its complaints show with the test's
    auto child = process::spawn(perl);
    ASSERT_TRUE(child) << child.error();
    std::atomic<bool> done{false};
    std::thread other([&] {
      while (!done) (void)listing.list();
    });
    while (true) {
      (void)listing.list();
      auto st = child->try_wait();
      if (!st || *st) {
        EXPECT_TRUE(st && (*st)->code() == 0) << "the burst failed";
        break;
      }
    }
    done = true;
    other.join();
    expect_fresh(listing, "after burst " + std::to_string(round));
  }
}

// A change that lands between the read of a package and the answer (by another process, while this
// one holds the read) shows in the next answer: the watches are taken before the read.
TEST_F(QacListingTest, AChangeRightAfterTheReadIsSeenNextTime) {
  QacListing listing(root());
  expect_fresh(listing, "first read");
  struct Race {
    const char* what;
    const char* first;  // makes the package stale, so that it is read again
    const char* raced;  // runs right after that read
  };
  const Race races[] = {
      {"qac.json", "q p1 First > home/root/p1/qac.json", "q p1 Raced > home/root/p1/qac.json"},
      {"a canvas", "q p1 Second > home/root/p1/qac.json",
       "mkdir home/root/p1/canvases/raced && echo '{}' > home/root/p1/canvases/raced/manifest.json"},
      {"a canvas manifest", "q p1 Third > home/root/p1/qac.json",
       "rm home/root/p1/canvases/raced/manifest.json"},
      {"the agent document", "q p2 Fourth > home/root/p2/qac.json", "echo x > home/root/p2/docs/AGENT.md"},
      {"a new package's canvas", "mkdir -p home/root/p5/canvases/a && q p5 Five > home/root/p5/qac.json",
       "mkdir home/root/p5/canvases/b && echo '{}' > home/root/p5/canvases/b/manifest.json"},
  };
  for (const Race& race : races) {
    sh(tmp.path(), race.first);
    bool raced = false;
    listing.set_read_hook([&](const fs::path&) {
      if (!std::exchange(raced, true)) sh(tmp.path(), race.raced);
    });
    (void)listing.list();
    listing.set_read_hook(nullptr);
    ASSERT_TRUE(raced) << race.what;
    expect_fresh(listing, race.what);
  }
}

// Changes that outrun the notification queue: past its overflow the events are lost, so the next
// answer must come from the disk.
TEST_F(QacListingTest, AnOverflowedQueueIsNotTrusted) {
  std::size_t queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  QacListing listing(root());
  expect_fresh(listing, "first read");
  // Files of distinct names in one package, so that no two events in a row merge; then the change
  // that matters, in another package.
  sh(tmp.path(), "cd home/root/p2 && i=0; while [ $i -lt " + std::to_string(queue + 100) +
                     " ]; do i=$((i+1)); : > f$i; done; mv ../p1/canvases/side ../p1/canvases/moved");
  expect_fresh(listing, "after the overflow");
  sh(tmp.path(), "cd home/root && rm p2/f* && q p1 AfterTheFlood > p1/qac.json");
  expect_fresh(listing, "after the next change");
}

// A small watch budget: the packages past it are read afresh, the budget is never exceeded, and no
// budget at all reads everything afresh.
TEST_F(QacListingTest, KeepsToItsWatchBudget) {
  for (std::size_t budget : {0, 1, 5}) {
    QacListing listing(root(), budget);
    expect_fresh(listing, "first read");
    EXPECT_LE(listing.watch_count(), budget);
    sh(tmp.path(),
       "cd home/root && q p1 Budget > p1/qac.json && rm p2/canvases/main/manifest.json && "
       "mkdir -p p4/canvases/a && q p4 Four > p4/qac.json && echo '{}' > p4/canvases/a/manifest.json");
    expect_fresh(listing, "after changes");
    EXPECT_LE(listing.watch_count(), budget);
    sh(tmp.path(), "cd home/root && rm -r p4 && echo '{}' > p2/canvases/main/manifest.json");
    expect_fresh(listing, "after a removal");
  }
  // Watches given back by a removed package serve the one that went without.
  QacListing listing(root(), 8);
  expect_fresh(listing, "first read");
  sh(tmp.path(), "cd home/root && rm -r p2");
  expect_fresh(listing, "after the removal");
  sh(tmp.path(), "q p1 Watched > home/root/p1/qac.json");
  expect_fresh(listing, "after an edit");
}

TEST_F(QacListingTest, AMissingRootFailsAsAFreshReadDoesAndComesBack) {
  QacListing listing(root());
  expect_fresh(listing, "first read");
  sh(tmp.path(), "mv home/root home/gone");
  EXPECT_EQ(show(listing.list()), "error: No such file or directory (os error 2)");
  sh(tmp.path(), "mv home/gone home/root && q p2 Back > home/root/p2/qac.json");
  expect_fresh(listing, "back");
  sh(tmp.path(), "rm -r home/root && echo file > home/root");
  expect_fresh(listing, "a file in its place");
}

}  // namespace
}  // namespace pexa::mcp
