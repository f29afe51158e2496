// Extraction through the development origin's archives pack, two comparisons measured in the
// same run:
// - `vantorix extract` of a tar.gz of 10,000 files in 100 folders into a fresh folder, against
//   `bsdtar -x` of the same archive (goal under 1.5x);
// - how long a stopped extraction takes to end: an update of 100,000 files in 5,000 folders
//   that the target already holds, SIGTERM as the first entry moves in, from the signal to
//   the program's end, against the time that same move takes unsignalled (from the first
//   entry moved in to the program's end); and the same archive into a fresh folder stopped
//   while it is unpacked and checked, at several moments from its first entry on, from the
//   signal to the end.
// Figures are medians of the rounds. Run it beside busy loops to see them under load. With an
// origin from before a change (scripts/bench --origin-before), the extraction through each
// origin runs in the same rounds, and the stops are not timed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend_support.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace support = vantorix::test_support;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr double kGoal = 1.5;

struct Setup {
  fs::path root;
  std::vector<bench_real::Origin> origins;
  // The one whose stops are timed: this tree's.
  const bench_real::Origin& origin() const { return origins.back(); }
};
std::optional<Setup> setup;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::expected<Setup, std::string> prepare() {
  for (const char* tool : {"bsdtar", "bwrap"}) {
    if (bench_real::run({"sh", "-c", fmt::format("command -v {}", tool)}).ok == false) {
      return std::unexpected(fmt::format("{} is not installed", tool));
    }
  }
  Setup s;
  s.root = bench_real::fresh_root("extract");
  auto origins = bench_real::development_origins(s.root);
  if (!origins) return std::unexpected(origins.error());
  s.origins = std::move(*origins);
  // The first extraction installs the archives pack; the figures are of later ones.
  support::write_file(s.root / "first" / "a.txt", "a\n");
  const bench_real::Run made = bench_real::run({"bsdtar", "-czf", (s.root / "first.tgz").string(), "-C",
                                                (s.root / "first").string(), "a.txt"});
  if (!made.ok) return std::unexpected("the first archive was not made: " + made.log);
  for (const bench_real::Origin& origin : s.origins) {
    const bench_real::Run first = bench_real::run({VANTORIX_PROGRAM, "extract", (s.root / "first.tgz").string(),
                                                   "--out-dir", (s.root / ("first-out" + origin.tag('-'))).string(),
                                                   "--origin", origin.dir.string()},
                                                  {}, origin.env());
    if (!first.ok) return std::unexpected("the first extraction failed: " + first.log);
  }
  return s;
}

// The archive `name` made by bsdtar from the entry tree written by `write_entry_tree`.
fs::path make_archive(const std::string& name, int top, int sub, int files) {
  const fs::path source = setup->root / (name + ".src");
  if (!fs::exists(source)) support::write_entry_tree(source, top, sub, files, std::string(1500, 'x') + "\n");
  const fs::path archive = setup->root / name;
  if (!fs::exists(archive)) {
    bench_real::run({"sh", "-c", fmt::format("cd '{}' && bsdtar -czf '{}' d*", source.string(), archive.string())});
  }
  return archive;
}

struct ExtractFigures {
  std::vector<double> vantorix_ms;  // of each origin
  double bsdtar_ms = 0;
};
std::optional<ExtractFigures> extract_figures;

void BM_ExtractTarGzAgainstBsdtar(benchmark::State& state) {
  const fs::path archive = make_archive("ten-thousand.tgz", 100, 1, 100);
  std::vector<std::vector<double>> vantorix(setup->origins.size());
  std::vector<double> bsdtar;
  int round = 0;
  for (auto _ : state) {
    for (std::size_t i : bench_real::turn_order(setup->origins.size(), static_cast<std::size_t>(round))) {
      const bench_real::Origin& origin = setup->origins[i];
      const fs::path by_vantorix = setup->root / fmt::format("by-vantorix-{}-{}", origin.name, round);
      const bench_real::Run ours = bench_real::run({VANTORIX_PROGRAM, "extract", archive.string(), "--out-dir",
                                                    by_vantorix.string(), "--origin", origin.dir.string()},
                                                   {}, origin.env());
      if (!ours.ok) {
        state.SkipWithError(("an extraction failed: " + ours.log).c_str());
        return;
      }
      vantorix[i].push_back(ours.wall_ms);
      fs::remove_all(by_vantorix);
    }
    const fs::path by_bsdtar = setup->root / fmt::format("by-bsdtar-{}", round++);
    fs::create_directories(by_bsdtar);
    const bench_real::Run alone = bench_real::run({"bsdtar", "-xf", archive.string(), "-C", by_bsdtar.string()});
    if (!alone.ok) {
      state.SkipWithError(("an extraction failed: " + alone.log).c_str());
      return;
    }
    bsdtar.push_back(alone.wall_ms);
    fs::remove_all(by_bsdtar);
  }
  ExtractFigures figures{{}, bench_real::median(bsdtar)};
  for (std::size_t i = 0; i < vantorix.size(); ++i) {
    figures.vantorix_ms.push_back(bench_real::median(vantorix[i]));
    state.counters["vantorix_ms" + setup->origins[i].tag('_')] = figures.vantorix_ms.back();
  }
  state.counters["bsdtar_ms"] = figures.bsdtar_ms;
  extract_figures = std::move(figures);
}

