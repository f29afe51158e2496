// What the engine runner adds to one engine run: the guard process, stage, start, readers,
// polling, commit. The baseline starts and waits for the same wrapper program directly with
// posix_spawn, writing the same output, in the same run. Prints the ratios and the overhead
// per run, of the runner and of the platform's start alone: once from the benchmarks, and
// once from runs of the three taken in turn, whose medians a busy machine sways far less.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "scheduler/scheduler.h"

extern char** environ;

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

// One run of each kind; false when the wrapper did not run.
bool direct_once() {
  static const std::string program = (ENGINE_ROOT / "bin/exit-now").string();
  static std::string output = (scratch_folder() / "direct.out").string();
  static std::string name = program;
  char* argv[] = {name.data(), output.data(), nullptr};
  pid_t pid = -1;
  int status = 0;
  const bool ran = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0 &&
                   ::waitpid(pid, &status, 0) == pid && status == 0;
  fs::remove(output);
  return ran;
}

// The platform's start and wait alone: the guard process between the program and the child.
bool start_process_once() {
  static const fs::path output = scratch_folder() / "platform.out";
  platform::Invocation invocation;
  invocation.program = ENGINE_ROOT / "bin/exit-now";
  invocation.args = {output.string()};
  auto process = platform::start_process(invocation);
  const bool ran = process && process->wait()->success();
  fs::remove(output);
  return ran;
}

bool run_engine_once() {
  static engine_registry::Route route = [] {
    engine_registry::Route r;
    r.program = "bin/exit-now";
    r.args = ARGS;
    return r;
  }();
  scheduler::EngineRun run;
  run.route = route;
  run.engine_root = ENGINE_ROOT;
  run.input = ENGINE_ROOT / "README.md";
  run.output = scratch_folder() / "engine.out";
  run.policy = common::CollisionPolicy::Overwrite;
  const bool ran = scheduler::run_engine(run).has_value();
  fs::remove(run.output);
  return ran;
}

void direct_start_and_wait(benchmark::State& state) {
  for (auto _ : state) {
    if (!direct_once()) state.SkipWithError("the wrapper did not run");
  }
}
BENCHMARK(direct_start_and_wait)->UseRealTime()->MinTime(2.0);

void start_process_and_wait(benchmark::State& state) {
  for (auto _ : state) {
    if (!start_process_once()) state.SkipWithError("the wrapper did not run");
  }
}
BENCHMARK(start_process_and_wait)->UseRealTime()->MinTime(2.0);

void run_engine_exit_now(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_engine_once()) state.SkipWithError("the engine did not run");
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

void print_comparison(std::string_view what, double time, double baseline, std::string_view unit) {
  fmt::print("{} / direct start and wait: {:.3f}x; overhead per {}: {:.3f} ms\n", what,
             time / baseline, unit, (time - baseline) / 1e6);
}

// The three kinds taken in turn, `rounds` times; the median time of each, in ns.
std::vector<double> paired_medians(int rounds) {
  const std::function<bool()> kinds[] = {direct_once, start_process_once, run_engine_once};
  std::vector<std::vector<double>> times(3);
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int kind = (round + k) % 3;  // each kind goes first as often as the others
      const auto start = std::chrono::steady_clock::now();
      if (!kinds[kind]()) return {};
      times[kind].push_back(std::chrono::duration<double, std::nano>(
                                std::chrono::steady_clock::now() - start)
                                .count());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) {
    std::nth_element(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t.size() / 2), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto direct = reporter.seconds.find("direct_start_and_wait/min_time:2.000/real_time");
  const auto platform = reporter.seconds.find("start_process_and_wait/min_time:2.000/real_time");
  const auto engine = reporter.seconds.find("run_engine_exit_now/min_time:2.000/real_time");
  if (direct != reporter.seconds.end()) {
    if (platform != reporter.seconds.end()) {
      print_comparison("start_process", platform->second, direct->second, "start");
    }
    if (engine != reporter.seconds.end()) {
      print_comparison("run_engine", engine->second, direct->second, "run");
    }
  }

  const std::vector<double> medians = paired_medians(300);
  if (medians.size() == 3) {
    fmt::print("taken in turn, 300 of each, medians: direct {:.3f} ms\n", medians[0] / 1e6);
    print_comparison("start_process", medians[1], medians[0], "start");
    print_comparison("run_engine", medians[2], medians[0], "run");
  }
  fs::remove_all(scratch_folder());
  return 0;
}
