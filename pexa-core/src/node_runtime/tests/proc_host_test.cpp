/*
 * Starts real programs through exec_run and checks which calls are refused, what a finished run
 * reports, and that a run ends when its time is up. The fixture supplies a temporary folder tree
 * and two helpers: one builds a policy for a level, the other runs a command at level "full".
 * Results come back either as an error name, when nothing was started, or as an exit code with
 * captured output. Several tests change state of the whole process, such as PATH, the current
 * folder, signal settings or the default logger. They put it back before their first assertion
 * that can end the test, so a failure does not spill into later tests.
 */
#include "node_runtime/proc_host.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/testing/temp_dir.hpp"

namespace pexa::node_runtime {
namespace {

namespace fs = std::filesystem;
using proc_host::exec_run;

// GoogleTest builds a new fixture object for each test, so folders and files made by one test are
// not seen by another.
class ProcHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // folder that could not be made.
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    fs::create_directories(root_ / "a/sub");
    fs::create_directories(root_ / "b");
    fs::create_directories(root_ / "elsewhere");
  }

  // Only the level is set; lists and limits stay at the defaults of ProcPolicy. The refusal table
  // relies on this: 10001 ms is refused under an untouched policy, although the hard limit is
  // 30000.
  static ProcPolicy policy(const std::string& level) {
    ProcPolicy p;
    p.security_level = level;
    return p;
  }
  // A run at level "full" with the largest caps.
  static Result<ExecResult> full(std::vector<std::string> argv, std::uint32_t timeout_ms = 10000,
                                 std::string cwd = "/") {
    // These are the largest caps a call may ask for: the table below has 65536 and 16384 accepted,
    // but 70000 and 16385 refused.
    return exec_run(policy("full"), argv, cwd, timeout_ms, 65536, 16384);
  }

  pexa::testing::TempDir tmp_{"pexa-proc"};
  fs::path root_;
};

