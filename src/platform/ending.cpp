// How the program ends when a signal ends it: every other thread of the program is held
// where it stands, the children it started are stopped, the files it was still making are
// removed, and then the signal ends it as it would have without us. A signal is taken by one
// thread with sigwait, so all of this runs as ordinary code.
//
// Holding the other threads first is what makes the ending whole: none of them goes on to
// report the stopped work as a failure, to make a folder in a tree that was just removed, or
// to start another child. Once they are held the ending allocates no memory (a held thread
// may hold the allocator's lock) and takes no lock but the two registries' own, which it
// took before holding anyone.
#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
// removes the files anyway: longer than the longest grace a tree is given (2 s), with room
// for a busy machine.
constexpr std::chrono::milliseconds kStopWait{3000};
// How long an ending waits quietly for a step that must not be cut before it says so.
constexpr std::chrono::milliseconds kUncutNotice{300};
// How long it waits for the other threads to be held; a thread stuck in the kernel past it is
// left (it is held the moment it comes back).
constexpr std::chrono::milliseconds kHoldWait{1000};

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
// being destroyed. An ending takes both locks and never gives them back, so a thread that
// comes to register or forget a child or a path after it began waits there for good.
struct LiveChildren {
  std::mutex mutex;
  std::map<std::uint64_t, LiveChild> children;
  std::uint64_t next = 1;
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
  // Recursive: a step run by `make_and_register_as_one` registers paths itself.
  std::recursive_mutex mutex;
  std::map<std::uint64_t, Removal> paths;
  std::uint64_t next = 1;
};
Removals& removals() {
  static Removals* registry = new Removals;
  return *registry;
}

// A step that an ending lets finish (run_never_cut_by_ending) holds this while it runs, and
// the ending takes it first: it waits for the step, and no such step begins after it.
struct UncutStep {
  std::recursive_timed_mutex mutex;
  std::atomic<const char*> notice{nullptr};
};
UncutStep& uncut_step() {
  static UncutStep* step = new UncutStep;
  return *step;
}

// Set once an ending by a signal has begun; it never comes back.
std::atomic<bool> ending_begun{false};

// ---- holding the other threads ---------------------------------------------------------

// Sent to each thread to hold; its handler never returns.
int hold_signal() { return SIGRTMIN + 3; }

constexpr std::size_t kMaxThreads = 4096;
// The threads that have been held, by id; written only by the handler.
std::atomic<pid_t> held_threads[kMaxThreads];
std::atomic<std::size_t> held_count{0};

void hold_this_thread(int) {
  const std::size_t slot = held_count.fetch_add(1);
  if (slot < kMaxThreads) held_threads[slot].store(static_cast<pid_t>(::syscall(SYS_gettid)));
  while (true) ::pause();  // every signal is blocked here: only the end of the program ends it
}

bool is_held(pid_t tid) {
  const std::size_t count = std::min(held_count.load(), kMaxThreads);
  for (std::size_t i = 0; i < count; ++i) {
    if (held_threads[i].load() == tid) return true;
  }
  return false;
}

void install_hold_handler() {
  struct sigaction action {};
  action.sa_handler = hold_this_thread;
  sigfillset(&action.sa_mask);
  ::sigaction(hold_signal(), &action, nullptr);
}

// Sends the hold signal to every other thread of the program and waits until each is held,
// or `limit` has passed. The launcher of the guards is the one thread left running: it blocks
// every signal for good, and it starts no child that an ending would miss. Threads are read
// from /proc; without it no thread is held. A thread made while others were being held (one
// whose maker had blocked every signal around making it) is listed too: the listing is read
// again until one finds every thread held, and a held thread makes no more.
void hold_other_threads(std::chrono::milliseconds limit) {
  install_hold_handler();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const pid_t process = ::getpid();
  pid_t signalled[kMaxThreads];
  std::size_t signalled_count = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int tasks = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return;
    const pid_t launcher = detail::launcher_thread();
    bool waiting = false;
    detail::for_each_entry(tasks, [&](const char* name) {
      const pid_t tid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
      if (tid <= 0 || tid == self || tid == launcher || is_held(tid)) return;
      bool sent = false;
      for (std::size_t i = 0; i < signalled_count && !sent; ++i) sent = signalled[i] == tid;
      if (!sent && signalled_count < kMaxThreads) {
        if (::syscall(SYS_tgkill, process, tid, hold_signal()) != 0) return;  // it has ended
        signalled[signalled_count++] = tid;
      }
      waiting = true;
    });
    ::close(tasks);
    if (!waiting) return;
    // A millisecond for the signalled threads to reach their handler before they are counted again.
    const timespec one_millisecond{0, 1'000'000};
    ::nanosleep(&one_millisecond, nullptr);
  }
}

