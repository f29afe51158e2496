// What `vantorix convert` adds to one real conversion: a small PNG to WebP through the
// installed images pack's `bin/vips` wrapper, against running that wrapper with the same
// arguments directly, and against the bare `vips copy`. The three run in turn, round after
// round, so that other load on the machine falls on all of them alike; the figures are
// medians.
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

using bench_real::Figures;
std::optional<bench_real::Setup> setup;
std::optional<Figures> figures;

void BM_ConvertSmallPngToWebp(benchmark::State& state) {
  const bench_real::Setup& s = *setup;
  const std::string input = s.samples[0].string();
  const std::vector<std::vector<std::string>> commands = {
      {VANTORIX_PROGRAM, "convert", input, "--to", "webp", "--origin", s.origin.string(), "--out",
       (s.root / "vantorix.webp").string(), "--collision", "overwrite"},
      {s.wrapper.string(), "copy", input, (s.root / "wrapper.webp").string()},
      {"vips", "copy", input, (s.root / "vips.webp").string()},
  };
  const auto times = bench_real::timed_rounds(state, commands);
  if (!times) return;
  figures = bench_real::figures_of(*times);
  state.counters["vantorix_ms"] = figures->vantorix_ms;
  state.counters["wrapper_ms"] = figures->wrapper_ms;
  state.counters["vips_ms"] = figures->vips_ms;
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
  if (!figures) return 0;
  const Figures& f = *figures;
  fmt::print("small PNG to WebP, median of {} rounds:\n", kRounds);
  fmt::print("  vantorix convert              {:7.2f} ms\n", f.vantorix_ms);
  fmt::print("  the pack's bin/vips directly  {:7.2f} ms\n", f.wrapper_ms);
  fmt::print("  bare vips copy                {:7.2f} ms\n", f.vips_ms);
  fmt::print("  vantorix convert / bin/vips directly: {:.3f}x (+{:.2f} ms); goal under 1.1x: {}\n",
             f.vantorix_ms / f.wrapper_ms, f.vantorix_ms - f.wrapper_ms,
             f.vantorix_ms / f.wrapper_ms < 1.1 ? "met" : "missed");
  fmt::print("  vantorix convert / bare vips copy:    {:.3f}x (+{:.2f} ms)\n",
             f.vantorix_ms / f.vips_ms, f.vantorix_ms - f.vips_ms);
  fmt::print("  fastest rounds: vantorix convert {:.2f} ms / bin/vips directly {:.2f} ms: {:.3f}x\n",
             f.vantorix_best_ms, f.wrapper_best_ms, f.vantorix_best_ms / f.wrapper_best_ms);
  return 0;
}
