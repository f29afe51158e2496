// The guard's own code, shared by the guard program and by a guard forked from the program
// itself. Nothing here allocates or takes a lock: it runs in a child of a program with many
// threads, where only async-signal-safe calls are allowed.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vantorix::platform::detail {

// The descriptors of a guard: 0, 1 and 2 are the child's streams, 3 the report pipe.
inline constexpr int GUARD_REPORT_FD = 3;

// What a guard needs to start its child.
struct GuardPlan {
  pid_t parent = -1;  // the program: a guard that finds it already gone ends at once
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // none: the program's current folder
  int stdio[3] = {-1, -1, -1};        // what the child gets as 0, 1 and 2; -1: none (closed)
  int report = -1;                    // write end of the pipe the guard reports the start on
  std::uint32_t grace_ms = 300;       // how long the child may take to end when asked to stop
};

// What a guard writes on its report pipe: once it has tried to start the child, that it
// started (with the child's id) or not (with the errno); and once the child has ended and
// what was left of its group too (or the whole tree has been stopped), how the child ended,
// just before the guard itself ends. So the program learns the child's end without waiting
// for the guard's.
struct GuardReport {
  enum Kind : std::int32_t { NotStarted = 0, Started = 1, Ended = 2 };
  std::int32_t kind = NotStarted;
  std::int32_t value = 0;  // the errno, the child's id, or the child's wait status
};

// Closes every descriptor from `first` on: with close_range, else those /proc lists, else every
// number below the hard limit of open descriptors.
void close_descriptors_from(int first);

// After vfork: the errno that the child wrote on the close-on-exec `error_pipe` before it gave
// up, or 0 once the pipe closed because the exec succeeded. The caller closes the pipe.
int read_start_error(int error_pipe);

// Ends this process by `signal` with its default action, from the calling thread (the signal
// is unblocked there), without a core dump.
[[noreturn]] void end_by_signal(int signal);

// Puts `plan`'s streams on 0, 1 and 2 and its report pipe on 3 (close-on-exec), and closes
// every other descriptor, so that a guard holds nothing of the program's (other children's
// pipes, lock files, sockets).
void arrange_guard_descriptors(const GuardPlan& plan);

// Makes a guard of this process, which has every signal blocked: a process group of its own,
// the default action for every signal, the child subreaper. 0, or the negative errno of the
// part that failed (for `run_guard` to report).
long prepare_guard();

// While a guard waits for its plan (or, forked, for the word to go), SIGTERM ends it, so an
// ending that stops a registered guard before its plan has come is not kept waiting for it;
// once the plan is in, SIGTERM is taken with the guard's other signals again.
void take_stop_signal_while_idle(bool idle);

// A forked guard's wait for its word to go, a byte on `go` (closed after): it ends with the
// program (`parent`), and ends at once when the program lets go of the pipe instead.
void wait_for_go(int go, pid_t parent);

// For tests, in a guard forked from the program: the stop finds the guard's children by
// scanning /proc as on a system without the kernel's list of a task's children.
extern bool find_children_by_scan;

// The guard's life, once it is prepared (`prepared`: what `prepare_guard` returned; a failure
// is reported as the child's start failing) and its descriptors are arranged: it holds a
// parent-death signal, starts the child in a process group of its own, reports, and then
// waits. Asked to stop (SIGTERM, which is also its parent-death
// signal), it stops the child's group and every descendant that has come to it, and ends by
// SIGKILL. When the child ends, it ends what is left of the child's group and every
// descendant that has come to it (a helper that left the group), and ends as the child did.
[[noreturn]] void run_guard(const GuardPlan& plan, long prepared);

}  // namespace vantorix::platform::detail
