// The root of a contained process tree. It starts one program and is a child subreaper, so every
// descendant that loses its parent (a daemon that double-forked, a process that called setsid) becomes
// its child. When told to, or when the process that started it goes away, it kills the program's group
// and then every process left under it, until none is left.
//
// Started by the process module with:
//   descriptors 0-2  the program's standard streams
//   descriptor  3    the control socket (SOCK_SEQPACKET) to the starting process
//   descriptor  4    this executable's own image (closed at once)
//   argv             supervisor, "group" or "session", program path, program argv[0], program args...
// and the program's environment as its own. Messages are two 32-bit integers: kind and value.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kControl = 3, kImage = 4 };

// To the starting process.
enum { kStarted = 1, kExecFailed = 2, kExited = 3, kAllGone = 4 };
// From it.
enum { kKillAll = 'K', kSignal = 'S' };

static pid_t g_main = -1;
static int g_main_reported = 0;

static void tell(int32_t kind, int32_t value) {
  int32_t msg[2] = {kind, value};
  // Never SIGPIPE: the starting process may be gone, and then the tree still has to go.
  while (send(kControl, msg, sizeof msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

static void reaped(pid_t pid, int status) {
  if (pid == g_main && !g_main_reported) {
    g_main_reported = 1;
    tell(kExited, status);
  }
}

// The parent process id from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold anything).
static pid_t parent_of(const char* pid_text) {
  char path[64], buf[512];
  size_t n = strlen(pid_text);
  if (n > 20) return -1;
  memcpy(path, "/proc/", 6);
  memcpy(path + 6, pid_text, n);
  memcpy(path + 6 + n, "/stat", 6);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return -1;
  buf[got] = '\0';
  char* close_paren = strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') return -1;
  return (pid_t)strtol(close_paren + 4, NULL, 10);
}

// SIGKILL to every child of this process (and to the group each of them leads, if any). Returns how
// many were found.
static int kill_children(void) {
  pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  struct dirent* e;
  while ((e = readdir(proc)) != NULL) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (parent_of(e->d_name) != self) continue;
    pid_t pid = (pid_t)strtol(e->d_name, NULL, 10);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    ++found;
  }
  closedir(proc);
  return found;
}

// Kills the whole tree and reaps it: the program's group first, then whatever is left under this
// process, round after round (a killed process's own children come to this process as it dies).
static void kill_all(void) {
  // Once the program is reaped its number may belong to someone else: then only its orphans are left,
  // and they are this process's children.
  if (!g_main_reported) kill(-g_main, SIGKILL);
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0) {
      // Some are still alive: kill them and wait for one to go.
      kill_children();
      pid = waitpid(-1, &status, 0);
    }
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing is left
    }
    reaped(pid, status);
  }
}

int main(int argc, char** argv) {
  close(kImage);
  prctl(PR_SET_NAME, "pexa-supervisor", 0, 0, 0);  // else the name is that of the memory file's path
  if (argc < 4) return 120;
  int session = strcmp(argv[1], "session") == 0;
  fcntl(kControl, F_SETFD, FD_CLOEXEC);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    tell(kExecFailed, errno);
    return 121;
  }

  sigset_t chld, none;
  sigemptyset(&chld);
  sigemptyset(&none);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, NULL);
  int sig_fd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int exec_pipe[2];
  if (sig_fd < 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
    tell(kExecFailed, errno);
    return 122;
  }

  pid_t pid = fork();
  if (pid < 0) {
    tell(kExecFailed, errno);
    return 123;
  }
  if (pid == 0) {
    if (session)
      setsid();
    else
      setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execv(argv[2], argv + 3);
    int e = errno;
    ssize_t ignored = write(exec_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  if (!session) setpgid(pid, pid);  // both sides, so that a kill of the group right away finds it
  g_main = pid;
  close(exec_pipe[1]);
  // The streams are the program's: their ends come when its processes are gone, not this one.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(exec_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);
  if (got == (ssize_t)sizeof exec_errno) {
    waitpid(pid, NULL, 0);
    tell(kExecFailed, exec_errno);
    return 0;
  }
  tell(kStarted, pid);

  for (;;) {
    struct pollfd fds[2] = {{kControl, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      struct signalfd_siginfo info;
      while (read(sig_fd, &info, sizeof info) > 0) {
      }
      int status = 0;
      pid_t r;
      while ((r = waitpid(-1, &status, WNOHANG)) > 0) reaped(r, status);
    }
    if (fds[0].revents) {
      int32_t msg[2] = {0, 0};
      ssize_t n = recv(kControl, msg, sizeof msg, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n == (ssize_t)sizeof msg && msg[0] == kSignal) {
        if (!g_main_reported) kill(-g_main, msg[1]);
        continue;
      }
      // kKillAll, the end of the socket (the starting process is gone) or anything unexpected.
      break;
    }
  }
  kill_all();
  tell(kAllGone, 0);
  return 0;
}