// Many rows break several rules at once, so the error name shows which check comes first: program,
// folder, time-out, then output caps. For example, level "deny" with a missing folder and 99999
// for each limit must give "denied-argv", and 1001 ms under a 1000 ms policy with caps of 99999
// must give "denied-timeout-limit".
TEST_F(ProcHost, RefusalsComeInTheirOrder) {
  ProcPolicy readonly = policy("readonly");
  ProcPolicy standard = policy("standard");
  // The entry is a full path while the rows pass the bare name "ls". They get past the program
  // check, so at this level a bare name is resolved before it is compared with the list.
  standard.allowed_binaries = {"/bin/ls"};
  ProcPolicy standard_rooted = standard;
  // The first root does not exist, which must not stop the second one from admitting "a" and
  // "a/sub".
  standard_rooted.allowed_cwd_roots = {(root_ / "missing").native(), (root_ / "a").native()};
  ProcPolicy listed = readonly;
  // At "readonly" an entry admits the program when it is given by path. The bare name "env" stays
  // refused, even with both of these entries ending in it.
  listed.allowed_binaries = {"/usr/bin/env", "relative/env"};
  ProcPolicy short_timeout = policy("full");
  // One millisecond below the 1001 used in the table, so that row is refused by the policy's own
  // limit and not by the general one.
  short_timeout.timeout_ms = 1000;
  const std::string a = (root_ / "a").native();
  const std::string sub = (root_ / "a/sub").native();
  const std::string elsewhere = (root_ / "elsewhere").native();

  struct Case {
    const char* what;
    ProcPolicy policy;
    std::vector<std::string> argv;
    std::string cwd;
    std::uint32_t timeout, out, err;
    // A null means only that the program was started. Its exit code and output are not looked at,
    // so caps of 10 bytes do no harm in those rows.
    const char* want;  // nullptr: runs
  };
  const Case cases[] = {
      {"empty argv", policy("full"), {}, "/", 100, 10, 10, "denied-argv"},
      {"empty program", policy("full"), {""}, "/", 100, 10, 10, "denied-argv"},
      {"NUL in an argument", policy("full"), {"ls", std::string("a\0b", 3)}, "/", 100, 10, 10, "denied-argv"},
      {"no level", ProcPolicy{}, {"ls"}, "/", 100, 10, 10, "denied-argv"},
      {"unknown level", policy("Full"), {"ls"}, "/", 100, 10, 10, "denied-argv"},
      {"argv before cwd", policy("deny"), {"ls"}, "/no/such/dir", 99999, 99999, 99999, "denied-argv"},
      {"readonly bare ls", readonly, {"ls"}, "/", 1000, 10, 10, nullptr},
      {"readonly bare rm", readonly, {"rm"}, "/", 1000, 10, 10, "denied-argv"},
      {"readonly path of a tool", readonly, {"/bin/ls"}, "/", 1000, 10, 10, nullptr},
      {"readonly other program", readonly, {"/usr/bin/env"}, "/", 1000, 10, 10, "denied-argv"},
      {"readonly listed program", listed, {"/usr/bin/env"}, "/", 1000, 10, 10, nullptr},
      {"readonly listed, bare name", listed, {"env"}, "/", 1000, 10, 10, "denied-argv"},
      {"standard unlisted", policy("standard"), {"ls"}, sub, 1000, 10, 10, "denied-argv"},
      {"standard listed, no roots", standard, {"ls"}, sub, 1000, 10, 10, "denied-cwd"},
      {"standard inside a root", standard_rooted, {"ls"}, sub, 1000, 10, 10, nullptr},
      {"standard the root itself", standard_rooted, {"ls"}, a, 1000, 10, 10, nullptr},
      {"standard outside the roots", standard_rooted, {"ls"}, elsewhere, 1000, 10, 10, "denied-cwd"},
      {"standard escaping by ..", standard_rooted, {"ls"}, sub + "/../..", 1000, 10, 10, "denied-cwd"},
      {"full bare name nowhere", policy("full"), {"pexa-no-such-tool"}, "/", 1000, 10, 10, "denied-argv"},
      {"full missing path", policy("full"), {"/no/such/tool"}, "/", 1000, 10, 10, "denied-argv"},
      {"cwd missing", policy("full"), {"ls"}, "/no/such/dir", 99999, 99999, 10, "denied-cwd"},
      {"cwd is a file", policy("full"), {"ls"}, "/etc/hostname", 1000, 10, 10, "denied-cwd"},
      {"cwd with NUL", policy("full"), {"ls"}, std::string("/\0etc", 5), 1000, 10, 10, "denied-cwd"},
      {"cwd before time-out", policy("full"), {"ls"}, "/no/such/dir", 99999, 99999, 99999, "denied-cwd"},
      {"time-out above policy", short_timeout, {"ls"}, "/", 1001, 99999, 99999, "denied-timeout-limit"},
      {"time-out above 30000", policy("full"), {"ls"}, "/", 30001, 10, 10, "denied-timeout-limit"},
      {"default policy limit", policy("full"), {"ls"}, "/", 10001, 10, 10, "denied-timeout-limit"},
      {"stdout cap", policy("full"), {"ls"}, "/", 1000, 70000, 10, "denied-output-limit"},
      {"stderr cap", policy("full"), {"ls"}, "/", 1000, 10, 16385, "denied-output-limit"},
      {"largest accepted", policy("full"), {"ls"}, "/", 10000, 65536, 16384, nullptr},
      {"folder as program", policy("full"), {"/tmp"}, "/", 1000, 10, 10, "not-started"},
  };
  for (const Case& c : cases) {
    auto r = exec_run(c.policy, c.argv, c.cwd, c.timeout, c.out, c.err);
    if (c.want == nullptr) {
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      // This has to be fatal, because the next line reads error(), which exists only on a refused
      // call.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
  }
}

TEST_F(ProcHost, SearchPathIsNeverConsulted) {
  fs::path tool = root_ / "pexa-own-tool";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before it is run.
  std::ofstream(tool) << "#!/bin/sh\necho found\n";
  fs::permissions(tool, fs::perms::owner_all);
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::string old = std::getenv("PATH");
  ::setenv("PATH", root_.c_str(), 1);
  // PATH now names just the folder that holds the tool, so a lookup through PATH would find it.
  auto bare = full({"pexa-own-tool"});
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "denied-argv");
  // The same file runs when named by its path, which shows that the refusal came from the lookup
  // of the bare name and not from the file.
  auto by_path = full({tool.native()});
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(by_path->stdout, "found\n");
}

