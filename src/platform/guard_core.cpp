// The guard's own code. It runs in a copy of a program with many threads (forked, or from
// the guard program's start), so it makes only async-signal-safe calls: no allocation, no
// locks.
#include "platform/guard_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vantorix::platform::detail {
namespace {

// The signal that asks a guard to stop its tree; also its parent-death signal.
constexpr int kStopSignal = SIGTERM;

void write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void report(std::int32_t started, std::int32_t value) {
  const GuardReport message{started, value};
  write_all(GUARD_REPORT_FD, &message, sizeof message);
  ::close(GUARD_REPORT_FD);
}

void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  rlimit limit{};
  int last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < 65536) {
    last = static_cast<int>(limit.rlim_cur);
  }
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// The child, between vfork and exec: its own process group, the default action for every
// signal and none blocked, a kill by the kernel should the guard ever vanish.
[[noreturn]] void exec_child(const GuardPlan& plan, int error_pipe) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.working_dir == nullptr || ::chdir(plan.working_dir) == 0) {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  const std::int32_t error = errno;
  write_all(error_pipe, &error, sizeof error);
  ::_exit(127);
}

long parse_decimal(const char* text) {
  long value = 0;
  if (*text < '0' || *text > '9') return -1;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return *text == '\0' ? value : -1;
}

// The parent of /proc/NAME, from its "stat" line: "pid (name) state ppid ...", where the name
// may itself hold blanks and parentheses.
pid_t parent_of(int proc, const char* name) {
  char path[32];
  std::size_t length = 0;
  for (; name[length] != '\0' && length < 20; ++length) path[length] = name[length];
  const char suffix[] = "/stat";
  for (std::size_t i = 0; i < sizeof suffix; ++i) path[length + i] = suffix[i];
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  const char* close_paren = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (text[i] == ')') close_paren = text + i;
  }
  // ") S 1234 ..."
  if (close_paren == nullptr || close_paren + 4 >= text + n) return -1;
  long parent = 0;
  for (const char* at = close_paren + 4; at < text + n && *at >= '0' && *at <= '9'; ++at) {
    parent = parent * 10 + (*at - '0');
  }
  return static_cast<pid_t>(parent);
}

// Sends SIGKILL to every process whose parent is the guard. A child that has ended stays a
// zombie until the guard reaps it, so no id found here can meanwhile name another process.
void kill_children() {
  const pid_t self = ::getpid();
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(dirent64) char buffer[8192];
  while (true) {
    const long n = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const long pid = parse_decimal(entry->d_name);
      if (pid > 0 && parent_of(proc, entry->d_name) == self) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
  ::close(proc);
}

// Stops the child's group, the child, and then, round by round, every process that has come
// to the guard, until none is left.
void stop_tree(pid_t child) {
  ::kill(-child, SIGKILL);  // the child is not reaped yet, so its group id is still its own
  ::kill(child, SIGKILL);
  while (true) {
    kill_children();
    int raw = 0;
    if (::waitpid(-1, &raw, 0) < 0) {
      if (errno == EINTR) continue;
      return;  // no child left
    }
    while (::waitpid(-1, &raw, WNOHANG) > 0) {
    }
  }
}

[[noreturn]] void end_as(int raw_status) {
  if (WIFSIGNALED(raw_status)) end_by_signal(WTERMSIG(raw_status));
  ::_exit(WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 1);
}

}  // namespace

void end_by_signal(int signal) {
  ::prctl(PR_SET_DUMPABLE, 0);  // a core dump is not this process's to leave
  if (signal != SIGKILL && signal != SIGSTOP) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // a signal whose default action does not end a process
}

int read_start_error(int error_pipe) {
  std::int32_t error = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(error_pipe);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

void arrange_guard_descriptors(const GuardPlan& plan, bool report_cloexec, bool close_others) {
  // Each is first copied above 3, so that no placement overwrites another.
  int moved[4];
  for (int i = 0; i < 3; ++i) {
    const int from = plan.stdio[i] >= 0 ? plan.stdio[i] : i;
    moved[i] = ::fcntl(from, F_DUPFD_CLOEXEC, GUARD_REPORT_FD + 1);  // -1: the program had none
  }
  moved[3] = ::fcntl(plan.report, F_DUPFD_CLOEXEC, GUARD_REPORT_FD + 1);
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0) {
      ::dup2(moved[i], i);  // not close-on-exec: the child inherits it
    } else {
      ::close(i);
    }
  }
  ::dup3(moved[3], GUARD_REPORT_FD, report_cloexec ? O_CLOEXEC : 0);
  if (close_others) close_from(GUARD_REPORT_FD + 1);
}

// Every signal is blocked from the guard's first instruction on (the launcher thread runs with
// all of them blocked); SIGTERM and SIGCHLD are taken with sigwaitinfo, and the rest stay
// pending and harmless, so that Ctrl-C in the terminal never ends a guard before its tree.
void run_guard(const GuardPlan& plan) {
  // A process group of its own: a signal to the program's group (a SIGKILL of the whole job)
  // must not end the guard before the tree it stands for.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, kStopSignal);
  if (::getppid() != plan.parent) ::_exit(127);  // the program ended before the prctl
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Both stay blocked and are taken with sigwaitinfo; a SIGCHLD ignored by the program would
  // have the kernel reap the guard's children out of its sight.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);
  ::sigaction(kStopSignal, &default_action, nullptr);

  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
    report(0, errno);
    ::_exit(127);
  }
  const pid_t child = ::vfork();
  if (child == 0) exec_child(plan, error_pipe[1]);
  const int fork_error = errno;
  ::close(error_pipe[1]);
  if (child < 0) {
    report(0, fork_error);
    ::_exit(127);
  }
  if (const int exec_error = read_start_error(error_pipe[0]); exec_error != 0) {
    ::waitpid(child, nullptr, 0);
    report(0, exec_error);
    ::_exit(127);
  }
  report(1, child);

  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, kStopSignal);
  sigaddset(&awaited, SIGCHLD);
  while (true) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&awaited, &info);
    if (signal == kStopSignal) {
      stop_tree(child);
      end_by_signal(SIGKILL);
    }
    if (signal != SIGCHLD) continue;
    // Look before reaping: while the child is not reaped, its group id cannot be reused.
    while (true) {
      siginfo_t ended{};
      if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
      if (ended.si_pid == child) {
        ::kill(-child, SIGKILL);  // what the child left running in its group
        int raw = 0;
        while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
        }
        end_as(raw);
      }
      ::waitpid(ended.si_pid, nullptr, 0);  // a descendant that came to the guard and ended
    }
  }
}

}  // namespace vantorix::platform::detail