// One extraction of `archive` into `target`, signalled with SIGTERM at `moment` (or not at
// all): the times from the moment to the end, and from the first entry moved in to the end.
// Unpacking: `unpacked_for` after the first entry was unpacked; `before_move` says whether
// the target then held nothing of the archive yet.
struct StopRun {
  double after_signal_ms = -1, after_first_move_ms = -1;
  bool ended_by_signal = false;
  bool before_move = false;
};
enum class Moment { None, Unpacking, FirstMove };

StopRun run_extraction(const fs::path& archive, const fs::path& target, const std::vector<fs::path>& folders,
                       Moment moment, std::chrono::milliseconds unpacked_for = {}) {
  StopRun result;
  support::MoveInWatch watch(folders);
  vantorix::platform::Invocation command;
  command.program = VANTORIX_PROGRAM;
  command.args = {"extract", archive.string(), "--out-dir", target.string(), "--origin",
                  setup->origin().dir.string()};
  command.set_env("VANTORIX_APP_DATA_DIR", setup->origin().data.string());
  command.stdin_mode = vantorix::platform::StdinMode::Null;
  command.null_stdout = true;
  auto run = vantorix::platform::start_process(command);
  if (!run) return result;
  const auto unpacking = [&] {
    std::error_code ec;
    for (const auto& work : fs::directory_iterator(target, ec)) {
      for (const auto& wrapper : fs::directory_iterator(work.path(), ec)) {
        if (!fs::is_empty(wrapper.path() / "work" / "tree", ec) && !ec) return true;
      }
    }
    return false;
  };
  // Whether the fresh target holds anything but the program's work folder.
  const auto moving = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(target, ec)) {
      if (!entry.path().filename().string().starts_with(".vantorix-extract.")) return true;
    }
    return false;
  };
  std::optional<Clock::time_point> signalled, first_move, first_unpacked;
  while (!run->try_wait().value_or(std::nullopt)) {
    if (moment == Moment::Unpacking && !first_unpacked && unpacking()) first_unpacked = Clock::now();
    if (moment == Moment::Unpacking && !signalled && first_unpacked && Clock::now() - *first_unpacked >= unpacked_for) {
      result.before_move = !moving();
      signalled = Clock::now();
      ::kill(run->id(), SIGTERM);
    }
    if (!first_move && !folders.empty() && watch.moved_in(std::chrono::milliseconds(moment == Moment::Unpacking ? 0 : 5))) {
      first_move = Clock::now();
      if (moment == Moment::FirstMove) {
        signalled = first_move;
        ::kill(run->id(), SIGTERM);
      }
    }
    if (moment == Moment::Unpacking) ::usleep(1000);
  }
  const auto status = run->wait();
  result.ended_by_signal = status && status->signal == SIGTERM;
  if (signalled) result.after_signal_ms = ms_since(*signalled);
  if (first_move) result.after_first_move_ms = ms_since(*first_move);
  return result;
}

// The moments, after the first entry was unpacked, at which an extraction into a fresh
// folder is stopped.
constexpr int kUnpackingMoments[] = {0, 500, 1000, 2000, 4000};
constexpr std::size_t kMoments = std::size(kUnpackingMoments);

struct StopFigures {
  double move_ms = 0, stop_during_move_ms = 0;
  double stop_unpacking_ms[kMoments] = {}, stop_unpacking_max_ms[kMoments] = {};
  int before_move[kMoments] = {};
  int whole = 0, rounds = 0;
};
std::optional<StopFigures> stop_figures;

