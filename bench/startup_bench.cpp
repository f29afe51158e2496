// How long `vantorix route png webp` and `vantorix targets pdf --json` take from start to
// exit, against starting a program that does nothing (the floor). The three are run in
// turn, round after round, so that load from other work on the machine falls on all of
// them alike; each figure is the median of its rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

extern char** environ;

namespace {

struct Command {
  const char* label;
  std::vector<std::string> argv;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"floor (a program that does nothing)", {STARTUP_FLOOR_PROGRAM}},
      {"vantorix route png webp", {VANTORIX_PROGRAM, "route", "png", "webp"}},
      {"vantorix targets pdf --json", {VANTORIX_PROGRAM, "targets", "pdf", "--json"}},
  };
  return all;
}

// Starts the command with its output thrown away and waits for it; the wall time in ms,
// or a negative number when it did not run or did not succeed.
double run_once(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const auto ended = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(ended - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<double> medians;  // per command, from the last run of the benchmark

void BM_StartToExit(benchmark::State& state) {
  std::vector<std::vector<double>> times(commands().size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < commands().size(); ++i) {
      const double ms = run_once(commands()[i]);
      if (ms < 0) {
        state.SkipWithError(fmt::format("`{}` failed", commands()[i].label).c_str());
        return;
      }
      times[i].push_back(ms);
    }
  }
  medians.clear();
  for (const auto& t : times) medians.push_back(median(t));
  state.counters["floor_ms"] = medians[0];
  state.counters["route_ms"] = medians[1];
  state.counters["targets_ms"] = medians[2];
}
BENCHMARK(BM_StartToExit)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (medians.size() != commands().size()) return 0;
  fmt::print("start to exit, median of {} rounds:\n", 300);
  for (std::size_t i = 0; i < commands().size(); ++i) {
    fmt::print("  {:<38} {:7.3f} ms", commands()[i].label, medians[i]);
    if (i > 0) {
      const double over = medians[i] - medians[0];
      fmt::print("  {:.2f}x the floor, +{:.3f} ms (goal: within 2 ms: {})", medians[i] / medians[0],
                 over, over <= 2.0 ? "met" : "missed");
    }
    fmt::print("\n");
  }
  return 0;
}
