// `vantorix batch` of 200 real conversions (small PNGs to WebP through the installed images
// pack's bin/vips), against the same wrapper commands run by `xargs -P` at the parallelism
// of the batch's light pool, and against bare `vips copy` under `xargs -P` as well. Rounds
// run the three in turn; the figures are medians.
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend_support.h"
#include "scheduler/scheduler.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInputs = 200;
constexpr int kRounds = 3;

using bench_real::Figures;
std::optional<bench_real::Setup> setup;
std::optional<Figures> figures;
std::size_t parallelism = 1;

// NUL-separated argument lists for `xargs -0 -n 3 PROGRAM`: copy INPUT OUTPUT per line.
fs::path write_job_list(const fs::path& root, const std::string& out_dir) {
  const fs::path list = root / (out_dir + ".list");
  std::ofstream out(list, std::ios::binary);
  for (int i = 0; i < kInputs; ++i) {
    out << "copy" << '\0' << (root / "in" / fmt::format("img{:03}.png", i)).string() << '\0'
        << (root / out_dir / fmt::format("img{:03}.webp", i)).string() << '\0';
  }
  return list;
}

void BM_BatchOf200PngToWebp(benchmark::State& state) {
  const bench_real::Setup& s = *setup;
  const std::string jobs = std::to_string(parallelism);
  for (const char* dir : {"in", "out-vantorix", "out-wrapper", "out-vips"}) {
    fs::create_directories(s.root / dir);
  }
  for (int i = 0; i < kInputs; ++i) {
    fs::copy_file(s.samples[static_cast<std::size_t>(i) % s.samples.size()],
                  s.root / "in" / fmt::format("img{:03}.png", i),
                  fs::copy_options::overwrite_existing);
  }
  const fs::path wrapper_list = write_job_list(s.root, "out-wrapper");
  const fs::path vips_list = write_job_list(s.root, "out-vips");
  struct Command {
    std::vector<std::string> argv;
    std::optional<fs::path> stdin_file;
  };
  const std::vector<Command> commands = {
      {{VANTORIX_PROGRAM, "batch", (s.root / "in" / "*.png").string(), "--to", "webp",
        "--origin", s.origin.string(), "--out-dir", (s.root / "out-vantorix").string(),
        "--collision", "overwrite"},
       {}},
      {{"xargs", "-0", "-n", "3", "-P", jobs, s.wrapper.string()}, wrapper_list},
      {{"xargs", "-0", "-n", "3", "-P", jobs, "vips"}, vips_list},
  };
  std::vector<std::vector<double>> times(commands.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const bench_real::Run r = bench_real::run(commands[i].argv, commands[i].stdin_file);
      if (!r.ok) {
        state.SkipWithError(fmt::format("`{}` failed: {}", commands[i].argv[0], r.log).c_str());
        return;
      }
      times[i].push_back(r.wall_ms);
    }
  }
  for (const char* dir : {"out-vantorix", "out-wrapper", "out-vips"}) {
    const auto made = std::distance(fs::directory_iterator(s.root / dir), fs::directory_iterator());
    if (made != kInputs) {
      state.SkipWithError(fmt::format("{} holds {} outputs, not {}", dir, made, kInputs).c_str());
      return;
    }
  }
  figures = bench_real::figures_of(times);
  state.counters["vantorix_ms"] = figures->vantorix_ms;
  state.counters["xargs_wrapper_ms"] = figures->wrapper_ms;
  state.counters["xargs_vips_ms"] = figures->vips_ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto prepared = bench_real::prepare("batch-real", 4);
  if (!prepared) {
    fmt::print("batch of real conversions: skipped: {}\n", prepared.error());
    return 0;
  }
  setup = std::move(*prepared);
  parallelism = vantorix::scheduler::default_concurrency().first;
  benchmark::RegisterBenchmark("BM_BatchOf200PngToWebp", BM_BatchOf200PngToWebp)
      ->Iterations(kRounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!figures) return 0;
  const Figures& f = *figures;
  fmt::print("{} PNG to WebP conversions, {} at a time, median of {} rounds:\n", kInputs,
             parallelism, kRounds);
  fmt::print("  vantorix batch                  {:8.1f} ms\n", f.vantorix_ms);
  fmt::print("  xargs -P over the pack's bin/vips {:6.1f} ms\n", f.wrapper_ms);
  fmt::print("  xargs -P over bare vips copy    {:8.1f} ms\n", f.vips_ms);
  fmt::print("  vantorix batch / xargs over bin/vips: {:.3f}x; goal under 1.1x: {}\n",
             f.vantorix_ms / f.wrapper_ms, f.vantorix_ms / f.wrapper_ms < 1.1 ? "met" : "missed");
  fmt::print("  vantorix batch / xargs over bare vips: {:.3f}x\n", f.vantorix_ms / f.vips_ms);
  fmt::print("  fastest rounds: vantorix batch {:.1f} ms / xargs over bin/vips {:.1f} ms: {:.3f}x\n",
             f.vantorix_best_ms, f.wrapper_best_ms, f.vantorix_best_ms / f.wrapper_best_ms);
  return 0;
}
