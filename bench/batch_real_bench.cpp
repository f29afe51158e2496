// `vantorix batch` of 200 real conversions (small PNGs to WebP through the installed images
// pack's bin/vips), against the same wrapper commands run by `xargs -P` at the parallelism
// of the batch's light pool, and against bare `vips copy` under `xargs -P` with a process for
// each processor, as one would run it by hand. With an origin from before a change
// (scripts/bench --origin-before), the batch and the wrapper commands of each origin run in
// the same rounds. Rounds run the commands in turn; the figures are medians.
#include <fstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend_support.h"
#include "scheduler/scheduler.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInputs = 200;
constexpr int kRounds = 3;
// The wrappers' boxes and checks, and the program's work, against vips alone.
constexpr double kBatchGoal = 1.6;

using bench_real::Figures;
std::optional<bench_real::Setup> setup;
bench_real::OriginFigures figures;
std::size_t parallelism = 1;
unsigned processors = 1;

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
  fs::create_directories(s.root / "in");
  for (int i = 0; i < kInputs; ++i) {
    fs::copy_file(s.samples[static_cast<std::size_t>(i) % s.samples.size()],
                  s.root / "in" / fmt::format("img{:03}.png", i),
                  fs::copy_options::overwrite_existing);
  }
  std::vector<bench_real::Command> commands;
  std::vector<std::string> out_dirs;
  for (const bench_real::Origin& origin : s.origins) {
    const std::string suffix = origin.tag('-');
    out_dirs.push_back("out-vantorix" + suffix);
    commands.push_back({{VANTORIX_PROGRAM, "batch", (s.root / "in" / "*.png").string(), "--to", "webp",
                         "--origin", origin.dir.string(), "--out-dir", (s.root / out_dirs.back()).string(),
                         "--collision", "overwrite"},
                        origin.env()});
    out_dirs.push_back("out-wrapper" + suffix);
    commands.push_back({{"xargs", "-0", "-n", "3", "-P", jobs, origin.wrapper.string()},
                        {},
                        write_job_list(s.root, out_dirs.back())});
  }
  out_dirs.push_back("out-vips");
  // Bare vips as one would run it by hand: a process for each processor.
  commands.push_back({{"xargs", "-0", "-n", "3", "-P", std::to_string(processors), "vips"},
                      {},
                      write_job_list(s.root, "out-vips")});
  for (const std::string& dir : out_dirs) fs::create_directories(s.root / dir);
  const auto times = bench_real::timed_rounds(state, commands);
  if (!times) return;
  for (const std::string& dir : out_dirs) {
    const auto made = std::distance(fs::directory_iterator(s.root / dir), fs::directory_iterator());
    if (made != kInputs) {
      state.SkipWithError(fmt::format("{} holds {} outputs, not {}", dir, made, kInputs).c_str());
      return;
    }
  }
  figures = bench_real::figures_of(state, s.origins, *times, "xargs_");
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
  processors = std::max(1u, std::thread::hardware_concurrency());
  benchmark::RegisterBenchmark("BM_BatchOf200PngToWebp", BM_BatchOf200PngToWebp)
      ->Iterations(kRounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.origins.empty()) return 0;
  fmt::print("{} PNG to WebP conversions, {} at a time, median of {} rounds:\n", kInputs,
             parallelism, kRounds);
  fmt::print("  {:<44}{:8.1f} ms\n", fmt::format("xargs -P {} over bare vips copy", processors), figures.vips_ms);
  std::vector<double> against_vips;
  for (std::size_t i = 0; i < figures.origins.size(); ++i) {
    const Figures& f = figures.origins[i];
    const std::string label = setup->origins[i].label();
    fmt::print("  {:<44}{:8.1f} ms\n", "vantorix batch" + label, f.vantorix_ms);
    fmt::print("  {:<44}{:8.1f} ms\n", "xargs -P over the pack's bin/vips" + label, f.wrapper_ms);
    fmt::print("  vantorix batch / xargs over bin/vips{}: {:.3f}x; goal under 1.1x: {}\n", label,
               f.vantorix_ms / f.wrapper_ms, f.vantorix_ms / f.wrapper_ms < 1.1 ? "met" : "missed");
    fmt::print("  vantorix batch / xargs over bare vips{}: {:.3f}x\n", label, f.vantorix_ms / figures.vips_ms);
    fmt::print("  fastest rounds{}: vantorix batch {:.1f} ms / xargs over bin/vips {:.1f} ms: {:.3f}x\n", label,
               f.vantorix_best_ms, f.wrapper_best_ms, f.vantorix_best_ms / f.wrapper_best_ms);
    against_vips.push_back(f.vantorix_ms / figures.vips_ms);
  }
  bench_real::print_against_tools(fmt::format("a batch of {} small PNGs, vantorix batch against xargs -P over bare vips",
                                              kInputs),
                                  setup->origins, against_vips, kBatchGoal);
  return 0;
}
