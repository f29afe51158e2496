// Batch scaling: a few hundred light conversions through a wrapper that takes a fixed time,
// at 1, 2, 4 and all light permits. "speedup" is the time at 1 permit (measured first, in
// the same run) over the time at N permits; the ideal is N.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "orchestrator/batch_steps.h"
#include "origin/test_origin.h"
#include "platform/platform.h"
#include "scheduler/scheduler.h"

namespace {
namespace fs = std::filesystem;
using namespace vantorix;

// With each conversion sleeping 0.05 s, one permit needs at least 240 × 0.05 = 12 s, while four
// permits could ideally finish in about 3 s.
constexpr int kInputs = 240;
// Kept as text because it is written straight into the wrapper script as the argument of `sleep`.
constexpr const char* kNap = "0.05";  // seconds each conversion takes

struct Setup {
  fs::path root;
  fs::path origin;
  std::vector<fs::path> inputs;
};

// The function-local static runs the lambda once, on the first call, so every permit count shares
// the same inputs and installed pack; any setup failure ends the whole process.
Setup& setup() {
  static Setup made = [] {
    Setup s;
    s.root = fs::temp_directory_path() /
             fmt::format("vantorix-batch-bench-{}", platform::current_process_id());
    // Clears any tree left under the same process id before building a new one.
    fs::remove_all(s.root);
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    };
    // A static destroyed at program exit removes the tree; the error_code overload keeps the
    // destructor from throwing.
    static Cleanup cleanup{s.root};
    fs::create_directories(s.root / "in");
    fs::create_directories(s.root / "tmp");
    s.origin = s.root / "origin";
    if (auto built = test_origin::build_test_origin(s.origin); !built) {
      fmt::print(stderr, "test origin: {}\n", built.error());
      std::exit(1);
    }
    ::setenv("VANTORIX_APP_DATA_DIR", (s.root / "data").c_str(), 1);
    ::setenv("TMPDIR", (s.root / "tmp").c_str(), 1);
    for (int i = 0; i < kInputs; ++i) {
      s.inputs.push_back(s.root / "in" / fmt::format("doc{}.txt", i));
      std::ofstream(s.inputs.back()) << "text " << i;
    }
    // Install the pack with one conversion, then give its txt -> md wrapper a fixed time.
    auto first = orchestrator::run_batch({s.inputs[0]}, "md", s.origin, s.root / "out",
                                         common::CollisionPolicy::Overwrite, {},
                                         scheduler::new_cancel_flag(),
                                         [](orchestrator::BatchEvent) {});
    // run_batch gives one result per input; only the single input's result decides whether the
    // pack got installed.
    if (!first[0]) {
      fmt::print(stderr, "first conversion: {}\n", first[0].error());
      std::exit(1);
    }
    const fs::path wrapper = s.root / "data" / "packs" / "documents" / "1.0.0" / "bin" /
                             "pandoc-convert";
    // The installed wrapper is removed so a new file is written in its place.
    fs::remove(wrapper);
    // The script leaves its last argument in `last`, sleeps, then creates that output empty, so
    // every conversion costs the fixed nap whatever its input.
    std::ofstream(wrapper) << "#!/bin/sh\nfor last; do :; done\nsleep " << kNap
                           << "\n: > \"$last\"\n";
    // Owner read, write and execute, so the script can be run.
    fs::permissions(wrapper, fs::perms::owner_all);
    return s;
  }();
  return made;
}

// Left at 0 when the 1-permit run does not run, so no speedup counter is reported then.
double baseline_seconds = 0;

void BM_BatchOfFixedTimeConversions(benchmark::State& state) {
  Setup& s = setup();
  const auto permits = static_cast<std::size_t>(state.range(0));
  orchestrator::BatchSettings settings;
  settings.light_permits = permits;
  double seconds = 0;
  // Iterations(1) makes this body run once, so `seconds` holds that single batch's wall time.
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto results = orchestrator::run_batch_with(
        s.inputs, "md", s.origin, s.root / "out", common::CollisionPolicy::Overwrite, {},
        scheduler::new_cancel_flag(), [](orchestrator::BatchEvent) {}, settings);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A single failed conversion marks the whole run as an error.
    for (const auto& result : results) {
      if (!result) state.SkipWithError(result.error().c_str());
    }
  }
  if (permits == 1) baseline_seconds = seconds;
  state.counters["permits"] = static_cast<double>(permits);
  // For example, 240 conversions in 12.5 s give 19.2 per second.
  state.counters["conversions_per_s"] = kInputs / seconds;
  // For example, a 12.4 s baseline against 3.2 s at four permits gives 3.9.
  if (baseline_seconds > 0) state.counters["speedup"] = baseline_seconds / seconds;
}

// Registers 1 first so the baseline exists before the others run; if the default concurrency is 1,
// 2 or 4, that count is registered twice.
void permit_counts(benchmark::internal::Benchmark* bench) {
  const std::size_t all = scheduler::default_concurrency().first;
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{4}, all}) {
    bench->Arg(static_cast<std::int64_t>(n));
  }
}

// Real time, because the work happens in child processes that mostly sleep, which this process's
// CPU time would not show.
BENCHMARK(BM_BatchOfFixedTimeConversions)
    ->Apply(permit_counts)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
