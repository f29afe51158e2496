/*
 * Computes the free space a run must leave and watches for it. The constructor reads each folder's
 * file system once. It keeps one entry per device, with the margin and the bytes available at
 * start. check rereads each entry, updates its latest reading, and reports the first that is below
 * its margin. used_since_start compares the first entry's start and latest readings. Its latest
 * reading equals its start until check has run, so it reports 0 before that.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "scheduler/scheduler.h"

namespace vantorix::scheduler {

namespace {

// The margin a test (or a user with a small disk) sets, when it is a whole number of bytes.
std::optional<std::uint64_t> margin_from_env() {
  // Only text that is entirely decimal digits and fits in 64 bits counts. For example "1G", " 5",
  // "-5" or an overflowing number is ignored, and the percentage rule applies instead. "0" is
  // accepted and makes check never report.
  const char* value = std::getenv("VANTORIX_FREE_SPACE_MARGIN");
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::uint64_t free_space_margin(std::uint64_t file_system_size) {
  if (auto set = margin_from_env()) return *set;
  // Dividing before multiplying keeps the product from overflowing. For a 10 GiB file system,
  // 10737418240 / 100 = 107374182, and times 5 that is 536870910 bytes, below the 1 GiB cap. Sizes
  // under 100 bytes give a margin of 0.
  return std::min(FREE_SPACE_MARGIN_CAP, file_system_size / 100 * FREE_SPACE_MARGIN_PERCENT);
}

// Each unit starts at the next power of 1024. 1023 gives "1023 bytes" and 1536 gives "1.5 KiB".
// Everything from 1 GiB up stays in GiB.
std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  if (bytes < kKiB) return fmt::format("{} bytes", bytes);
  const double value = static_cast<double>(bytes);
  if (bytes < kKiB * kKiB) return fmt::format("{:.1f} KiB", value / kKiB);
  if (bytes < kKiB * kKiB * kKiB) return fmt::format("{:.1f} MiB", value / (kKiB * kKiB));
  return fmt::format("{:.1f} GiB", value / (kKiB * kKiB * kKiB));
}

// Folders on one device keep only the first folder seen, so messages name that folder. A folder
// whose space cannot be read is skipped here. If it becomes readable later, it is still not
// watched.
SpaceWatch::SpaceWatch(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    auto space = platform::free_space(folder);
    if (!space) continue;
    const bool seen = std::any_of(watched_.begin(), watched_.end(),
                                  [&](const Watched& w) { return w.device == space->device; });
    if (seen) continue;
    watched_.push_back({folder, space->device, free_space_margin(space->total), space->available,
                        space->available});
  }
}

// Stops at the first short file system, so entries after it keep their previous reading. A folder
// that can no longer be read also keeps its previous reading.
std::optional<std::string> SpaceWatch::check() {
  for (Watched& watched : watched_) {
    auto space = platform::free_space(watched.folder);
    if (!space) continue;  // the folder may be gone with the run's own clean-up
    watched.now = space->available;
    // Having exactly the margin left still passes.
    if (space->available < watched.margin) {
      return fmt::format("stopped before the disk fills up: less than {} would be left free in {}",
                         byte_size_text(watched.margin), base::display_path(watched.folder));
    }
  }
  return std::nullopt;
}

// Uses the first entry, which is the first folder whose space could be read. When space was freed
// meanwhile, the result is 0 rather than a wrapped difference.
std::uint64_t SpaceWatch::used_since_start() const {
  if (watched_.empty()) return 0;
  const Watched& first = watched_.front();
  return first.at_start > first.now ? first.at_start - first.now : 0;
}

}  // namespace vantorix::scheduler
