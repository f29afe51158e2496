// Batches: the packs every input needs are installed first, then each input converts on a
// worker thread of its own, the batch's permit pools bounding how many run at once.
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "formats/formats.h"
#include "orchestrator/batch_archive_internal.h"
#include "orchestrator/internal.h"

namespace vantorix::orchestrator {
namespace fs = std::filesystem;
using engine_registry::EngineRegistry;
using engine_registry::Route;

namespace {

// The routes that would convert `format` to `target`: the direct route, or the hops of the
// first chain that have a direct route.
std::vector<const Route*> hops_of(const EngineRegistry& registry, std::string_view format,
                                  std::string_view target) {
  if (const Route* route = first_route(registry, format, target)) return {route};
  std::vector<const Route*> hops;
  if (const auto* chain = first_chain(registry, format, target)) {
    if (const Route* hop = first_route(registry, chain->source, chain->via)) hops.push_back(hop);
    if (const Route* hop = first_route(registry, chain->via, chain->target)) hops.push_back(hop);
  }
  return hops;
}

bool is_enabled(const common::ConvertOptions& options, std::string_view pack) {
  for (const auto& enabled : options.enabled_optin) {
    if (enabled == pack) return true;
  }
  return false;
}

// One result cell per job; each worker writes only its own.
struct ResultSlot {
  std::mutex mutex;
  std::optional<ConvertOutcome> result;
};

struct BatchJob {
  const fs::path& input;
  std::string_view target;
  const fs::path& origin;
  const std::optional<fs::path>& out_dir;
  std::string output_extension;
  common::CollisionPolicy policy;
  const common::ConvertOptions& options;
  const scheduler::CancelFlag& cancel;
  const BatchSink& sink;
  std::uint64_t index;
};

ProgressSink forward_batch_progress(const BatchSink& sink, std::uint64_t index) {
  return [&sink, index](ProgressEvent event) {
    sink(BatchEvent{BatchEvent::Job{std::move(event), index}});
  };
}

ConvertOutcome run_batch_job(const BatchJob& job) {
  job.sink(BatchEvent{BatchEvent::Started{job.input, job.index}});
  ConvertRequest request;
  request.input = job.input;
  request.target = std::string(job.target);
  request.origin = job.origin;
  if (job.out_dir) request.output = batch_output_path(*job.out_dir, job.input, job.output_extension);
  request.policy = job.policy;
  request.options = job.options;
  request.cancel = job.cancel;
  request.progress = forward_batch_progress(job.sink, job.index);
  ConvertOutcome outcome = convert_file(request);
  if (outcome) {
    job.sink(BatchEvent{BatchEvent::Done{*outcome, job.index}});
  } else {
    job.sink(BatchEvent{BatchEvent::Failed{outcome.error(), job.index}});
  }
  return outcome;
}

void run_batch_worker(const BatchJob& job, bool heavy, scheduler::PermitPools& pools,
                      ResultSlot& slot, const scheduler::CancelFlag& cancel) {
  if (cancel.is_set()) return;
  scheduler::PermitPool& pool = heavy ? pools.heavy : pools.light;
  scheduler::acquire_permit(pool);
  if (cancel.is_set()) {
    scheduler::release_permit(pool);
    return;
  }
  try {
    ConvertOutcome outcome = run_batch_job(job);
    std::lock_guard lock(slot.mutex);
    slot.result = std::move(outcome);
  } catch (...) {
    scheduler::release_permit(pool);
    throw;
  }
  scheduler::release_permit(pool);
}

void preinstall_packs(const std::vector<fs::path>& inputs, std::string_view target,
                      const fs::path& origin, const common::ConvertOptions& options) {
  auto manifest = pack_manager::load_manifest(origin);
  if (!manifest) return;  // each conversion loads it again and reports its own failure
  for (const std::string& family : batch_pack_families(inputs, target, *manifest, options)) {
    // A failure here is left to the conversions that need the pack: they try again.
    (void)ensure_pack_installed(*manifest, family, origin,
                                [](std::uint64_t, std::optional<std::uint64_t>) {});
  }
}

}  // namespace

fs::path batch_output_path(const fs::path& out_dir, const fs::path& input,
                           std::string_view extension) {
  const fs::path name = input.has_filename() ? input.filename() : input;
  return out_dir / with_extension_replaced(name, extension);
}

std::vector<std::string> batch_pack_families(const std::vector<fs::path>& inputs,
                                             std::string_view target,
                                             const pack_manager::Manifest& manifest,
                                             const common::ConvertOptions& options) {
  const EngineRegistry& registry = *engine_registry::ENGINE_REGISTRY;
  std::set<std::string, std::less<>> handled;
  std::vector<std::string> to_install;
  for (const fs::path& input : inputs) {
    auto detected = formats::detect_file(input);
    if (!detected || !*detected) continue;
    for (const Route* hop : hops_of(registry, (*detected)->format, target)) {
      const auto family = batch_engine_pack(hop->engine);
      if (!family || handled.contains(*family)) continue;
      handled.emplace(*family);
      const pack_manager::PackEntry* entry = pack_manager::find_pack(manifest, *family);
      if (entry != nullptr && entry->opt_in && !is_enabled(options, *family)) continue;
      to_install.emplace_back(*family);
    }
  }
  return to_install;
}

std::vector<ConvertOutcome> run_batch_with(const std::vector<fs::path>& inputs,
                                           std::string_view target, const fs::path& origin,
                                           const std::optional<fs::path>& out_dir,
                                           common::CollisionPolicy policy,
                                           const common::ConvertOptions& options,
                                           const scheduler::CancelFlag& cancel,
                                           const BatchSink& sink, const BatchSettings& settings) {
  preinstall_packs(inputs, target, origin, options);

  const EngineRegistry& registry = *engine_registry::ENGINE_REGISTRY;
  std::vector<BatchJob> jobs;
  std::vector<bool> heavy;
  jobs.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    heavy.push_back(route_is_heavy(registry, inputs[i], target));
    jobs.push_back(BatchJob{inputs[i], target, origin, out_dir,
                            output_extension_for(registry, inputs[i], target), policy, options,
                            cancel, sink, i});
  }

