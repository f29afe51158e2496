// How long `vantorix route png webp` and `vantorix targets pdf --json` take from start to
// exit, against starting a program that does nothing (the floor). The three are run in
// turn, round after round, so that load from other work on the machine falls on all of
// them alike; each figure is the median of its rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

struct Times {
  double wall_ms = -1;  // negative when the command did not run or did not succeed
  double cpu_ms = 0;    // user and system time of the child: hardly moved by other load
};

// Starts the command with its output thrown away and waits for it.
Times run_once(const Command& command) {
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
  if (spawned != 0) return {};
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto ended = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {std::chrono::duration<double, std::milli>(ended - started).count(),
          ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr int kRounds = 300;
std::vector<Times> medians;  // per command, from the last run of the benchmark

void BM_StartToExit(benchmark::State& state) {
  std::vector<std::vector<double>> wall(commands().size()), cpu(commands().size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < commands().size(); ++i) {
      const Times t = run_once(commands()[i]);
      if (t.wall_ms < 0) {
        state.SkipWithError(fmt::format("`{}` failed", commands()[i].label).c_str());
        return;
      }
      wall[i].push_back(t.wall_ms);
      cpu[i].push_back(t.cpu_ms);
    }
  }
  medians.clear();
  for (std::size_t i = 0; i < commands().size(); ++i) {
    medians.push_back({median(wall[i]), median(cpu[i])});
  }
  state.counters["floor_ms"] = medians[0].wall_ms;
  state.counters["route_ms"] = medians[1].wall_ms;
  state.counters["targets_ms"] = medians[2].wall_ms;
}
BENCHMARK(BM_StartToExit)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (medians.size() != commands().size()) return 0;
  fmt::print("start to exit, median of {} rounds (wall time; the child's CPU time after /):\n",
             kRounds);
  const Times& floor = medians[0];
  for (std::size_t i = 0; i < commands().size(); ++i) {
    const Times& t = medians[i];
    fmt::print("  {:<38} {:6.3f} ms / {:6.3f} ms cpu", commands()[i].label, t.wall_ms, t.cpu_ms);
    if (i > 0) {
      const double over = t.wall_ms - floor.wall_ms;
      fmt::print("  {:.2f}x the floor, +{:.3f} ms (+{:.3f} ms cpu); goal within 2 ms: {}",
                 t.wall_ms / floor.wall_ms, over, t.cpu_ms - floor.cpu_ms,
                 over <= 2.0 ? "met" : "missed");
    }
    fmt::print("\n");
  }
  return 0;
}
