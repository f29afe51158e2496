// What building the registry costs; the console program pays it at every start. The route
// table alone is the baseline, so the ratio shows what the chain derivation adds.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "engine-registry/engine_registry.h"

namespace {

using vantorix::engine_registry::build_registry;
using vantorix::engine_registry::build_route_table;

void BM_BuildRouteTable(benchmark::State& state) {
  for (auto _ : state) {
    auto routes = build_route_table();
    benchmark::DoNotOptimize(routes.data());
  }
}

void BM_BuildRegistry(benchmark::State& state) {
  for (auto _ : state) {
    auto registry = build_registry();
    benchmark::DoNotOptimize(registry.chains.data());
  }
}

BENCHMARK(BM_BuildRouteTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRegistry)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Takes the real time per iteration of each iteration run. When a function is reported more
      // than once, as with repetitions, the fastest is kept.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
        auto [it, fresh] = seconds_.emplace(run.run_name.function_name, seconds);
        if (!fresh) it->second = std::min(it->second, seconds);
      }
    }
    // The normal console output still happens after the times are recorded.
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    const double table = seconds_.count("BM_BuildRouteTable") ? seconds_.at("BM_BuildRouteTable") : 0;
    const double full = seconds_.count("BM_BuildRegistry") ? seconds_.at("BM_BuildRegistry") : 0;
    // The summary prints only when both benchmarks ran and reported a time.
    if (table > 0 && full > 0) {
      std::printf("\nbuild_registry: %.1f us per call, %.2fx the route table alone\n", full * 1e6,
                  full / table);
    }
  }

 private:
  // Keyed by the benchmark function name, independent of any arguments in the run name.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The custom reporter replaces the default console reporter, so it sees every run before the
  // summary is printed.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