  scheduler::PermitPools pools{scheduler::PermitPool(settings.light_permits),
                               scheduler::PermitPool(settings.heavy_permits)};
  std::vector<ResultSlot> slots(jobs.size());
  std::vector<std::exception_ptr> faults(jobs.size());
  std::vector<std::optional<std::string>> start_failures(jobs.size());
  std::vector<std::thread> workers;
  workers.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto body = [&, i] {
      try {
        run_batch_worker(jobs[i], heavy[i], pools, slots[i], cancel);
      } catch (...) {
        faults[i] = std::current_exception();
      }
    };
    try {
      workers.push_back(settings.start_worker(body));
    } catch (const std::system_error& error) {
      // This input fails alone; the inputs already started still end and report.
      start_failures[i] = fmt::format("could not start a worker thread for {}: {}",
                                      base::display_path(inputs[i]), error.what());
    }
  }
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  for (const auto& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }

  std::vector<ConvertOutcome> results;
  results.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (start_failures[i]) {
      results.emplace_back(std::unexpected(std::move(*start_failures[i])));
    } else if (slots[i].result) {
      results.push_back(std::move(*slots[i].result));
    } else {
      results.emplace_back(std::unexpected("canceled"));
    }
  }
  return results;
}

std::vector<ConvertOutcome> run_batch(const std::vector<fs::path>& inputs,
                                      std::string_view target, const fs::path& origin,
                                      const std::optional<fs::path>& out_dir,
                                      common::CollisionPolicy policy,
                                      const common::ConvertOptions& options,
                                      const scheduler::CancelFlag& cancel,
                                      const BatchSink& sink) {
  BatchSettings settings;
  std::tie(settings.light_permits, settings.heavy_permits) = scheduler::default_concurrency();
  return run_batch_with(inputs, target, origin, out_dir, policy, options, cancel, sink, settings);
}

}  // namespace vantorix::orchestrator
