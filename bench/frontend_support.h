// Shared by the benchmarks that convert real images: the development pack origin (whose
// `bin/vips` wrapper runs the machine's vips), a data folder with the images pack already
// installed, sample PNGs, and running child programs with their times.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_real {

namespace fs = std::filesystem;

// A pack origin that a benchmark measures, and the data folder its packs are installed in:
// each origin has its own, so that two origins' packs of one version never replace each other.
struct Origin {
  std::string name;  // "before" or "after" when two are compared; empty when one is measured
  fs::path dir;
  fs::path data;
  fs::path wrapper;  // its installed images pack's bin/vips, once installed

  // The environment that a `vantorix` of this origin runs with, as NAME=value entries.
  std::vector<std::string> env() const { return {"VANTORIX_APP_DATA_DIR=" + data.string()}; }
  // "" or " (before)": what follows a figure's name.
  std::string label() const { return name.empty() ? "" : " (" + name + ")"; }
  // "" or "-before" (with `separator` "-"): what follows a file's or a counter's name.
  std::string tag(char separator) const { return name.empty() ? "" : separator + name; }
};

// The development origins to measure, in `root`: this tree's (built from tools/dev-origin, or
// the one VANTORIX_BENCH_ORIGIN_AFTER names) and, when VANTORIX_BENCH_ORIGIN_BEFORE names an
// origin built by tools/dev-origin/build-origin from an earlier tree, that one first, measured
// in the same rounds. A named origin's manifest is signed again with this build's test key,
// which the measured program trusts; its packs are read where they are.
std::expected<std::vector<Origin>, std::string> development_origins(const fs::path& root);

struct Setup {
  fs::path root;  // a fresh folder of this run, removed at exit
  std::vector<Origin> origins;  // each with its images pack installed
  std::vector<fs::path> samples;  // small PNGs of different content
};

// Builds everything, or says why the benchmark cannot run here (a missing converter, a
// `vantorix` without the convert command, an origin that does not build).
std::expected<Setup, std::string> prepare(const std::string& name, int samples);

// A fresh folder for this run, named after `name` and removed at exit, holding the data
// folder and the temporary folder of every program started from now on.
fs::path fresh_root(const std::string& name);

// Converts `sample` to WebP once from `origin`, which installs the images pack in its data
// folder, and returns that pack's bin/vips.
std::expected<fs::path, std::string> install_images_pack(const Origin& origin, const fs::path& sample);

struct Run {
  double wall_ms = 0;
  bool ok = false;
  std::string log;  // standard output and error, kept when the run failed
};

// Runs `argv` (argv[0] a path or a name on PATH), standard input from `stdin_file` or the
// null device, with the NAME=value entries of `env` put over this program's environment, and
// waits for it.
Run run(const std::vector<std::string>& argv, const std::optional<fs::path>& stdin_file = {},
        const std::vector<std::string>& env = {});

// A command of a round: its arguments and what `run` takes besides.
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env = {};
  std::optional<fs::path> stdin_file = {};
};

double median(std::vector<double> values);

// 0 to count - 1, from round % count on and round again: the order of `count` commands in
// round `round`, so that none always runs first (when the one before it leaves the machine's
// caches warm or busy).
std::vector<std::size_t> turn_order(std::size_t count, std::size_t round);

// Runs the commands in turn, once in each round of `state` (in `turn_order`): the wall times
// of each command, or none when one failed (the benchmark is then skipped with its output).
std::optional<std::vector<std::vector<double>>> timed_rounds(benchmark::State& state,
                                                             const std::vector<Command>& commands);

// Prints the line, gathered by scripts/bench at the end, of a comparison of a wrapper's work
// with the tools alone: `ratios` (ours against theirs) of each origin, in turn, and whether
// the last one is under `goal`.
void print_against_tools(const std::string& what, const std::vector<Origin>& origins,
                         const std::vector<double>& ratios, double goal);

// The figures of one origin: vantorix, and the origin's wrapper run directly.
struct Figures {
  double vantorix_ms = 0, wrapper_ms = 0;
  // The fastest round of each: less moved by other work on the machine than the median.
  double vantorix_best_ms = 0, wrapper_best_ms = 0;
};

// What `timed_rounds` measured over commands laid out as each origin's `vantorix` and its
// wrapper in turn, then vips alone last: medians and fastest rounds of each origin, and the
// median of vips.
struct OriginFigures {
  std::vector<Figures> origins;
  double vips_ms = 0;
};

// Those figures, each also set as a counter of `state`: "vantorix_ms", `prefix` + "wrapper_ms"
// (both with the origin's tag) and `prefix` + "vips_ms".
OriginFigures figures_of(benchmark::State& state, const std::vector<Origin>& origins,
                         const std::vector<std::vector<double>>& times, const std::string& prefix);

}  // namespace bench_real
