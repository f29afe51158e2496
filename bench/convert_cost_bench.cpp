// The fixed cost of `vantorix convert`: what one conversion takes beyond starting the program
// and running its engine. The engine is a wrapper that only copies its input, installed from
// a signed test origin as any pack is. Three commands run in turn, round after round, so that
// other load on the machine falls on all of them alike: the conversion, the installed wrapper
// run directly with the same arguments, and `vantorix --version` (start-up alone). The fixed
// cost is the conversion's median less the other two medians.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend_support.h"
#include "test_origin.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 40;
constexpr double kGoalMs = 2.0;

// Copies the last argument but one to the last: what any route's arguments end with.
constexpr const char* kCopyingWrapper =
    "#!/bin/sh\n"
    "for out; do :; done\n"
    "while [ $# -gt 2 ]; do shift; done\n"
    "exec cp -- \"$1\" \"$out\"\n";

struct Setup {
  fs::path root;
  fs::path origin;
  fs::path wrapper;  // the installed images pack's bin/vips
  fs::path input;
};

std::optional<Setup> setup;

struct Medians {
  double convert_ms = 0, engine_ms = 0, start_ms = 0;
};
std::optional<Medians> medians;

std::expected<Setup, std::string> prepare() {
  Setup s;
  s.root = bench_real::fresh_root("convert-cost");
  s.origin = s.root / "origin";
  vantorix::test_origin::OriginOptions options;
  options.wrapper = kCopyingWrapper;
  if (auto built = vantorix::test_origin::build_test_origin(s.origin, options); !built) {
    return std::unexpected(fmt::format("the test origin did not build: {}", built.error()));
  }
  // A PNG signature and a little more: detected by content, copied as it is.
  s.input = s.root / "input.png";
  std::ofstream(s.input, std::ios::binary) << "\x89PNG\r\n\x1A\n" << std::string(4096, 'x');

  // The first conversion installs the images pack; the figures are of later ones.
  bench_real::Origin origin;
  origin.dir = s.origin;
  origin.data = s.root / "data";
  auto wrapper = bench_real::install_images_pack(origin, s.input);
  if (!wrapper) return std::unexpected(wrapper.error());
  s.wrapper = std::move(*wrapper);
  return s;
}

void BM_ConvertWithCopyingEngine(benchmark::State& state) {
  const Setup& s = *setup;
  const std::vector<bench_real::Command> commands = {
      {{VANTORIX_PROGRAM, "convert", s.input.string(), "--to", "webp", "--origin",
        s.origin.string(), "--out", (s.root / "vantorix.webp").string(), "--collision",
        "overwrite"}},
      {{s.wrapper.string(), "copy", s.input.string(), (s.root / "engine.webp").string()}},
      {{VANTORIX_PROGRAM, "--version"}},
  };
  const auto times = bench_real::timed_rounds(state, commands);
  if (!times) return;
  medians = Medians{bench_real::median((*times)[0]), bench_real::median((*times)[1]),
                    bench_real::median((*times)[2])};
  state.counters["convert_ms"] = medians->convert_ms;
  state.counters["engine_ms"] = medians->engine_ms;
  state.counters["version_ms"] = medians->start_ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto prepared = prepare();
  if (!prepared) {
    fmt::print("fixed cost of convert: skipped: {}\n", prepared.error());
    return 0;
  }
  setup = std::move(*prepared);
  benchmark::RegisterBenchmark("BM_ConvertWithCopyingEngine", BM_ConvertWithCopyingEngine)
      ->Iterations(kRounds)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!medians) return 0;
  const Medians& m = *medians;
  const double fixed = m.convert_ms - m.engine_ms - m.start_ms;
  fmt::print("a copying engine, whole-process medians of {} rounds:\n", kRounds);
  fmt::print("  vantorix convert           {:7.2f} ms\n", m.convert_ms);
  fmt::print("  the engine alone           {:7.2f} ms\n", m.engine_ms);
  fmt::print("  vantorix --version         {:7.2f} ms\n", m.start_ms);
  fmt::print("  fixed cost of convert (convert - engine - start-up): {:.2f} ms; goal under {:.0f} ms: {}\n",
             fixed, kGoalMs, fixed < kGoalMs ? "met" : "missed");
  return 0;
}
