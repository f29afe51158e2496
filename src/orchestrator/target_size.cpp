/*
 * Converts at the highest quality whose output fits a byte limit. A Trial runs the engine into a
 * scratch file and records each quality's size. convert_to_target_size binary-searches qualities
 * 10 to 95 with it, removes the trial file, then runs the engine once more into the real output
 * with the chosen quality. It adds a caveat when even the lowest quality did not fit.
 */
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/base.h"
#include "orchestrator/conversion_steps.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kLowestQuality = 10;
constexpr std::uint8_t kHighestQuality = 95;

struct Trial {
  const engine_registry::Route& route;
  const fs::path& pack_dir;
  const fs::path& input;
  const fs::path& trial_file;
  const scheduler::CancelFlag& cancel;
  common::ConvertOptions options;
  std::map<std::uint8_t, std::uint64_t> sizes;

  std::expected<std::uint64_t, std::string> measure(std::uint8_t quality) {
    // Each quality is run at most once; a repeat is answered from sizes.
    if (auto known = sizes.find(quality); known != sizes.end()) return known->second;
    options.quality = quality;
    scheduler::EngineRun run{route,   pack_dir,  input, trial_file, common::CollisionPolicy::Overwrite,
                             options, cancel,    [](float) {}};
    if (auto done = scheduler::run_engine(run); !done) {
      return std::unexpected(convert_error_text(done.error()));
    }
    std::error_code ec;
    const std::uint64_t size = fs::file_size(trial_file, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("measuring trial output: {}", base::io_error_text(ec)));
    }
    sizes.emplace(quality, size);
    return size;
  }
};

}  // namespace

std::string size_text(std::uint64_t bytes) {
  // For example, 1536 bytes is 1.5 KB and prints as 2 KB, 2560 bytes also prints as 2 KB, and
  // 1048576 bytes prints as 1.0 MB.
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const double kb = static_cast<double>(bytes) / 1024.0;
  // fmt rounds half to even on the exact binary value, as the texts need.
  if (kb < 1024.0) return fmt::format("{:.0f} KB", kb);
  return fmt::format("{:.1f} MB", kb / 1024.0);
}

ConvertOutcome convert_to_target_size(const engine_registry::Route& route,
                                      const fs::path& pack_dir, const fs::path& input,
                                      const fs::path& output, common::CollisionPolicy policy,
                                      const common::ConvertOptions& options,
                                      std::uint64_t max_bytes, const scheduler::CancelFlag& cancel,
                                      const ProgressSink& progress) {
  progress(ProgressEvent{ProgressEvent::Progress{0.0f}});

  std::optional<std::string> extension;
  if (auto ext = file_extension(output)) extension = base::utf8_lossy(*ext);
  const fs::path trial_file = unique_scratch_path("targetsize", extension);

  common::ConvertOptions trial_options = options;
  // With the limit cleared, the trial runs are given only a quality.
  trial_options.target_max_bytes.reset();
  Trial trial{route, pack_dir, input, trial_file, cancel, trial_options, {}};

  unsigned lo = kLowestQuality, hi = kHighestQuality;
  std::optional<std::uint8_t> best;
  std::optional<std::string> failure;
  while (lo <= hi) {
    // From 10..95 the first trial is 52. If it fits, the search moves to 53..95 and tries 74;
    // otherwise it moves to 10..51 and tries 30. The last fitting quality is kept in best.
    const auto mid = static_cast<std::uint8_t>(lo + (hi - lo) / 2);
    auto size = trial.measure(mid);
    if (!size) {
      failure = std::move(size.error());
      break;
    }
    if (*size <= max_bytes) {
      best = mid;
      lo = mid + 1u;
    } else {
      // Nothing below 10 is tried, so best stays empty and 10 is used.
      if (mid == kLowestQuality) break;
      hi = mid - 1u;
    }
  }
  const bool fits = best.has_value();
  const std::uint8_t chosen = best.value_or(kLowestQuality);

  std::error_code ec;
  // The trial file is removed before returning, on a failed trial too.
  fs::remove(trial_file, ec);
  if (failure) return std::unexpected(std::move(*failure));

  common::ConvertOptions final_options = options;
  final_options.target_max_bytes.reset();
  final_options.quality = chosen;
  scheduler::EngineRun run{route,         pack_dir, input,  output, policy,
                           final_options, cancel,   forward_engine_progress(progress),
                           forward_engine_notes(progress)};  // the trials' notes are the same engine's
  auto committed = scheduler::run_engine(run);
  if (!committed) return std::unexpected(convert_error_text(committed.error()));
  if (!fits) {
    progress(ProgressEvent{ProgressEvent::Caveat{fmt::format(
        "Couldn't get under {} \u2014 saved the smallest version (quality {}).",
        size_text(max_bytes), chosen)}});
  }
  return *committed;
}

}  // namespace vantorix::orchestrator
