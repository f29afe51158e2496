#include "paths/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "paths/paths.h"
#include "platform/platform.h"

namespace vantorix::paths {
namespace {

std::mutex scratch_lock;
std::optional<std::filesystem::path> scratch_cache;  // guarded by scratch_lock
// Left in place when the program ends normally, but removed, with the intermediate files of
// the work that was cut short, when a signal ends it: no one would ever come back for them.
// Never destroyed: the folder stays on the list until the program has ended.
platform::RemovedOnSignal& scratch_removal = *new platform::RemovedOnSignal;  // guarded by scratch_lock

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::uint32_t clock_sub_second_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return 0;
  return static_cast<std::uint32_t>(ns % 1'000'000'000 / 100 * 100);
}

base::IoResult<std::filesystem::path> create_scratch_dir(
    const std::filesystem::path& base, std::uint32_t pid,
    const std::function<std::uint32_t()>& nanos) {
  for (int attempt = 0; attempt < SCRATCH_ATTEMPTS; ++attempt) {
    auto candidate = base / fmt::format("vantorix-{}-{}-{}", pid, nanos(), attempt);
    // The temp folder is shared with other users: only this user may look inside, which
    // also covers every intermediate file later made in it.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(base::IoError::from_errno());
  }
  return std::unexpected(base::IoError::custom(
      base::IoErrorKind::AlreadyExists,
      "could not create a private scratch directory in the temp dir"));
}

base::IoResult<std::filesystem::path> scratch_dir() {
  std::lock_guard guard(scratch_lock);
  if (scratch_cache && is_folder(*scratch_cache)) return *scratch_cache;
  base::IoResult<std::filesystem::path> made;
  // An ending that comes meanwhile must find the new folder registered, or never see it made.
  platform::make_and_register_as_one([&] {
    made = create_scratch_dir(temp_dir(), static_cast<std::uint32_t>(::getpid()),
                              clock_sub_second_nanos);
    if (made) scratch_removal = platform::RemovedOnSignal(*made, true);
  });
  if (made) scratch_cache = *made;
  return made;
}

std::filesystem::path scratch_path(std::string_view name) {
  if (auto dir = scratch_dir()) return *dir / name;
  return temp_dir() / name;
}

}  // namespace vantorix::paths