// A normal exit is reported as its own number and death by a signal as the negative signal number.
// So 255 stays 255, while SIGTERM gives -15 and SIGKILL gives -9.
TEST_F(ProcHost, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", -15}, {"kill -KILL $$", -9}};
  for (const Case& c : cases) {
    auto r = full({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    // A child that kills itself also ends with -9, just as after a time-out; this flag is what
    // tells the two apart.
    EXPECT_FALSE(r->killed_on_timeout);
  }
}

TEST_F(ProcHost, OutputsAreCapturedAndCapped) {
  auto r = full({"/bin/sh", "-c", "echo out; echo err >&2; printf 'a\\377b'"});
  ASSERT_TRUE(r) << r.error();
  // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literal is
  // split because a "b" right after \xBD would be read as another hex digit.
  EXPECT_EQ(r->stdout,
            "out\na\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r->stderr, "err\n");
  EXPECT_FALSE(r->stdout_truncated);
  EXPECT_FALSE(r->stderr_truncated);

  // Far more than a pipe holds: the child must not block while the readers drop bytes.
  const std::string big = "head -c 1000000 /dev/zero | tr '\\0' x; head -c 50000 /dev/zero | tr '\\0' y >&2";
  r = exec_run(policy("full"), {"/bin/sh", "-c", big}, "/", 10000, 100, 16384);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, std::string(100, 'x'));
  EXPECT_TRUE(r->stdout_truncated);
  // The second command starts only after the first has written its million bytes. Finding all
  // 16384 "y" here proves that the child went on past the 100 byte cap on standard output.
  EXPECT_EQ(r->stderr, std::string(16384, 'y'));
  EXPECT_TRUE(r->stderr_truncated);
  EXPECT_EQ(r->exit_code, 0);

  // The policy's cap wins over a larger request, and output of exactly the cap is not truncated.
  ProcPolicy small = policy("full");
  // The effective cap is the smaller of 4 and the requested 100. "abcd" fills it exactly, and the
  // truncation flag must stay false.
  small.stdout_max_bytes = 4;
  r = exec_run(small, {"/bin/sh", "-c", "printf abcd"}, "/", 1000, 100, 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "abcd");
  EXPECT_FALSE(r->stdout_truncated);
  r = exec_run(small, {"/bin/sh", "-c", "printf 'abcЯ'"}, "/", 1000, 100, 100);
  ASSERT_TRUE(r) << r.error();
  // The text is five bytes, since the last letter takes two. The cap keeps "abc" and the first
  // half of the letter, which then turns into a three-byte U+FFFD. The result is six bytes long:
  // the cap counts raw bytes, before the repair.
  EXPECT_EQ(r->stdout, "abc\xEF\xBF\xBD");  // a character cut by the cap
  EXPECT_TRUE(r->stdout_truncated);
}

// The children below would run for a minute or more; a call that waits for them is the fault, so the
// bound only has to lie far below that, with room for a loaded machine.
constexpr auto kFarBelowTheChild = std::chrono::seconds(30);

TEST_F(ProcHost, TimeOutKillsTheGroup) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell waits for its own child, "sleep", which shares its standard output. Killing the
  // shell alone would leave the pipe open for the rest of the minute.
  auto r = full({"/bin/sh", "-c", "echo before; sleep 60; echo after"}, 300);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->killed_on_timeout);
  EXPECT_EQ(r->exit_code, -9);
  // Output written before the kill is kept, and the missing "after" shows that the shell did not
  // go on.
  EXPECT_EQ(r->stdout, "before\n");
  EXPECT_GE(r->duration_ms, 300u);
  EXPECT_LT(took, kFarBelowTheChild);

  // Zero is a real limit and not "no limit": were it ignored, sleep would end by itself after 5
  // seconds with exit code 0.
  r = full({"/bin/sleep", "5"}, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->killed_on_timeout);
  EXPECT_EQ(r->exit_code, -9);
}

