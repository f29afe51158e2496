// The guard's own code. It runs in the guard program, which has no C library, and in a
// guard forked from a program with many threads; so it makes nothing but system calls
// (guard_sys.h): no allocation, no locks, no errno.
#include "platform/guard_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>

#include "platform/guard_sys.h"

namespace vantorix::platform::detail {
namespace {

// The signal that asks a guard to stop its tree; also its parent-death signal.
constexpr int kStopSignal = SIGTERM;
constexpr int kSignals = 64;
constexpr long kGraceStepNanoseconds = 20'000'000;
// How long a stop goes on finding nothing to kill and nothing to reap before it is over.
constexpr long kQuietStopNanoseconds = 1'000'000'000;

void write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long n = sys::write(fd, bytes, size);
    if (n == -EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void report(GuardReport::Kind kind, std::int32_t value) {
  GuardReport message;
  message.kind = kind;
  message.value = value;
  write_all(GUARD_REPORT_FD, &message, sizeof message);
}

// The child, between vfork and exec: its own process group, no signal blocked (the default
// action for each is the guard's already), a kill by the kernel should the guard ever vanish.
[[noreturn]] void exec_child(const GuardPlan& plan, int error_pipe) {
  sys::setpgid(0, 0);
  sys::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const sys::SignalSet none = 0;
  sys::sigprocmask(SIG_SETMASK, &none, nullptr);
  long result = 0;
  if (plan.working_dir != nullptr) result = sys::chdir(plan.working_dir);
  if (result == 0) result = sys::execve(plan.program, plan.argv, plan.envp);
  const std::int32_t error = static_cast<std::int32_t>(-result);
  write_all(error_pipe, &error, sizeof error);
  sys::exit(127);
}

long parse_decimal(const char* text) {
  long value = 0;
  if (*text < '0' || *text > '9') return -1;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return *text == '\0' ? value : -1;
}

// Appends the decimal `value` to `text` at `length`; the new length.
std::size_t append_decimal(char* text, std::size_t length, long value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) text[length++] = digits[--n];
  return length;
}

// Reads the open file `fd` into `text` (NUL-terminated, at most `size` - 1 bytes) and closes
// it; the length read, or -1.
long read_small_file(long fd, char* text, std::size_t size) {
  if (fd < 0) return -1;
  long n;
  do {
    n = sys::read(static_cast<int>(fd), text, size - 1);
  } while (n == -EINTR);
  sys::close(static_cast<int>(fd));
  if (n < 0) return -1;
  text[n] = '\0';
  return n;
}

// The process id and the parent id from a "stat" line, "pid (name) state ppid ...", where the
// name may itself hold blanks and parentheses; false when the line is not one.
bool parse_stat(const char* text, long length, long& pid, long& parent) {
  const char* close_paren = nullptr;
  for (long i = 0; i < length; ++i) {
    if (text[i] == ')') close_paren = text + i;
  }
  if (close_paren == nullptr || close_paren + 4 >= text + length) return false;
  pid = 0;
  for (const char* at = text; *at >= '0' && *at <= '9'; ++at) pid = pid * 10 + (*at - '0');
  parent = 0;
  for (const char* at = close_paren + 4; at < text + length && *at >= '0' && *at <= '9'; ++at) {
    parent = parent * 10 + (*at - '0');
  }
  return true;
}

// Sends SIGKILL to every process whose parent is the guard, found by reading the "stat" file
// of every process; how many it sent. Only where /proc shows this process under its own id:
// in another PID namespace's /proc the ids would name other processes.
int kill_children_by_scan() {
  char text[512];
  long pid = 0;
  long parent = 0;
  const long self = sys::getpid();
  const long length = read_small_file(sys::openat(AT_FDCWD, "/proc/self/stat", O_RDONLY | O_CLOEXEC), text, sizeof text);
  if (length <= 0 || !parse_stat(text, length, pid, parent) || pid != self) return 0;
  const long proc = sys::openat(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int killed = 0;
  alignas(dirent64) char buffer[4096];
  while (true) {
    const long n = sys::getdents64(static_cast<int>(proc), buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (parse_decimal(entry->d_name) <= 0) continue;
      char path[48];
      std::size_t used = 0;
      for (; entry->d_name[used] != '\0' && used < 24; ++used) path[used] = entry->d_name[used];
      const char suffix[] = "/stat";
      for (std::size_t i = 0; i < sizeof suffix; ++i) path[used + i] = suffix[i];
      const long got = read_small_file(sys::openat(static_cast<int>(proc), path, O_RDONLY | O_CLOEXEC), text, sizeof text);
      if (got > 0 && parse_stat(text, got, pid, parent) && parent == self &&
          sys::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
        ++killed;
      }
    }
  }
  sys::close(static_cast<int>(proc));
  return killed;
}

// Sends SIGKILL to every child of the guard, as the kernel lists them for its one thread; how
// many it sent. A child that has ended stays a zombie until the guard reaps it, so no id found
// here can meanwhile name another process. A kernel built without that list: every process's
// "stat" is read instead. Where /proc cannot be read, or belongs to another PID namespace,
// nothing is found.
int kill_children() {
  char path[64] = "/proc/self/task/";
  std::size_t length = sizeof "/proc/self/task/" - 1;
  length = append_decimal(path, length, sys::gettid());
  const char suffix[] = "/children";
  for (std::size_t i = 0; i < sizeof suffix; ++i) path[length + i] = suffix[i];
  const long fd = find_children_by_scan ? -ENOENT : sys::openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kill_children_by_scan();
  int killed = 0;
  long pid = 0;  // the number being read; it may go on in the next read
  char text[512];
  while (true) {
    const long n = sys::read(static_cast<int>(fd), text, sizeof text);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        pid = pid * 10 + (text[i] - '0');
        continue;
      }
      if (pid > 0 && sys::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
      pid = 0;
    }
  }
  if (pid > 0 && sys::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
  sys::close(static_cast<int>(fd));
  return killed;
}

// Asks the child's group to end and gives the child its grace to do so, so that a wrapper
// can still remove the work files it made (a killed one leaves them behind).
void ask_to_end(pid_t child, std::uint32_t grace_ms) {
  sys::kill(-child, SIGTERM);
  sys::kill(-child, SIGCONT);  // a stopped process could not act on it
  const sys::SignalSet child_ended = sys::signal_bit(SIGCHLD);
  const long grace = static_cast<long>(grace_ms) * 1'000'000;
  for (long waited = 0; waited < grace; waited += kGraceStepNanoseconds) {
    siginfo_t ended;
    ended.si_pid = 0;
    if (sys::waitid(P_PID, child, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == child) return;
    sys::sigtimedwait_for(&child_ended, kGraceStepNanoseconds);
  }
}

// Kills, round by round, every process that has come to the guard, until none is left. A
// round that finds nothing to kill and reaps nothing waits for the next child to end; after a
// whole second of such rounds it is over: a process that the guard cannot find (/proc hidden)
// must not hold it, and with it the program.
void stop_what_came_to_the_guard() {
  const sys::SignalSet child_ended = sys::signal_bit(SIGCHLD);
  long idle = 0;
  while (idle < kQuietStopNanoseconds) {
    bool progress = kill_children() > 0;
    long reaped;
    while ((reaped = sys::wait4(-1, nullptr, WNOHANG)) > 0 || reaped == -EINTR) {
      if (reaped > 0) progress = true;
    }
    if (reaped < 0) return;  // no child left
    idle = progress ? 0 : idle + kGraceStepNanoseconds;
    sys::sigtimedwait_for(&child_ended, kGraceStepNanoseconds);
  }
}

// Stops the child's group, the child, and then every process that has come to the guard.
void stop_tree(pid_t child, std::uint32_t grace_ms) {
  ask_to_end(child, grace_ms);
  sys::kill(-child, SIGKILL);  // the child is not reaped yet, so its group id is still its own
  sys::kill(child, SIGKILL);
  stop_what_came_to_the_guard();
}

[[noreturn]] void end_as(int raw_status) {
  report(GuardReport::Ended, raw_status);
  if (WIFSIGNALED(raw_status)) end_by_signal(WTERMSIG(raw_status));
  sys::exit(WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 1);
}

}  // namespace

bool find_children_by_scan = false;

void take_stop_signal_while_idle(bool idle) {
  const sys::SignalSet stop = sys::signal_bit(kStopSignal);
  sys::sigprocmask(idle ? SIG_UNBLOCK : SIG_BLOCK, &stop, nullptr);
}

void wait_for_go(int go, pid_t parent) {
  sys::prctl(PR_SET_PDEATHSIG, SIGKILL);  // nothing to stop yet
  if (sys::getppid() != parent) sys::exit(127);
  take_stop_signal_while_idle(true);
  char word = 0;
  long n;
  do {
    n = sys::read(go, &word, 1);
  } while (n == -EINTR);
  take_stop_signal_while_idle(false);
  sys::close(go);
  if (n != 1) sys::exit(0);
}

int read_start_error(int error_pipe) {
  std::int32_t error = 0;
  long n;
  do {
    n = sys::read(error_pipe, &error, sizeof error);
  } while (n == -EINTR);
  return n == static_cast<long>(sizeof error) ? error : 0;
}

void close_descriptors_from(int first) {
  if (sys::close_range(static_cast<unsigned>(first), ~0U) == 0) return;
  // A kernel without close_range, or one that refuses it: the descriptors /proc lists.
  const long listing = sys::openat(AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    alignas(dirent64) char buffer[4096];
    bool listed = true;
    while (true) {
      const long n = sys::getdents64(static_cast<int>(listing), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        listed = false;
        break;
      }
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const long fd = parse_decimal(entry->d_name);
        if (fd >= first && fd != listing) sys::close(static_cast<int>(fd));
      }
    }
    sys::close(static_cast<int>(listing));
    if (listed) return;
  }
  // No /proc either: every number the process may have open.
  sys::Limit limit;
  const unsigned long last = sys::nofile_limit(limit) == 0 ? limit.hard : 65536;
  for (unsigned long fd = static_cast<unsigned long>(first); fd < last && fd < (1UL << 31); ++fd) {
    sys::close(static_cast<int>(fd));
  }
}

void end_by_signal(int signal) {
  sys::prctl(PR_SET_DUMPABLE, 0);  // a core dump is not this process's to leave
  if (signal != SIGKILL && signal != SIGSTOP) sys::set_default_action(signal);
  const sys::SignalSet one = sys::signal_bit(signal);
  sys::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  sys::tgkill(static_cast<pid_t>(sys::getpid()), static_cast<pid_t>(sys::gettid()), signal);
  sys::exit(128 + signal);  // a signal whose default action does not end a process
}


void arrange_guard_descriptors(const GuardPlan& plan) {
  // Each is first copied above 3, so that no placement overwrites another.
  long moved[4];
  for (int i = 0; i < 3; ++i) {
    moved[i] = plan.stdio[i] >= 0 ? sys::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, GUARD_REPORT_FD + 1) : -1;
  }
  moved[3] = sys::fcntl(plan.report, F_DUPFD_CLOEXEC, GUARD_REPORT_FD + 1);
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0) {
      sys::dup3(static_cast<int>(moved[i]), i, 0);  // not close-on-exec: the child inherits it
    } else {
      sys::close(i);
    }
  }
  sys::dup3(static_cast<int>(moved[3]), GUARD_REPORT_FD, O_CLOEXEC);
  close_descriptors_from(GUARD_REPORT_FD + 1);
}

