// The scratch folder's creation, apart from the process-wide cache so that the naming and
// retry rules can be exercised with a chosen clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/base.h"

namespace vantorix::paths {

inline constexpr int SCRATCH_ATTEMPTS = 8;

// The sub-second part of the system clock in nanoseconds, a multiple of 100 (the clock's
// resolution on the system this format comes from); 0 before 1970.
std::uint32_t clock_sub_second_nanos();

// Creates one folder "vantorix-{pid}-{nanos}-{attempt}" in `base`, private to this user,
// trying attempts 0 to 7 with a fresh `nanos()` reading each; only a name that already
// exists moves on to the next attempt.
base::IoResult<std::filesystem::path> create_scratch_dir(
    const std::filesystem::path& base, std::uint32_t pid,
    const std::function<std::uint32_t()>& nanos);

}  // namespace vantorix::paths
