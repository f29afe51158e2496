// Inside the platform layer: starting the guard process that stands between this program and
// each of its children, and the registry of live children that an ending by a signal stops.
#pragma once

#include <sys/types.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "base/base.h"
#include "platform/guard_core.h"
#include "platform/platform.h"

namespace vantorix::platform::detail {

// A guard that has its plan, registered among the children an ending stops.
struct StartedGuard {
  pid_t pid = -1;
  Fd pidfd;  // may be invalid where the system has no process descriptors
  std::uint64_t registration = 0;
};

// Starts a guard that carries out `plan` (the guard program, or a fork of this program where
// the system will not run that). The guard is registered before it is given its plan, so an
// ending that begins at any moment of a start stops it and waits for it.
base::IoResult<StartedGuard> start_guard(const GuardPlan& plan);

// Has the next guard started ahead of need; called once a start is complete.
void prepare_next_guard();

// Waits for the child `pid` to end and reaps it, again after an interrupted wait; its status
// is not wanted.
void reap_quietly(pid_t pid);

// Reaps a guard that has reported its child's end and is about to end itself.
void reap_guard_later(pid_t guard);

// The thread that starts every guard (0 before the first start). It blocks every signal for
// good, so an ending never holds it; it never starts a thread, and it starts no child that
// is not registered first.
pid_t launcher_thread();

// For tests: guards are forks of this program from now on (or again the guard program).
void set_guard_by_fork(bool on);

// For tests: called in `start_process` once the guard has its plan and before the start is
// known to have succeeded; null (the default) calls nothing.
void set_start_hook(void (*hook)());
void run_start_hook();

// A process descriptor of `pid` (close-on-exec), or -1.
int open_pidfd(pid_t pid);

// Children an ending by a signal stops: `pidfd` (may be -1) is duplicated, so that the stop
// never reaches another process that has come to reuse the guard's id.
std::uint64_t register_child(pid_t guard, int pidfd);
void unregister_child(std::uint64_t registration);

// Calls `visit(name)` for each entry of the open folder `fd` from where its reading stands,
// through a buffer on the stack, so that nothing is allocated; a `visit` that returns false
// ends the reading. False when reading failed.
template <typename Visit>
bool for_each_entry(int fd, Visit&& visit) {
  alignas(8) char entries[2048];
  ssize_t got;
  while ((got = ::getdents64(fd, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if constexpr (std::is_same_v<decltype(visit(entry->d_name)), bool>) {
        if (!visit(entry->d_name)) return true;
      } else {
        visit(entry->d_name);
      }
    }
  }
  return got == 0;
}

// Removes `path` (a file, a link, or a folder with everything in it) as `remove_tree` does,
// giving up on what is left once `deadline` has passed; allocates nothing. Whether it went.
bool remove_tree_until(const char* path, std::chrono::steady_clock::time_point deadline);

}  // namespace vantorix::platform::detail