TEST_F(ProcHost, BackgroundProcessHoldingThePipe) {
  // The child exits at once; the process it left in its group keeps standard output open.
  auto t0 = std::chrono::steady_clock::now();
  // The call waits for the end of the output as well as for the child, so it runs into the
  // time-out although the shell left at once. The shell's own exit code 4 must survive; a true
  // killed_on_timeout therefore does not imply -9.
  auto r = full({"/bin/sh", "-c", "sleep 60 & echo started; exit 4"}, 300);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->killed_on_timeout);
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(r->stdout, "started\n");
  EXPECT_LT(took, kFarBelowTheChild);

  // One that left the group and the session is killed too.
  t0 = std::chrono::steady_clock::now();
  // With setsid the sleeper gets a session and group of its own, so a signal sent to the child's
  // group does not reach it.
  r = full({"/bin/sh", "-c", "setsid sleep 300 & echo started"}, 300);
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->killed_on_timeout);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout, "started\n");
  EXPECT_LT(took, kFarBelowTheChild);

  // Nor can one that never stops writing hold the readers (it dies of the closed pipe afterwards).
  t0 = std::chrono::steady_clock::now();
  // The writer is wrapped in "timeout 60", which bounds its life even if nothing else ends it.
  r = exec_run(policy("full"), {"/bin/sh", "-c", "setsid timeout 60 yes & echo started"}, "/", 300, 100, 100);
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->killed_on_timeout);
  EXPECT_TRUE(r->stdout_truncated);
  // Only the size is checked, because the shell and the background writer share the pipe and the
  // order of their bytes is not fixed.
  EXPECT_EQ(r->stdout.size(), 100u);
  EXPECT_LT(took, kFarBelowTheChild);
}

TEST_F(ProcHost, ChildStartsClean) {
  std::string a = (root_ / "a").native();
  auto r = full({"/usr/bin/env"}, 1000, a);
  ASSERT_TRUE(r) << r.error();
  // The comparison is exact, so one variable passed on from the test process would fail it. HOME
  // and TMPDIR both point to the run's folder, not to the home folder of the test program.
  EXPECT_EQ(r->stdout, "PATH=/usr/bin:/bin:/usr/local/bin\nHOME=" + a + "\nTMPDIR=" + a + "\n");

  r = full({"pwd"}, 1000, (root_ / "a/sub/..").native());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, a + "\n");

  // Standard input is the null device.
  r = full({"cat"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout, "");
  // cat ends by itself because its first read meets end of file. With an open terminal or pipe as
  // input it would wait until the time-out.
  EXPECT_EQ(r->exit_code, 0);

  // Its own process group; argv[0] is the resolved program.
  r = full({"cat", "/proc/self/stat"});
  ASSERT_TRUE(r) << r.error();
  std::istringstream stat(r->stdout);
  std::string pid, comm, state, ppid, pgrp;
  // The fields are split at blanks, which works here because the name "(cat)" contains none. Equal
  // pid and pgrp mean that the child leads its group, so the group can be signalled by the child's
  // pid.
  stat >> pid >> comm >> state >> ppid >> pgrp;
  EXPECT_EQ(pid, pgrp);
  r = full({"/bin/sh", "-c", "tr '\\0' ' ' < /proc/$$/cmdline"});
  ASSERT_TRUE(r) << r.error();
  // The kernel ends each argument with a NUL, which tr turns into a space, hence the space at the
  // end. Where /bin/sh is a link, argv[0] is the file it leads to.
  EXPECT_EQ(r->stdout, fs::canonical("/bin/sh").native() + " -c tr '\\0' ' ' < /proc/$$/cmdline ");
}

