// What `vantorix convert` adds to one real conversion: a small PNG to WebP through the
// installed images pack's `bin/vips` wrapper, against running that wrapper with the same
// arguments directly, and against the bare `vips copy`; and what the wrapper adds to vips,
// its box and checks. With an origin from before a change (scripts/bench --origin-before),
// the program and the wrapper of each origin run in the same rounds. The commands run in
// turn, round after round, so that other load on the machine falls on all of them alike; the
// figures are medians.
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 40;
// The wrapper's box and checks against vips alone.
constexpr double kWrapperGoal = 1.5;

using bench_real::Figures;
std::optional<bench_real::Setup> setup;
bench_real::OriginFigures figures;

void BM_ConvertSmallPngToWebp(benchmark::State& state) {
  const bench_real::Setup& s = *setup;
  const std::string input = s.samples[0].string();
  std::vector<bench_real::Command> commands;
  for (const bench_real::Origin& origin : s.origins) {
    const std::string suffix = origin.tag('-');
    commands.push_back({{VANTORIX_PROGRAM, "convert", input, "--to", "webp", "--origin", origin.dir.string(),
                         "--out", (s.root / ("vantorix" + suffix + ".webp")).string(), "--collision", "overwrite"},
                        origin.env()});
    commands.push_back({{origin.wrapper.string(), "copy", input, (s.root / ("wrapper" + suffix + ".webp")).string()}});
  }
  commands.push_back({{"vips", "copy", input, (s.root / "vips.webp").string()}});
  const auto times = bench_real::timed_rounds(state, commands);
  if (!times) return;
  figures = bench_real::figures_of(state, s.origins, *times, "");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto prepared = bench_real::prepare("frontend", 1);
  if (!prepared) {
    fmt::print("front-end overhead: skipped: {}\n", prepared.error());
    return 0;
  }
  setup = std::move(*prepared);
  benchmark::RegisterBenchmark("BM_ConvertSmallPngToWebp", BM_ConvertSmallPngToWebp)
      ->Iterations(kRounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.origins.empty()) return 0;
  fmt::print("small PNG to WebP, median of {} rounds:\n", kRounds);
  fmt::print("  {:<40}{:7.2f} ms\n", "bare vips copy", figures.vips_ms);
  std::vector<double> wrapper_ratios;
  for (std::size_t i = 0; i < figures.origins.size(); ++i) {
    const Figures& f = figures.origins[i];
    const std::string label = setup->origins[i].label();
    fmt::print("  {:<40}{:7.2f} ms\n", "vantorix convert" + label, f.vantorix_ms);
    fmt::print("  {:<40}{:7.2f} ms\n", "the pack's bin/vips directly" + label, f.wrapper_ms);
    fmt::print("  vantorix convert / bin/vips directly{}: {:.3f}x ({:+.2f} ms); goal under 1.1x: {}\n", label,
               f.vantorix_ms / f.wrapper_ms, f.vantorix_ms - f.wrapper_ms,
               f.vantorix_ms / f.wrapper_ms < 1.1 ? "met" : "missed");
    fmt::print("  vantorix convert / bare vips copy{}:    {:.3f}x ({:+.2f} ms)\n", label, f.vantorix_ms / figures.vips_ms,
               f.vantorix_ms - figures.vips_ms);
    fmt::print("  bin/vips directly / bare vips copy{}:   {:.3f}x ({:+.2f} ms)\n", label, f.wrapper_ms / figures.vips_ms,
               f.wrapper_ms - figures.vips_ms);
    fmt::print("  fastest rounds{}: vantorix convert {:.2f} ms / bin/vips directly {:.2f} ms: {:.3f}x\n", label,
               f.vantorix_best_ms, f.wrapper_best_ms, f.vantorix_best_ms / f.wrapper_best_ms);
    wrapper_ratios.push_back(f.wrapper_ms / figures.vips_ms);
  }
  bench_real::print_against_tools("a small PNG, the pack's bin/vips copy against bare vips copy", setup->origins,
                                  wrapper_ratios, kWrapperGoal);
  return 0;
}
