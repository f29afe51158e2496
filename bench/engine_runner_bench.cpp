// What the engine runner adds to one engine run: stage, start, readers, polling, commit.
// The baseline starts and waits for the same wrapper program directly, writing the same
// output, in the same run. Prints the ratio and the overhead per run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "scheduler/scheduler.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorix;

const fs::path ENGINE_ROOT = fs::path(VANTORIX_SOURCE_DIR) / "tests" / "fake-engines";
constexpr std::string_view ARGS[] = {"{output}"};

fs::path scratch_folder() {
  static const fs::path folder = [] {
    char pattern[] = "/tmp/vantorix-bench-runner-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  return folder;
}

void direct_start_and_wait(benchmark::State& state) {
  const fs::path output = scratch_folder() / "direct.out";
  platform::Invocation invocation;
  invocation.program = ENGINE_ROOT / "bin/exit-now";
  invocation.args = {output.string()};
  for (auto _ : state) {
    auto process = platform::start_process(invocation);
    if (!process || !process->wait()->success()) state.SkipWithError("the wrapper did not run");
    fs::remove(output);
  }
}
BENCHMARK(direct_start_and_wait)->UseRealTime()->MinTime(2.0);

void run_engine_exit_now(benchmark::State& state) {
  engine_registry::Route route;
  route.program = "bin/exit-now";
  route.args = ARGS;
  scheduler::EngineRun run;
  run.route = route;
  run.engine_root = ENGINE_ROOT;
  run.input = ENGINE_ROOT / "README.md";
  run.output = scratch_folder() / "engine.out";
  run.policy = common::CollisionPolicy::Overwrite;
  for (auto _ : state) {
    auto result = scheduler::run_engine(run);
    if (!result) state.SkipWithError(common::display_convert_error(result.error()).c_str());
    fs::remove(run.output);
  }
}
BENCHMARK(run_engine_exit_now)->UseRealTime()->MinTime(2.0);

// Keeps each benchmark's time per iteration to compare them at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;  // in the reporter's time unit (ns)
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(scratch_folder());

  const auto direct = reporter.seconds.find("direct_start_and_wait/min_time:2.000/real_time");
  const auto engine = reporter.seconds.find("run_engine_exit_now/min_time:2.000/real_time");
  if (direct != reporter.seconds.end() && engine != reporter.seconds.end()) {
    fmt::print("run_engine / direct start and wait: {:.3f}x; overhead per run: {:.3f} ms\n",
               engine->second / direct->second, (engine->second - direct->second) / 1e6);
  }
  return 0;
}
