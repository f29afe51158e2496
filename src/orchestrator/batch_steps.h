// Inside the orchestrator: the batch's steps, and the batch run with its worker settings
// given. Not part of the module's interface.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/common.h"
#include "orchestrator/conversion_steps.h"
#include "orchestrator/orchestrator.h"
#include "pack-manager/pack_manager.h"
#include "scheduler/scheduler.h"

namespace vantorix::orchestrator {

// The pack families a batch installs before its workers start, in the order it tries
// them, each once. Opt-in packs the options do not enable, and inputs that could not be
// recognised, add nothing.
std::vector<std::string> batch_pack_families(const std::vector<InputDetection>& detected,
                                             std::string_view target,
                                             const pack_manager::Manifest& manifest,
                                             const common::ConvertOptions& options);

// Where a batch job's output goes in `out_dir`: the input's file name with its last
// extension replaced by `extension` (added when it has none).
std::filesystem::path batch_output_path(const std::filesystem::path& out_dir,
                                        const std::filesystem::path& input,
                                        std::string_view extension);

// How a batch runs its workers; `run_batch` uses the machine's default pool sizes and
// std::thread.
struct BatchSettings {
  std::size_t light_permits = 1;
  std::size_t heavy_permits = 1;
  // Starts one worker; may throw std::system_error when the system refuses a thread (the
  // pool then has fewer workers, or none, and the calling thread serves it).
  std::function<std::thread(std::function<void()>)> start_worker =
      [](std::function<void()> body) { return std::thread(std::move(body)); };
};

std::vector<ConvertOutcome> run_batch_with(const std::vector<std::filesystem::path>& inputs,
                                           std::string_view target,
                                           const std::filesystem::path& origin,
                                           const std::optional<std::filesystem::path>& out_dir,
                                           common::CollisionPolicy policy,
                                           const common::ConvertOptions& options,
                                           const scheduler::CancelFlag& cancel,
                                           const BatchSink& sink, const BatchSettings& settings);

}  // namespace vantorix::orchestrator