TEST_F(ProcHost, NoInheritedDescriptorsSignalsOrMask) {
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  // F_DUPFD takes the lowest free number from 50 up, so a descriptor that reached the child would
  // stand out from 0, 1 and 2.
  int leaked = ::fcntl(null_fd, F_DUPFD, 50);  // without close-on-exec
  ::close(null_fd);
  ASSERT_GE(leaked, 50);
  struct sigaction ignore = {};
  // An ignored signal stays ignored across exec, unlike one with a handler, and the mask of
  // blocked signals is inherited too. The child has clean settings only if they are reset before
  // the program starts.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // $$ is the shell's pid, so the descriptor that ls opens to read the folder does not appear in
  // the list.
  auto fds = full({"/bin/sh", "-c", "ls /proc/$$/fd"});
  auto sig = full({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::close(leaked);

  ASSERT_TRUE(fds) << fds.error();
  EXPECT_EQ(fds->stdout, "0\n1\n2\n");
  ASSERT_TRUE(sig) << sig.error();
  // Each signal is one bit, counted from signal 1. Where SIGUSR1 is 10 and SIGUSR2 is 12,
  // inherited settings would show as 200 in SigIgn and 800 in SigBlk.
  EXPECT_EQ(sig->stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcHost, RelativeProgramAndDefaultFolders) {
  fs::path tool = root_ / "b/tool";
  std::ofstream(tool) << "#!/bin/sh\npwd\n";
  fs::permissions(tool, fs::perms::owner_all);
  ProcPolicy roots = policy("full");
  roots.allowed_cwd_roots = {(root_ / "a").native(), (root_ / "b").native()};

  fs::path old = fs::current_path();
  fs::current_path(root_ / "b");
  // "./tool" exists in "b", the current folder of the caller, and not in "elsewhere", where the
  // run takes place. The program is therefore resolved against the former, while pwd reports the
  // latter.
  auto relative = exec_run(policy("full"), {"./tool"}, (root_ / "elsewhere").native(), 1000, 100, 100);
  // An empty folder stands for the first allowed root, here "a"; with no roots, as in the next
  // call, it stands for the caller's current folder, "b".
  auto first_root = exec_run(roots, {"./tool"}, "", 1000, 100, 100);
  auto no_roots = exec_run(policy("full"), {"./tool"}, "", 1000, 100, 100);
  fs::current_path(old);

  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->stdout, (root_ / "elsewhere").native() + "\n");
  ASSERT_TRUE(first_root) << first_root.error();
  EXPECT_EQ(first_root->stdout, (root_ / "a").native() + "\n");
  ASSERT_TRUE(no_roots) << no_roots.error();
  EXPECT_EQ(no_roots->stdout, (root_ / "b").native() + "\n");
}

TEST_F(ProcHost, OneLogLinePerCall) {
  std::ostringstream out;
  // The sink below holds a reference to the local stream, so the saved logger must be back in
  // place before this function returns.
  auto saved = spdlog::default_logger();
  auto logger =
      std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  // %n prints the logger's name. This logger is called "test", yet the expected lines carry
  // "pexa_core::node_runtime", so the host has to log under that name while still writing to this
  // sink.
  logger->set_pattern("[%n] %v");
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
  (void)exec_run(ProcPolicy{}, {"ls"}, "", 1000, 10, 10);
  (void)exec_run(ProcPolicy{}, {}, "/x", 1000, 10, 10);
  (void)exec_run(policy("full"), {"/bin/sh", "-c", "exit 2"}, "/", 1000, 10, 10);
  // The fourth call must leave no line, as the expected text ends after the third. The level is
  // therefore the one in force at the time of the call, not one remembered from an earlier call.
  logger->set_level(spdlog::level::warn);
  (void)exec_run(policy("full"), {"true"}, "/", 1000, 10, 10);
  spdlog::set_default_logger(saved);

  // The duration differs from run to run, so its digits are replaced before the exact comparison.
  std::string text = std::regex_replace(out.str(), std::regex(R"("duration-ms":\d+)"), R"("duration-ms":N)");
  // An empty folder is logged as "." and an empty argv as null. The exit code is null when nothing
  // was started, and the error is null when something was.
  EXPECT_EQ(text,
            "[pexa_core::node_runtime] proc-host "
            "{\"argv[0]\":\"ls\",\"cwd\":\".\",\"duration-ms\":N,\"error\":\"denied-argv\","
            "\"exit-code\":null,\"killed\":false,\"security_level\":\"deny\"}\n"
            "[pexa_core::node_runtime] proc-host "
            "{\"argv[0]\":null,\"cwd\":\"/x\",\"duration-ms\":N,\"error\":\"denied-argv\","
            "\"exit-code\":null,\"killed\":false,\"security_level\":\"deny\"}\n"
            "[pexa_core::node_runtime] proc-host "
            "{\"argv[0]\":\"/bin/sh\",\"cwd\":\"/\",\"duration-ms\":N,\"error\":null,"
            "\"exit-code\":2,\"killed\":false,\"security_level\":\"full\"}\n");
}

}  // namespace
}  // namespace pexa::node_runtime
