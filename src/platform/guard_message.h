// The plan of a guard, sent to a guard program that was started ahead of need: its strings
// in one message over a socket, and its descriptors with it.
#pragma once

#include <cstdint>

#include "platform/guard_core.h"

namespace vantorix::platform::detail {

// Sent first, with the descriptors: the streams that are passed (in order), then the report
// pipe. The text follows: the working folder when there is one, the program, the arguments
// and the environment entries, each ended by a NUL.
struct GuardMessageHeader {
  std::uint32_t text_size = 0;
  std::int32_t parent = 0;
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint32_t grace_ms = 0;
  std::uint8_t has_working_dir = 0;
  std::uint8_t stdio_passed[3] = {0, 0, 0};
};

inline constexpr unsigned GUARD_MESSAGE_DESCRIPTORS = 4;

// Sends `plan`; false when the guard at the other end has gone.
bool send_guard_plan(int socket, const GuardPlan& plan);

}  // namespace vantorix::platform::detail
