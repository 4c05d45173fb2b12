/*
 * Starts real shell commands through run() and spawn() and checks their exit codes, captured
 * output, deadlines and the fate of their descendants. Tests of the parameterised suite run twice,
 * with containment off and on, so both ways of starting a child must behave alike. Small helpers
 * build the options, and run_ok() puts a time limit on runs for which the test set none. Where a
 * descendant may escape or lose its parent, the test learns its pid through a file or a pipe and
 * then watches that process itself.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Options shell(const std::string& script, bool contain = false) {
  Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.contain = contain;
  return o;
}

RunOptions within(Clock::duration d) {
  RunOptions ro;
  ro.deadline = Clock::now() + d;
  return ro;
}

Captured run_ok(const Options& o, RunOptions ro = {}) {
  // Only a missing deadline is filled in, so a caller's within(300ms) stays in force while a child
  // that hangs unexpectedly is cut off after 60 s.
  if (!ro.deadline) ro.deadline = Clock::now() + 60s;
  auto r = run(o, ro);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  // A failed run has been recorded above; the empty result lets the caller's comparisons go on
  // without dereferencing an error.
  return r ? *r : Captured{};
}

// Whether a process (not necessarily our child) still exists, waiting up to 30 s for it to go.
bool gone_within_30s(pid_t pid) {
  // A pidfd works for processes that are not our children, where waitpid() would fail with ECHILD.
  // ESRCH means the process is already gone; any other failure counts as not gone, so the test
  // fails rather than passes by accident.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // The descriptor becomes readable when the process ends, giving 1. A timeout gives 0 and an
  // error -1, and both mean "not gone".
  int r = ::poll(&p, 1, 30'000);
  ::close(fd);
  return r == 1;
}

// The newline at the end adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The parameter goes straight into Options::contain.
class ProcessModes : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(DirectAndContained, ProcessModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Contained" : "Direct"; });

TEST_P(ProcessModes, ExitCodesSignalsAndOutput) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  };
  // A death by signal is expected as the negated signal number, which keeps it apart from exit
  // codes, and what was written before the signal must still be captured.
  const Case cases[] = {
      {"printf out; printf err >&2", 0, "out", "err"},
      {"exit 3", 3, "", ""},
      {"printf before; kill -TERM $$", -SIGTERM, "before", ""},
  };
  for (const Case& c : cases) {
    Captured r = run_ok(shell(c.script, GetParam()));
    EXPECT_EQ(r.status.code(), c.code) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST_P(ProcessModes, OnlyTheStandardStreamsDefaultSignalsAndAGroupOfItsOwn) {
  // A descriptor this process leaves open across exec, and signals it blocks and ignores.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  // A blocked mask and ignored signals both survive fork and exec, so the child would show them in
  // SigBlk and SigIgn unless starting it resets them. The old settings are put back before the
  // first assertion that could leave the test.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);

  // The order of the output matters below: descriptor numbers, the target of descriptor 0, "pid
  // N", then the process group. $$ names the shell, so its descriptors are listed and not those of
  // ls.
  Captured r = run_ok(shell("ls /proc/$$/fd; readlink /proc/$$/fd/0; echo pid $$; ps -o pgid= -p $$", GetParam()));
  // Runs without a shell between, so /proc/self/status describes the very process that was
  // started.
  Options grep;
  grep.program = "grep";
  grep.args = {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"};
  grep.contain = GetParam();
  Captured signals = run_ok(grep);

  ::signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  auto out = lines(r.out);
  // Six is the least possible: three descriptors, the /dev/null line, the pid and the group. The
  // indexing below relies on it.
  ASSERT_GE(out.size(), 6u) << r.out << r.err;
  EXPECT_EQ((std::vector<std::string>(out.begin(), out.begin() + 3)), (std::vector<std::string>{"0", "1", "2"}));
  // ls may have its own descriptor open on the folder it lists: nothing else may show.
  std::size_t i = 3;
  if (out[i] == "3") ++i;
  ASSERT_EQ(out.size(), i + 3) << r.out;
  EXPECT_EQ(out[i], "/dev/null");
  // Drops the four characters of "pid "; ps may pad the group number with blanks, which are
  // removed before comparing.
  std::string pid = out[i + 1].substr(4);
  std::string pgid = out[i + 2];
  pgid.erase(0, pgid.find_first_not_of(' '));
  // A pid equal to its group id makes the shell the leader of its own group, so a signal to that
  // group does not reach the test process.
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pid, std::to_string(::getpid()));
  EXPECT_EQ(signals.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, NeverPassesThisProcesssStandardInputOrOutput) {
  for (int fd : {0, 1}) {
    Options o = shell("true");
    (fd == 0 ? o.in : o.out) = Stream::fd_of(fd);
    // The refusal has to come from spawn() itself, as an error and not as a child that runs and
    // fails.
    auto child = spawn(o);
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().find("never passed on"), std::string::npos) << child.error();
  }
}

TEST_P(ProcessModes, InputCapsEnvironmentAndFolder) {
  pexa::testing::TempDir tmp("process-test");
  // cat ends only at end of input, so the output after it also shows that the input was closed
  // once "input|" had been written. The last command writes 100,000 bytes to standard error.
  Options o = shell("cat; printf %s \"$ONLY\"; pwd; env | wc -l; head -c 100000 /dev/zero | tr '\\0' x >&2",
                    GetParam());
  o.env = std::vector<std::string>{"ONLY=one", "PATH=/usr/bin:/bin"};
  o.cwd = tmp.path();
  RunOptions ro;
  ro.stdout_cap = 1 << 20;
  // Of the 100,000 bytes only the first 100 may be kept, with the truncation flag set for this
  // stream alone.
  ro.stderr_cap = 100;
  ro.input = "input|";
  Captured r = run_ok(o, ro);
  // The child gets no PWD, so its shell works out the physical folder; symbolic links in the
  // temporary path must be resolved before comparing.
  auto canonical = fs::canonical(tmp.path()).string();
  EXPECT_EQ(r.out, "input|one" + canonical + "\n3\n");  // ONLY, PATH and the shell's own PWD
  EXPECT_EQ(r.err, std::string(100, 'x'));
  EXPECT_TRUE(r.err_truncated);
  EXPECT_FALSE(r.out_truncated);
}

TEST_P(ProcessModes, DeadlineKillsTheGroupAndKeepsWhatWasWritten) {
  auto start = Clock::now();
  // Both sleeps hold the output open. The 30 s bound below is half their length, so it fails if
  // either is left to finish.
  Captured r = run_ok(shell("echo started; sleep 60 & sleep 60", GetParam()), within(300ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.code(), -SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST_P(ProcessModes, ABackgroundProcessHoldingTheOutputEndsAtTheDeadlineWithTheChildsOwnCode) {
  RunOptions ro = within(300ms);
  ro.drain_after_kill = 200ms;
  // The shell exits at once with 5, but the background sleep keeps the output open, so there is no
  // end of file before the deadline. The run counts as timed out, yet the code must stay 5 and not
  // become that of a kill.
  Captured r = run_ok(shell("echo child; sleep 60 & exit 5", GetParam()), ro);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.code(), 5);
  EXPECT_EQ(r.out, "child\n");
}

TEST_P(ProcessModes, StopDescriptorEndsTheChild) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The byte is there before the run starts, so the descriptor is readable from the outset and the
  // end must be reported as a stop, not a timeout.
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  RunOptions ro;
  ro.stop_fd = p[0];
  Captured r = run_ok(shell("sleep 60", GetParam()), ro);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.code(), -SIGKILL);
  ::close(p[0]);
  ::close(p[1]);
}

TEST_P(ProcessModes, AProgramThatCannotStartIsAnError) {
  // One program is given by path and one by bare name; in both cases the error must name the
  // program.
  for (const char* program : {"/nonexistent/program", "no-such-program-anywhere"}) {
    Options o;
    o.program = program;
    o.contain = GetParam();
    auto child = spawn(o);
    ASSERT_FALSE(child) << program;
    EXPECT_NE(child.error().find(program), std::string::npos) << child.error();
  }
}

TEST_P(ProcessModes, WaitWithADeadlineThenKill) {
  Options o = shell("exec sleep 60", GetParam());
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  EXPECT_GT(child->pid(), 0);
  // Two layers: the outer result tells whether waiting worked, the inner optional stays empty
  // while the child still runs.
  auto early = child->wait_until(Clock::now() + 50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto status = child->kill();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), -SIGKILL);
  // The child has already been collected by kill(), so this must return the remembered status.
  auto after = child->try_wait();
  ASSERT_TRUE(after);
  ASSERT_TRUE(*after);
  EXPECT_EQ((*after)->code(), -SIGKILL);
}

TEST(Process, PipesAndWaitOfADirectChild) {
  Options o = shell("read line; echo \"got $line\"");
  o.in = Stream::pipe();
  o.out = Stream::pipe();
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
  child->close_stdin();
  std::string out;
  // The output is read to its end before wait(): a child blocked on a full pipe would never exit.
  while (pexa::testing::read_some(child->stdout_fd(), out, 10'000) > 0) {
  }
  EXPECT_EQ(out, "got hello\n");
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), 0);
}

// A process that leaves the group and the session, and closes its streams, is still ended with its
// contained parent's handle.
TEST(Process, NothingUnderAContainedChildOutlivesItsHandle) {
  pexa::testing::TempDir tmp("process-test");
  const fs::path pid_file = tmp.path() / "escaped.pid";
  // setsid moves the inner shell out of the group and session, beyond a group kill. exec keeps its
  // pid, so the number in the file is that of the sleep, and the loop holds back "ready" until the
  // file has content.
  Options o = shell("setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' \"$PIDFILE\" </dev/null >/dev/null 2>&1 & "
                    "while [ ! -s \"$PIDFILE\" ]; do :; done; echo ready",
                    true);
  o.env = process::environment_with({{"PIDFILE", pid_file.string()}});
  Captured r = run_ok(o);
  EXPECT_EQ(r.out, "ready\n");
  pid_t escaped = std::stoi(pexa::testing::slurp(pid_file));
  EXPECT_TRUE(gone_within_30s(escaped));
}

// The whole tree also ends when the process holding the handle dies without a word.
TEST(Process, AContainedTreeEndsWithTheProcessThatStartedIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    auto child = spawn(shell("exec sleep 300", true));
    // -1 stands for a failed spawn and makes the parent's check on the pid fail.
    pid_t pid = child ? child->pid() : -1;
    if (::write(p[1], &pid, sizeof pid) != sizeof pid) ::_exit(2);
    ::_exit(0);  // no destructors: the supervisor sees its control socket close
  }
  ::close(p[1]);
  pid_t sleeper = -1;
  // The sleeper is the helper's descendant, not ours, so its pid has to come through the pipe.
  ASSERT_EQ(::read(p[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(p[0]);
  ::waitpid(helper, nullptr, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(gone_within_30s(sleeper));
}

TEST(Process, ReleasedChildKeepsRunning) {
  auto child = spawn(shell("exec sleep 60"));
  ASSERT_TRUE(child) << child.error();
  // After release() the handle no longer owns the process, so replacing it must not end the sleep.
  // The test has to kill and reap it.
  pid_t pid = child->release();
  *child = Child();
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Process, EnvironmentWithReplacesAndAdds) {
  ::setenv("PEXA_PROCESS_TEST_A", "old", 1);
  auto env = environment_with({{"PEXA_PROCESS_TEST_A", "new"}, {"PEXA_PROCESS_TEST_B", "b"}});
  ::unsetenv("PEXA_PROCESS_TEST_A");
  // The old value must be replaced, not followed by a second entry, since a duplicate name would
  // leave the choice of value to the program reading it.
  EXPECT_EQ(std::count(env.begin(), env.end(), "PEXA_PROCESS_TEST_A=new"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "PEXA_PROCESS_TEST_A=old"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "PEXA_PROCESS_TEST_B=b"), 1);
}

}  // namespace
}  // namespace pexa::process
