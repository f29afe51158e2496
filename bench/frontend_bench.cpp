// What `vantorix convert` adds to one real conversion: a small PNG to WebP through the
// installed images pack's `bin/vips` wrapper, against running that wrapper with the same
// arguments directly, and against the bare `vips copy`; and what the wrapper adds to vips,
// its box and checks. With an origin from before a change (scripts/bench --origin-before),
// the program and the wrapper of each origin run in the same rounds. The commands run in
// turn, round after round, so that other load on the machine falls on all of them alike; the
// figures are medians. This tree's wrapper also runs from a copy of its pack whose deliveries
// make no inventory of source and output: the inventory's cost beside today's wrapper.
#include <cstdio>
#include <algorithm>
#include <expected>
#include <fstream>
#include <iterator>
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
fs::path without_inventory;
double without_inventory_ms = 0;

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
  // This tree's wrapper once more, from a copy of its pack whose deliveries make no inventory:
  // the comparison's cost beside the wrapper's without it, in the same rounds.
  commands.push_back({{without_inventory.string(), "copy", input, (s.root / "without-inventory.webp").string()}});
  commands.push_back({{"vips", "copy", input, (s.root / "vips.webp").string()}});
  const auto times = bench_real::timed_rounds(state, commands);
  if (!times) return;
  figures = bench_real::figures_of(state, s.origins, *times, "");
  without_inventory_ms = bench_real::median((*times)[times->size() - 2]);
  state.counters["without_inventory_ms"] = without_inventory_ms;
}

// A copy of the pack of `wrapper` (its bin/vips) whose deliveries make no inventory of source
// and output: its bin/vips, or an error.
std::expected<fs::path, std::string> pack_without_inventory(const fs::path& wrapper, const fs::path& root) {
  const fs::path pack = wrapper.parent_path().parent_path();
  const fs::path copy = root / "pack-without-inventory";
  std::error_code error;
  fs::remove_all(copy, error);
  fs::copy(pack, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) return std::unexpected(fmt::format("cannot copy {}: {}", pack.string(), error.message()));
  const fs::path box = copy / "lib" / "box.sh";
  std::ifstream in(box);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string hook = "  inventory_compare \"$1\" \"$2\"\n";
  const auto at = text.find(hook);
  if (at == std::string::npos) return std::unexpected("the pack's lib/box.sh makes no inventory");
  text.erase(at, hook.size());
  std::ofstream(box, std::ios::trunc) << text;
  return copy / "bin" / wrapper.filename();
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
  auto copied = pack_without_inventory(setup->origins.back().wrapper, setup->root);
  if (!copied) {
    fmt::print("front-end overhead: skipped: {}\n", copied.error());
    return 0;
  }
  without_inventory = *copied;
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
  const Figures& now = figures.origins.back();
  fmt::print("  {:<40}{:7.2f} ms\n", "bin/vips without the inventory", without_inventory_ms);
  fmt::print("  the inventory of source and output: {:+.2f} ms a conversion; bin/vips / without it: {:.3f}x; "
             "without it / bare vips copy: {:.3f}x\n",
             now.wrapper_ms - without_inventory_ms, now.wrapper_ms / without_inventory_ms,
             without_inventory_ms / figures.vips_ms);
  bench_real::print_against_tools("a small PNG, the pack's bin/vips copy against bare vips copy", setup->origins,
                                  wrapper_ratios, kWrapperGoal);
  return 0;
}
