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

struct Setup {
  fs::path root;     // a fresh folder of this run, removed at exit
  fs::path origin;   // the development pack origin
  fs::path wrapper;  // the installed images pack's bin/vips
  std::vector<fs::path> samples;  // small PNGs of different content
};

// Builds everything, or says why the benchmark cannot run here (a missing converter, a
// `vantorix` without the convert command, an origin that does not build).
std::expected<Setup, std::string> prepare(const std::string& name, int samples);

// A fresh folder for this run, named after `name` and removed at exit, holding the data
// folder and the temporary folder of every program started from now on.
fs::path fresh_root(const std::string& name);

// Converts `sample` to WebP once from `origin`, which installs the images pack in `root`'s
// data folder, and returns that pack's bin/vips.
std::expected<fs::path, std::string> install_images_pack(const fs::path& root,
                                                         const fs::path& origin,
                                                         const fs::path& sample);

struct Run {
  double wall_ms = 0;
  bool ok = false;
  std::string log;  // standard output and error, kept when the run failed
};

// Runs `argv` (argv[0] a path or a name on PATH), standard input from `stdin_file` or the
// null device, and waits for it.
Run run(const std::vector<std::string>& argv, const std::optional<fs::path>& stdin_file = {});

double median(std::vector<double> values);

// Runs the commands in turn, once in each round of `state`: the wall times of each command,
// or none when one failed (the benchmark is then skipped with its output).
std::optional<std::vector<std::vector<double>>> timed_rounds(
    benchmark::State& state, const std::vector<std::vector<std::string>>& commands);

// The figures of one comparison: vantorix, the pack's wrapper run directly, bare vips.
struct Figures {
  double vantorix_ms = 0, wrapper_ms = 0, vips_ms = 0;
  // The fastest round of each: less moved by other work on the machine than the median.
  double vantorix_best_ms = 0, wrapper_best_ms = 0;
};

// Medians and fastest rounds of the times of vantorix, the wrapper and vips (three series, in
// that order).
Figures figures_of(const std::vector<std::vector<double>>& times);

}  // namespace bench_real
