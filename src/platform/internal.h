// Inside the platform layer: starting the guard process that stands between this program and
// each of its children, and the registry of live children that an ending by a signal stops.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/base.h"
#include "platform/guard_core.h"

namespace vantorix::platform::detail {

// Starts a guard that carries out `plan` (the guard program, or a fork of this program where
// the system will not run that). The guard's id, or the error of starting it.
base::IoResult<pid_t> start_guard(const GuardPlan& plan);

// Has the next guard started ahead of need; called once a start is complete.
void prepare_next_guard();

// Waits for the child `pid` to end and reaps it, again after an interrupted wait; its status
// is not wanted.
void reap_quietly(pid_t pid);

// Reaps a guard that has reported its child's end and is about to end itself.
void reap_guard_later(pid_t guard);

// For tests: guards are forks of this program from now on (or again the guard program).
void set_guard_by_fork(bool on);

// Children an ending by a signal stops: `pidfd` (may be -1) is duplicated, so that the stop
// never reaches another process that has come to reuse the guard's id.
std::uint64_t register_child(pid_t guard, int pidfd);
void unregister_child(std::uint64_t registration);

}  // namespace vantorix::platform::detail
