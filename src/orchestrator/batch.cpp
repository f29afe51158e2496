// Batches: the packs every input needs are installed first, then the inputs convert on a
// few worker threads per permit pool, the batch's permits bounding how many run at once.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "orchestrator/batch_steps.h"
#include "orchestrator/conversion_steps.h"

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

struct BatchJob {
  const fs::path& input;
  const InputDetection& detected;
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

// A conversion that the system cannot give a thread or memory fails alone, with the reason;
// the rest of the batch goes on.
ConvertOutcome convert_job(const BatchJob& job) {
  try {
    ConvertRequest request;
    request.input = job.input;
    request.target = std::string(job.target);
    request.origin = job.origin;
    if (job.out_dir) {
      request.output = batch_output_path(*job.out_dir, job.input, job.output_extension);
    }
    request.policy = job.policy;
    request.options = job.options;
    request.cancel = job.cancel;
    request.progress = forward_batch_progress(job.sink, job.index);
    return convert_detected(request, job.detected);
  } catch (const std::system_error& error) {
    return std::unexpected(fmt::format("the system refused a resource: {}", error.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
}

ConvertOutcome run_batch_job(const BatchJob& job) {
  job.sink(BatchEvent{BatchEvent::Started{job.input, job.index}});
  ConvertOutcome outcome = convert_job(job);
  if (outcome) {
    job.sink(BatchEvent{BatchEvent::Done{*outcome, job.index}});
  } else {
    job.sink(BatchEvent{BatchEvent::Failed{outcome.error(), job.index}});
  }
  return outcome;
}

// Runs one job under a permit of `pool`. Its result is stored before the permit goes back;
// a job dropped for the cancel flag leaves `result` empty.
void run_batch_worker(const BatchJob& job, scheduler::PermitPool& pool,
                      std::optional<ConvertOutcome>& result, const scheduler::CancelFlag& cancel) {
  if (cancel.is_set()) return;
  scheduler::PermitGuard permit(pool);
  if (cancel.is_set()) return;
  result = run_batch_job(job);
}

// The inputs of one permit pool, in input order, served by as many workers as the pool has
// permits: a light input never waits behind a heavy one, and a batch holds a few threads
// whatever its size.
struct PoolQueue {
  explicit PoolQueue(scheduler::PermitPool& pool) : pool(pool) {}
  scheduler::PermitPool& pool;
  std::vector<std::size_t> jobs;
  std::atomic<std::size_t> next = 0;
  std::size_t workers = 0;
};

struct BatchRun {
  explicit BatchRun(const scheduler::CancelFlag& cancel) : cancel(cancel) {}
  std::vector<BatchJob> jobs;
  // Each written only by the worker that ran its job, and read after every worker has
  // been joined.
  std::vector<std::optional<ConvertOutcome>> results;
  const scheduler::CancelFlag& cancel;
  std::mutex faults_mutex;
  std::vector<std::pair<std::size_t, std::exception_ptr>> faults;
};

// Joins every worker before the batch's state goes away, on every path.
struct JoinAll {
  std::vector<std::thread>& threads;
  ~JoinAll() {
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

// One worker's loop: takes the queue's next input until none is left or the batch is
// canceled (inputs not taken stay without a result: "canceled").
void serve_queue(PoolQueue& queue, BatchRun& run) {
  while (!run.cancel.is_set()) {
    const std::size_t taken = queue.next.fetch_add(1, std::memory_order_relaxed);
    if (taken >= queue.jobs.size()) return;
    const std::size_t i = queue.jobs[taken];
    try {
      run_batch_worker(run.jobs[i], queue.pool, run.results[i], run.cancel);
    } catch (...) {
      // A program fault, not a failed conversion: the batch fails once every job has ended.
      std::lock_guard lock(run.faults_mutex);
      run.faults.emplace_back(i, std::current_exception());
    }
  }
}

void preinstall_packs(const std::vector<InputDetection>& detected, std::string_view target,
                      const fs::path& origin, const common::ConvertOptions& options) {
  auto manifest = pack_manager::load_manifest(origin);
  if (!manifest) return;  // each conversion loads it again and reports its own failure
  for (const std::string& family : batch_pack_families(detected, target, *manifest, options)) {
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

std::vector<std::string> batch_pack_families(const std::vector<InputDetection>& detected,
                                             std::string_view target,
                                             const pack_manager::Manifest& manifest,
                                             const common::ConvertOptions& options) {
  const EngineRegistry& registry = *engine_registry::ENGINE_REGISTRY;
  std::set<std::string, std::less<>> handled;
  std::vector<std::string> to_install;
  for (const InputDetection& input : detected) {
    if (!input) continue;
    for (const Route* hop : hops_of(registry, input->format, target)) {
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
  // Each input is read once: its pool, its output's name, its packs and its route all follow
  // from that one detection.
  std::vector<InputDetection> detected;
  detected.reserve(inputs.size());
  for (const fs::path& input : inputs) detected.push_back(detect_input(input));
  preinstall_packs(detected, target, origin, options);

  scheduler::PermitPools pools{scheduler::PermitPool(settings.light_permits),
                               scheduler::PermitPool(settings.heavy_permits)};
  PoolQueue light(pools.light);
  PoolQueue heavy(pools.heavy);
  const EngineRegistry& registry = *engine_registry::ENGINE_REGISTRY;
  BatchRun run(cancel);
  run.jobs.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string_view format = detected[i] ? detected[i]->format : std::string_view{};
    (detected[i] && format_route_is_heavy(registry, format, target) ? heavy : light)
        .jobs.push_back(i);
    run.jobs.push_back(BatchJob{inputs[i], detected[i], target, origin, out_dir,
                                detected[i] ? format_output_extension(registry, format, target)
                                            : std::string(target),
                                policy, options, cancel, sink, i});
  }
  run.results.resize(inputs.size());

  {
    std::vector<std::thread> workers;
    workers.reserve(std::min(settings.light_permits, light.jobs.size()) +
                    std::min(settings.heavy_permits, heavy.jobs.size()));
    const JoinAll join_workers{workers};
    const auto start_workers = [&](PoolQueue& queue, std::size_t permits) {
      while (queue.workers < std::min(permits, queue.jobs.size())) {
        try {
          workers.push_back(settings.start_worker([&queue, &run] { serve_queue(queue, run); }));
        } catch (const std::system_error&) {
          return;  // the system has no further thread now: fewer workers serve this pool
        } catch (const std::bad_alloc&) {
          return;
        }
        ++queue.workers;
      }
    };
    start_workers(light, settings.light_permits);
    start_workers(heavy, settings.heavy_permits);
    // A pool that got no worker at all is served here, so that every input still runs.
    for (PoolQueue* queue : {&light, &heavy}) {
      if (queue->workers == 0) serve_queue(*queue, run);
    }
  }

  if (!run.faults.empty()) {
    std::rethrow_exception(std::min_element(run.faults.begin(), run.faults.end(),
                                            [](const auto& a, const auto& b) {
                                              return a.first < b.first;
                                            })
                               ->second);
  }
  std::vector<ConvertOutcome> results;
  results.reserve(run.results.size());
  for (auto& result : run.results) {
    if (result) {
      results.push_back(std::move(*result));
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