// ---- stopping the children and removing the files --------------------------------------

// Asks every guard to stop its tree and waits, up to `limit`, until each guard has ended.
// `waiting` has room for every child (so that nothing is allocated here).
void stop_live_children(LiveChildren& registry, std::vector<pollfd>& waiting,
                        std::chrono::milliseconds limit) {
  for (auto& [id, child] : registry.children) {
    send_stop(child.guard, child.pidfd.get());
    if (child.pidfd.valid()) waiting.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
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
        entry.fd = -1;  // poll skips it from now on
        --open;
      }
    }
  }
}

// How long the removal of the registered paths may take in all: a tree that cannot be
// removed this fast (or that something still fills) is left with what remains of it.
constexpr std::chrono::milliseconds kRemovalTime{1500};

void remove_registered_paths(const Removals& registry) {
  // Staged outputs first: they are what a user would find beside the outputs. An engine may
  // have made one a folder or a link; whatever it is goes, never followed.
  const auto deadline = std::chrono::steady_clock::now() + kRemovalTime;
  for (const auto& [id, removal] : registry.paths) {
    if (!removal.tree) detail::remove_tree_until(removal.path.c_str(), deadline);
  }
  for (const auto& [id, removal] : registry.paths) {
    if (removal.tree) detail::remove_tree_until(removal.path.c_str(), deadline);
  }
}

}  // namespace

namespace detail {

std::uint64_t register_child(pid_t guard, int pidfd) {
  LiveChildren& registry = live_children();
  Fd copy(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
  // The program is ending: this child must not outlive it (and the ending holds the
  // registry, so this thread waits below for the end).
  if (ending_begun.load()) send_stop(guard, copy.get());
  std::lock_guard lock(registry.mutex);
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
  if (ending_begun.exchange(true)) {
    while (true) ::pause();  // another thread is ending the program
  }
  UncutStep& uncut = uncut_step();
  if (!uncut.mutex.try_lock_for(kUncutNotice)) {
    if (const char* notice = uncut.notice.load()) {
      const std::size_t length = std::strlen(notice);
      if (::write(STDERR_FILENO, notice, length) < 0) {
        // nothing more can be said
      }
    }
    uncut.mutex.lock();
  }
  LiveChildren& children = live_children();
  Removals& paths = removals();
  // Never unlocked: whatever comes to register after this waits for the end.
  children.mutex.lock();
  paths.mutex.lock();
  std::vector<pollfd> waiting;
  waiting.reserve(children.children.size());
  hold_other_threads(kHoldWait);
  stop_live_children(children, waiting, kStopWait);
  remove_registered_paths(paths);
  detail::end_by_signal(signal);
}

void wait_for_an_ending() {
  if (!ending_begun.load()) return;
  while (true) ::pause();
}

void make_and_register_as_one(const std::function<void()>& step) {
  Removals& registry = removals();
  std::lock_guard lock(registry.mutex);
  step();
}

void run_never_cut_by_ending(const char* notice, const std::function<void()>& step) {
  // How many uncut steps this thread is in: one inside another runs, since the outer one
  // must finish before the ending can go on.
  thread_local int depth = 0;
  UncutStep& uncut = uncut_step();
  std::unique_lock lock(uncut.mutex);
  // The lock is not handed over in turn: a step that waited for it may get it before an
  // ending that began meanwhile. It never begins then; the ending ends the program.
  if (depth == 0 && ending_begun.load()) {
    lock.unlock();
    while (true) ::pause();
  }
  // Put back however the step ends, by a throw too (before the lock is given back): a stale
  // depth would let a later first step begin after an ending, a stale notice would name a
  // step that is over (or text that is gone).
  struct Restore {
    int& depth;
    std::atomic<const char*>& notice;
    const char* outer;
    ~Restore() {
      notice.store(outer);
      --depth;
    }
  } restore{++depth, uncut.notice, uncut.notice.exchange(notice)};
  step();
}

void handle_ending_signals() {
  install_hold_handler();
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
