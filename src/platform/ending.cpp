// How the program ends when a signal ends it: the children it started are stopped, the files
// it was still making are removed, and then the signal ends it as it would have without us.
// A signal is taken by one thread with sigwait, so all of this runs as ordinary code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

// How long the clean-up waits for the guards to report their trees stopped before it
// removes the files anyway: longer than the longest grace a tree is given (an extraction's).
constexpr std::chrono::milliseconds kStopWait{2500};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool send_stop(pid_t pid, int pidfd) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
#endif
  return ::kill(pid, SIGTERM) == 0;
}

struct LiveChild {
  pid_t guard;
  Fd pidfd;
};

// The registries live until the process ends: the clean-up may run while static objects are
// being destroyed.
struct LiveChildren {
  std::mutex mutex;
  std::map<std::uint64_t, LiveChild> children;
  std::uint64_t next = 1;
  bool ending = false;
};
LiveChildren& live_children() {
  static LiveChildren* registry = new LiveChildren;
  return *registry;
}

struct Removal {
  fs::path path;
  bool tree;
};
struct Removals {
  std::mutex mutex;
  std::map<std::uint64_t, Removal> paths;
  std::uint64_t next = 1;
};
Removals& removals() {
  static Removals* registry = new Removals;
  return *registry;
}

// Asks every guard to stop its tree and waits, up to `limit`, until each guard has ended.
// Children started from now on are stopped as soon as they are registered.
void stop_live_children(std::chrono::milliseconds limit) {
  std::vector<pollfd> waiting;
  {
    LiveChildren& registry = live_children();
    std::lock_guard lock(registry.mutex);
    registry.ending = true;
    for (auto& [id, child] : registry.children) {
      send_stop(child.guard, child.pidfd.get());
      // A copy, so the owner may reap and close meanwhile; it reads as ended from then on.
      if (child.pidfd.valid()) {
        const int copy = ::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) waiting.push_back(pollfd{copy, POLLIN, 0});
      }
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = waiting.size();
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (pollfd& entry : waiting) {
      if (entry.fd >= 0 && entry.revents != 0) {
        ::close(entry.fd);
        entry.fd = -1;  // poll skips it from now on
        --open;
      }
    }
  }
  for (const pollfd& entry : waiting) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
}

void remove_registered_paths() {
  Removals& registry = removals();
  std::lock_guard lock(registry.mutex);
  // Files first: they are what a user would find beside the outputs.
  for (bool trees : {false, true}) {
    for (const auto& [id, removal] : registry.paths) {
      if (removal.tree != trees) continue;
      std::error_code ignored;
      if (removal.tree) {
        fs::remove_all(removal.path, ignored);
      } else {
        fs::remove(removal.path, ignored);
      }
    }
  }
}

// Set once an ending by a signal has begun; it never comes back.
std::atomic<bool> ending_begun{false};

// A thread that finishes the program normally while an ending by a signal is under way (the
// main thread whose engine that ending has just stopped) must not end it first, with its own
// status: it waits here, and the ending ends the process by its signal.
void wait_for_an_ending_under_way() {
  if (!ending_begun.load()) return;
  while (true) ::pause();
}

void wait_for_endings_at_exit() {
  static const bool registered = std::atexit(wait_for_an_ending_under_way) == 0;
  (void)registered;
}

}  // namespace

namespace detail {

std::uint64_t register_child(pid_t guard, int pidfd) {
  LiveChildren& registry = live_children();
  Fd copy(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
  std::lock_guard lock(registry.mutex);
  // The program is ending: this child must not outlive the clean-up that has begun.
  if (registry.ending) send_stop(guard, copy.get());
  const std::uint64_t id = registry.next++;
  registry.children.emplace(id, LiveChild{guard, std::move(copy)});
  return id;
}

void unregister_child(std::uint64_t registration) {
  LiveChildren& registry = live_children();
  std::lock_guard lock(registry.mutex);
  registry.children.erase(registration);
}

}  // namespace detail

RemovedOnSignal::RemovedOnSignal(const fs::path& path, bool tree) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);  // the clean-up must not depend on the folder
  Removals& registry = removals();
  std::lock_guard lock(registry.mutex);
  id_ = registry.next++;
  registry.paths.emplace(id_, Removal{ec ? path : std::move(absolute), tree});
}

RemovedOnSignal& RemovedOnSignal::operator=(RemovedOnSignal&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void RemovedOnSignal::release() {
  if (id_ == 0) return;
  Removals& registry = removals();
  std::lock_guard lock(registry.mutex);
  registry.paths.erase(std::exchange(id_, 0));
}

void end_like_signal(int signal) {
  wait_for_endings_at_exit();
  if (ending_begun.exchange(true)) {
    while (true) ::pause();  // another thread is ending the program
  }
  stop_live_children(kStopWait);
  remove_registered_paths();
  detail::end_by_signal(signal);
}

void handle_ending_signals() {
  wait_for_endings_at_exit();
  sigset_t awaited;
  sigemptyset(&awaited);
  for (int signal : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&awaited, signal);
  }
  if (sigisemptyset(&awaited)) return;
  ::pthread_sigmask(SIG_BLOCK, &awaited, nullptr);
  try {
    std::thread([awaited] {
      while (true) {
        int signal = 0;
        if (::sigwait(&awaited, &signal) == 0) end_like_signal(signal);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals must keep their plain effect.
    ::pthread_sigmask(SIG_UNBLOCK, &awaited, nullptr);
  }
}

}  // namespace vantorix::platform