void BM_StopOfA100000EntryUpdate(benchmark::State& state) {
  constexpr int kTop = 250, kSub = 20, kFiles = 20;
  const fs::path archive = make_archive("hundred-thousand.tgz", kTop, kSub, kFiles);
  std::vector<double> move, stop_moving, stop_unpacking[kMoments];
  StopFigures figures;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = setup->root / fmt::format("update-{}", round++);
    const auto folders = support::write_entry_tree(target, kTop, kSub, kFiles, "old\n");
    state.ResumeTiming();
    const StopRun whole = run_extraction(archive, target, folders, Moment::None);
    state.PauseTiming();
    support::write_entry_tree(target, kTop, kSub, kFiles, "old\n");
    state.ResumeTiming();
    const StopRun moving = run_extraction(archive, target, folders, Moment::FirstMove);
    if (whole.after_first_move_ms < 0 || moving.after_signal_ms < 0) {
      state.SkipWithError("an extraction ended before its moment came");
      return;
    }
    for (std::size_t m = 0; m < kMoments; ++m) {
      const fs::path fresh = setup->root / fmt::format("fresh-{}-{}", round, m);
      fs::create_directories(fresh);
      const StopRun unpacking = run_extraction(archive, fresh, {}, Moment::Unpacking,
                                               std::chrono::milliseconds(kUnpackingMoments[m]));
      state.PauseTiming();
      vantorix::platform::remove_tree(fresh);
      state.ResumeTiming();
      if (unpacking.after_signal_ms < 0) {
        state.SkipWithError("an extraction ended before its moment came");
        return;
      }
      stop_unpacking[m].push_back(unpacking.after_signal_ms);
      figures.stop_unpacking_max_ms[m] = std::max(figures.stop_unpacking_max_ms[m], unpacking.after_signal_ms);
      figures.before_move[m] += unpacking.before_move;
    }
    move.push_back(whole.after_first_move_ms);
    stop_moving.push_back(moving.after_signal_ms);
    const auto count = support::count_files_reading(target, std::string(1500, 'x') + "\n");
    figures.whole += count.reading == static_cast<std::size_t>(kTop * kSub * kFiles) && moving.ended_by_signal;
    ++figures.rounds;
    state.PauseTiming();
    vantorix::platform::remove_tree(target);
    state.ResumeTiming();
  }
  figures.move_ms = bench_real::median(move);
  figures.stop_during_move_ms = bench_real::median(stop_moving);
  for (std::size_t m = 0; m < kMoments; ++m) figures.stop_unpacking_ms[m] = bench_real::median(stop_unpacking[m]);
  stop_figures = figures;
  state.counters["move_ms"] = figures.move_ms;
  state.counters["stop_during_move_ms"] = figures.stop_during_move_ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto prepared = prepare();
  if (!prepared) {
    fmt::print("extraction: skipped: {}\n", prepared.error());
    return 0;
  }
  setup = std::move(*prepared);
  benchmark::RegisterBenchmark("BM_ExtractTarGzAgainstBsdtar", BM_ExtractTarGzAgainstBsdtar)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // A comparison of two origins is of their extractions alone: the stops take many minutes.
  if (setup->origins.size() == 1) {
    benchmark::RegisterBenchmark("BM_StopOfA100000EntryUpdate", BM_StopOfA100000EntryUpdate)
        ->Iterations(kRounds)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (extract_figures) {
    const ExtractFigures& f = *extract_figures;
    fmt::print("a tar.gz of 10,000 files in 100 folders, median of 5:\n");
    fmt::print("  {:<28}{:8.1f} ms\n", "bsdtar -x", f.bsdtar_ms);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < f.vantorix_ms.size(); ++i) {
      const double ratio = f.vantorix_ms[i] / f.bsdtar_ms;
      fmt::print("  {:<28}{:8.1f} ms: {:.2f}x; goal under {}x: {}\n", "vantorix extract" + setup->origins[i].label(),
                 f.vantorix_ms[i], ratio, kGoal, ratio < kGoal ? "met" : "missed");
      ratios.push_back(ratio);
    }
    bench_real::print_against_tools("a tar.gz of 10,000 files, vantorix extract against bsdtar -x", setup->origins,
                                    ratios, kGoal);
  }
  if (stop_figures) {
    const StopFigures& f = *stop_figures;
    fmt::print("an update of 100,000 files in 5,000 folders the target holds, median of {}:\n", f.rounds);
    fmt::print("  the move unsignalled (first entry in to the end)  {:8.1f} ms\n", f.move_ms);
    fmt::print("  SIGTERM as the move begins, to the end            {:8.1f} ms ({:.2f}x the move)\n",
               f.stop_during_move_ms, f.stop_during_move_ms / f.move_ms);
    for (std::size_t m = 0; m < kMoments; ++m) {
      fmt::print("  SIGTERM {:4} ms after the first entry was unpacked into a fresh folder, to the end {:8.1f} ms "
                 "(longest {:.1f} ms; before the move {} of {})\n",
                 kUnpackingMoments[m], f.stop_unpacking_ms[m], f.stop_unpacking_max_ms[m], f.before_move[m], f.rounds);
    }
    fmt::print("  stopped during the move and left complete: {} of {}\n", f.whole, f.rounds);
  }
  return 0;
}
