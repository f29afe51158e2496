// Starting guards. A guard is one small process per child, between this program and the
// child (see guard_core.h for what it does). It is the guard program, which is built with
// this layer and carried inside it: at first use its image is put into an anonymous memory
// file, and each guard is started from there. Nothing has to be found on disk, and a start
// costs the same however large this program has grown (a fork would copy its whole address
// space and every thread's stack). Where the system refuses to run a program from memory,
// the guard is a fork of this program instead, running the same code.
//
// Every guard is started by one thread that lives as long as the program, because Linux ties
// the parent-death signal that ends a guard with the program to the thread that started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/guard_core.h"
#include "platform/internal.h"

// The guard program's image, put in by guard_image.cpp.
extern "C" __attribute__((visibility("hidden"))) const unsigned char vantorix_guard_image[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char vantorix_guard_image_end[];

namespace vantorix::platform::detail {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

std::atomic<bool> force_fork{false};

// The guard program in an anonymous memory file, sealed; -1 when that cannot be made.
int make_guard_image() {
  const std::size_t size = static_cast<std::size_t>(vantorix_guard_image_end - vantorix_guard_image);
  if (size == 0) return -1;
  int fd = ::memfd_create("vantorix-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("vantorix-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, vantorix_guard_image + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// The guard program's arguments: the program's id, "-" or "=" and the working folder, the
// child's program and the child's whole argument list (with its argv[0]).
struct GuardArguments {
  std::string parent;
  std::string working_dir;
  std::vector<char*> argv;

  explicit GuardArguments(const GuardPlan& plan)
      : parent(std::to_string(plan.parent)),
        working_dir(plan.working_dir != nullptr ? std::string("=") + plan.working_dir : "-") {
    static char name[] = "vantorix-guard";
    argv = {name, parent.data(), working_dir.data(), const_cast<char*>(plan.program)};
    for (char* const* arg = plan.argv; *arg != nullptr; ++arg) argv.push_back(*arg);
    argv.push_back(nullptr);
  }
};

class Launcher {
 public:
  static Launcher& instance() {
    // Never destroyed: children may be started until the very end.
    static Launcher* launcher = new Launcher;
    return *launcher;
  }

  base::IoResult<pid_t> start(const GuardPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.done; });
    if (request.pid < 0) return std::unexpected(base::IoError::from_os(request.error));
    return request.pid;
  }

 private:
  struct Request {
    const GuardPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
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

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      pid_t pid = -2;
      if (image_ >= 0 && !force_fork) pid = exec_guard(*request->plan);
      if (pid == -2) pid = fork_guard(*request->plan);
      const int error = errno;
      lock.lock();
      request->pid = pid;
      request->error = error;
      request->done = true;
      done_.notify_all();
    }
  }

  // Starts the guard program; -2 (and no guard from now on) when the system will not run it.
  pid_t exec_guard(const GuardPlan& plan) {
    GuardArguments arguments(plan);
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::vfork();
    if (pid == 0) {
      arrange_guard_descriptors(plan, false, false);  // the error pipe must stay
      ::syscall(SYS_execveat, image_, "", arguments.argv.data(), plan.envp, AT_EMPTY_PATH);
      const std::int32_t error = errno;
      (void)!::write(error_pipe[1], &error, sizeof error);
      ::_exit(127);
    }
    const int vfork_error = errno;
    ::close(error_pipe[1]);
    if (pid < 0) {
      ::close(error_pipe[0]);
      errno = vfork_error;
      return -1;
    }
    if (read_start_error(error_pipe[0]) == 0) return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(std::exchange(image_, -1));
    return -2;
  }

  // A guard that is a fork of this program, running the same code as the guard program.
  static pid_t fork_guard(const GuardPlan& plan) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      arrange_guard_descriptors(plan, true, true);
      run_guard(plan);
    }
    return pid;
  }

  int image_;  // used by the launcher thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

}  // namespace

base::IoResult<pid_t> start_guard(const GuardPlan& plan) {
  try {
    return Launcher::instance().start(plan);
  } catch (const std::system_error& e) {
    return std::unexpected(base::IoError::from_os(e.code().value()));
  }
}

void set_guard_by_fork(bool on) { force_fork = on; }

}  // namespace vantorix::platform::detail