long prepare_guard() {
  // A process group of its own: a signal to the program's group (a SIGKILL of the whole job)
  // must not end the guard before the tree it stands for.
  sys::setpgid(0, 0);
  // The default action for every signal, which the child inherits: none that the program
  // ignores (such as SIGPIPE) stays ignored there. The guard's own stay blocked; a SIGCHLD
  // left ignored would also have the kernel reap the guard's children out of its sight.
  for (int signal = 1; signal <= kSignals; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sys::set_default_action(signal);
  }
  // Without it, what the child leaves running would not come to the guard to be stopped.
  return sys::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Every signal is blocked from the guard's first instruction on (the launcher thread runs with
// all of them blocked); SIGTERM and SIGCHLD are taken with sigtimedwait, and the rest stay
// pending and harmless, so that Ctrl-C in the terminal never ends a guard before its tree.
void run_guard(const GuardPlan& plan, long prepared) {
  sys::prctl(PR_SET_PDEATHSIG, kStopSignal);
  if (sys::getppid() != plan.parent) sys::exit(127);  // the program ended before the prctl
  if (prepared < 0) {
    report(GuardReport::NotStarted, static_cast<std::int32_t>(-prepared));
    sys::exit(127);
  }

  int error_pipe[2];
  if (const long made = sys::pipe2(error_pipe, O_CLOEXEC); made < 0) {
    report(GuardReport::NotStarted, static_cast<std::int32_t>(-made));
    sys::exit(127);
  }
  const long child = sys::vfork();
  if (child == 0) exec_child(plan, error_pipe[1]);
  sys::close(error_pipe[1]);
  if (child < 0) {
    report(GuardReport::NotStarted, static_cast<std::int32_t>(-child));
    sys::exit(127);
  }
  const int exec_error = read_start_error(error_pipe[0]);
  sys::close(error_pipe[0]);
  if (exec_error != 0) {
    sys::wait4(static_cast<pid_t>(child), nullptr, 0);
    report(GuardReport::NotStarted, exec_error);
    sys::exit(127);
  }
  report(GuardReport::Started, static_cast<std::int32_t>(child));
  // The child's streams are the child's: a reader sees their end once the child's tree has
  // gone, whether or not the guard has ended yet.
  for (int fd = 0; fd < 3; ++fd) sys::close(fd);

  const sys::SignalSet awaited = sys::signal_bit(kStopSignal) | sys::signal_bit(SIGCHLD);
  while (true) {
    const long signal = sys::sigtimedwait(&awaited, nullptr);
    if (signal == kStopSignal) {
      stop_tree(static_cast<pid_t>(child), plan.grace_ms);
      end_as(SIGKILL);  // the wait status of a process ended by SIGKILL
    }
    if (signal != SIGCHLD) continue;
    // Look before reaping: while the child is not reaped, its group id cannot be reused.
    while (true) {
      siginfo_t ended;
      ended.si_pid = 0;
      if (sys::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
      if (ended.si_pid == child) {
        sys::kill(static_cast<pid_t>(-child), SIGKILL);  // what the child left running in its group
        int raw = 0;
        while (sys::wait4(static_cast<pid_t>(child), &raw, 0) == -EINTR) {
        }
        // And what it left outside its group (a helper that made a session of its own).
        stop_what_came_to_the_guard();
        end_as(raw);
      }
      sys::wait4(ended.si_pid, nullptr, 0);  // a descendant that came to the guard and ended
    }
  }
}

}  // namespace vantorix::platform::detail
