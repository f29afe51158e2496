// Starting guards. A guard is one small process per child, between this program and the child
// (see guard_core.h for what it does). It is the guard program, a few kilobytes without a C
// library, built with this layer and carried inside it: at first use its image is put into an
// anonymous memory file, and each guard is started from there. Nothing has to be found on disk,
// and a start costs the same however large this program has grown (a fork would copy its whole
// address space and every thread's stack). Starting a program is by far the dearest part of a
// start, so one guard is always started ahead of need: a child's start only hands it the plan,
// and the next spare is started afterwards. Where the system refuses to run a program from
// memory, the guard is a fork of this program instead, running the same code.
//
// Every guard is started by one thread that lives as long as the program, because Linux ties
// the parent-death signal that ends a guard with the program to the thread that started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/guard_core.h"
#include "platform/guard_message.h"
#include "platform/guard_sys.h"
#include "platform/internal.h"
#include "platform/platform.h"

// The guard program's image, put in by guard_image.cpp.
extern "C" __attribute__((visibility("hidden"))) const unsigned char vantorix_guard_image[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char vantorix_guard_image_end[];

namespace vantorix::platform::detail {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

std::atomic<bool> force_fork{false};
std::atomic<pid_t> launcher_tid{0};
std::atomic<void (*)()> start_hook{nullptr};

// An exec error that says the system will not run a program from memory, as opposed to a
// shortage (of memory, of processes) that may pass.
bool is_refusal(int error) {
  return error == EACCES || error == EPERM || error == ENOSYS || error == ENOEXEC || error == EINVAL;
}

// The guard program in an anonymous memory file, sealed; -1 when that cannot be made.
int make_guard_image() {
  const std::size_t size = static_cast<std::size_t>(vantorix_guard_image_end - vantorix_guard_image);
  if (size == 0) return -1;
  int fd = ::memfd_create("vantorix-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("vantorix-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (fd <= GUARD_REPORT_FD) {
    // Made while few descriptors are open, it may get the one a starting guard's socket is
    // put on, which would replace the image before it is run.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, GUARD_REPORT_FD + 1);
    ::close(fd);
    if (moved < 0) return -1;
    fd = moved;
  }
  const std::span<const std::uint8_t> image(vantorix_guard_image, size);
  if (!write_all(fd, image)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

class Launcher {
 public:
  static Launcher& instance() {
    // Never destroyed: children may be started until the very end.
    static Launcher* launcher = new Launcher;
    return *launcher;
  }

  base::IoResult<StartedGuard> start(const GuardPlan& plan) {
    // Straight to the spare when there is one: no hand-over to the launcher thread.
    std::optional<Spare> spare;
    if (!force_fork) {
      std::lock_guard lock(mutex_);
      spare = std::exchange(spare_, std::nullopt);
    }
    if (spare) {
      if (StartedGuard guard = hand_over(*spare, plan); guard.pid > 0) return guard;
    }
    Request request;
    request.plan = &plan;
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    if (request.guard.pid < 0) return std::unexpected(base::IoError::from_os(request.error));
    return std::move(request.guard);
  }

  void reap_later(pid_t guard) {
    std::lock_guard lock(mutex_);
    to_reap_.push_back(guard);
    wake_.notify_one();
  }

  // Has the next spare started, once the start that took the last one is complete: starting
  // a program is dear enough to slow down a start that runs at the same time.
  void replenish() {
    std::lock_guard lock(mutex_);
    if (spare_) return;
    want_spare_ = true;
    wake_.notify_one();
  }

 private:
  struct Request {
    const GuardPlan* plan = nullptr;
    StartedGuard guard;
    int error = 0;
    bool done = false;
  };

  struct Spare {
    pid_t pid = -1;
    int socket = -1;
  };

  Launcher() : image_(make_guard_image()) {
    // Every signal blocked in the thread, and so in each guard from its first instruction.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // Registers `spare` and then sends it `plan`, so that no ending can miss a guard at work.
  // A spare that has gone (something ended it while it waited) is forgotten and reaped: the
  // result then has no id.
  static StartedGuard hand_over(const Spare& spare, const GuardPlan& plan) {
    StartedGuard guard = registered(spare.pid);
    const bool sent = send_guard_plan(spare.socket, plan);
    ::close(spare.socket);
    if (sent) return guard;
    unregister_child(guard.registration);
    ::kill(spare.pid, SIGKILL);
    reap_quietly(spare.pid);
    return {};
  }

  static StartedGuard registered(pid_t pid) {
    StartedGuard guard;
    guard.pid = pid;
    guard.pidfd = Fd(open_pidfd(pid));
    guard.registration = register_child(pid, guard.pidfd.get());
    return guard;
  }

  bool can_start_spares() const { return image_ >= 0 && !force_fork; }

  void run() {
    launcher_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] {
        return !queue_.empty() || !to_reap_.empty() ||
               (want_spare_ && !spare_ && can_start_spares());
      });
      if (queue_.empty() && !to_reap_.empty()) {
        const pid_t guard = to_reap_.front();
        to_reap_.pop_front();
        lock.unlock();
        reap_quietly(guard);
        lock.lock();
        continue;
      }
      if (queue_.empty()) {
        // The next spare, while the callers go on.
        want_spare_ = false;
        lock.unlock();
        std::optional<Spare> spare = start_spare();
        lock.lock();
        spare_ = spare;
        continue;
      }
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      StartedGuard guard;
      guard.pid = -2;
      if (can_start_spares()) guard = start_for(*request->plan);
      if (guard.pid == -2) guard = fork_guard(*request->plan);
      const int error = errno;
      lock.lock();
      request->guard = std::move(guard);
      request->error = error;
      request->done = true;
      done_.notify_all();
    }
  }

  // Hands `plan` to the spare that came ready while the request waited, else to a guard
  // program started now; the guard, or no id (-1, with errno set; -2 when the system will not
  // run the guard program).
  StartedGuard start_for(const GuardPlan& plan) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<Spare> spare;
      {
        std::lock_guard lock(mutex_);
        spare = std::exchange(spare_, std::nullopt);
      }
      if (!spare) spare = start_spare();
      if (!spare) {
        StartedGuard none;
        none.pid = image_ < 0 ? -2 : -1;
        return none;
      }
      if (StartedGuard guard = hand_over(*spare, plan); guard.pid > 0) return guard;
    }
    errno = EPIPE;
    return {};
  }

  // Starts a guard program that waits for its plan; none with errno set, and the image let go
  // of when the system refuses to run it.
  std::optional<Spare> start_spare() {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return std::nullopt;
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
      ::close(sockets[0]);
      ::close(sockets[1]);
      return std::nullopt;
    }
    std::string parent = std::to_string(::getpid());
    char name[] = "vantorix-guard";
    char* argv[] = {name, parent.data(), nullptr};
    char* envp[] = {nullptr};
    const pid_t pid = ::vfork();
    if (pid == 0) {
      // The socket on descriptor 3, kept across the exec; everything else of ours is not.
      if (sockets[1] == GUARD_REPORT_FD) {
        ::fcntl(GUARD_REPORT_FD, F_SETFD, 0);
      } else {
        ::dup2(sockets[1], GUARD_REPORT_FD);
      }
      ::syscall(SYS_execveat, image_, "", argv, envp, AT_EMPTY_PATH);
      const std::int32_t error = errno;
      (void)!::write(error_pipe[1], &error, sizeof error);
      ::_exit(127);
    }
    const int vfork_error = errno;
    ::close(sockets[1]);
    ::close(error_pipe[1]);
    if (pid < 0) {
      ::close(error_pipe[0]);
      ::close(sockets[0]);
      errno = vfork_error;
      return std::nullopt;
    }
    const int error = read_start_error(error_pipe[0]);
    ::close(error_pipe[0]);  // through the C library, so that the sanitizers see it closed
    if (error != 0) {
      reap_quietly(pid);
      ::close(sockets[0]);
      // Only a refusal makes every later start a fork; a shortage may pass.
      if (is_refusal(error)) ::close(std::exchange(image_, -1));
      errno = error;
      return std::nullopt;
    }
    return Spare{pid, sockets[0]};
  }

  // A guard that is a fork of this program, running the same code as the guard program. It
  // waits for a byte on a pipe before it acts, so that it is registered first.
  static StartedGuard fork_guard(const GuardPlan& plan) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const long prepared = prepare_guard();
      sys::close(go[1]);
      wait_for_go(go[0], plan.parent);
      arrange_guard_descriptors(plan);
      run_guard(plan, prepared);
    }
    const int fork_error = errno;
    ::close(go[0]);
    if (pid < 0) {
      ::close(go[1]);
      errno = fork_error;
      return {};
    }
    StartedGuard guard = registered(pid);
    const char go_ahead = 1;
    (void)!::write(go[1], &go_ahead, 1);
    ::close(go[1]);
    return guard;
  }

  int image_;  // used by the launcher thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  std::optional<Spare> spare_;  // a guard program waiting for its plan
  bool want_spare_ = true;
  std::deque<pid_t> to_reap_;  // guards that have reported and are ending
};

}  // namespace

base::IoResult<StartedGuard> start_guard(const GuardPlan& plan) {
  try {
    return Launcher::instance().start(plan);
  } catch (const std::system_error& e) {
    return std::unexpected(base::IoError::from_os(e.code().value()));
  }
}

void prepare_next_guard() {
  try {
    Launcher::instance().replenish();
  } catch (const std::system_error&) {
    // The next start makes its guard itself.
  }
}

void reap_guard_later(pid_t guard) {
  try {
    Launcher::instance().reap_later(guard);
  } catch (const std::system_error&) {
    reap_quietly(guard);
  }
}

void set_guard_by_fork(bool on) { force_fork = on; }

pid_t launcher_thread() { return launcher_tid.load(); }

void set_start_hook(void (*hook)()) { start_hook = hook; }

void run_start_hook() {
  if (auto* hook = start_hook.load()) hook();
}

}  // namespace vantorix::platform::detail
