/*
 * Supplies the helpers that the real-image benchmarks share: preparing a throwaway root with its
 * origins, sample PNGs and installed images packs, then timing child programs round after round
 * and turning the times into counters. `prepare` runs first; it calls `fresh_root`,
 * `development_origins` and `install_images_pack`, and all three start children through `run`.
 * During measurement, `timed_rounds` calls `run` once per command in each benchmark iteration, in
 * the order `turn_order` gives. `figures_of` and `print_against_tools` then read those times in
 * the layout the caller chose. `fresh_root` sets TMPDIR and VANTORIX_APP_DATA_DIR in this process,
 * so every later child inherits them.
 */
#include "frontend_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace bench_real {

namespace {

// Checks each PATH directory for an executable `tool`. Empty entries are skipped, and an unset
// PATH finds nothing.
bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Keeps only the last 2000 characters of a log, where a failing tool's final message usually sits.
std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

// Both output streams go to one temporary file. That file is read back only when the run failed,
// then closed and unlinked in every case.
Run run(const std::vector<std::string>& argv, const std::optional<fs::path>& stdin_file,
        const std::vector<std::string>& env) {
  char log_name[] = "/tmp/vantorix-bench-log-XXXXXX";
  const int log_fd = ::mkstemp(log_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   stdin_file ? stdin_file->c_str() : "/dev/null", O_RDONLY, 0);
  // If the temporary file could not be made, the child keeps this process's standard output and
  // error.
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  }
  std::vector<char*> args;
  // The pointers stay valid because `argv` outlives the spawn.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Run result;
  // The clock starts before the environment is assembled, so `wall_ms` also covers that copy and
  // the spawn.
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  std::vector<char*> environment;
  // Drops each inherited entry whose name, up to and including '=', matches an entry of `env`; the
  // `env` entries are then appended. For example, env {"TMPDIR=/x"} removes the inherited
  // "TMPDIR=/tmp" and adds "TMPDIR=/x".
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& set) {
      return text.substr(0, text.find('=') + 1) == set.substr(0, set.find('=') + 1);
    });
    if (!replaced) environment.push_back(*entry);
  }
  for (const auto& set : env) environment.push_back(const_cast<char*>(set.c_str()));
  environment.push_back(nullptr);
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    // Retries until the child has been reaped, so an interrupted wait does not leave `status`
    // unset.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    result.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // Ends by a signal or a nonzero exit both count as failure.
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
    // For a spawn failure, this message comes first and any contents of the log file are appended
    // after it.
    result.log = fmt::format("cannot start {}", argv[0]);
  }
  if (log_fd >= 0) {
    if (!result.ok) {
      std::ifstream in(log_name);
      result.log += std::string(std::istreambuf_iterator<char>(in), {});
    }
    ::close(log_fd);
    ::unlink(log_name);
  }
  return result;
}

// Takes its argument by value so it can sort a copy. {3,1,2} gives 2, {4,1,3,2} gives (2+3)/2 =
// 2.5, and an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Expects `times` to hold 2 × origins.size() + 1 lists: each origin's vantorix times, then its
// wrapper times, with vips last. For origins "before" and "after", this sets vantorix_ms_before,
// <prefix>wrapper_ms_before, vantorix_ms_after, <prefix>wrapper_ms_after and <prefix>vips_ms.
OriginFigures figures_of(benchmark::State& state, const std::vector<Origin>& origins,
                         const std::vector<std::vector<double>>& times, const std::string& prefix) {
  const auto fastest = [](const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  };
  OriginFigures figures;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const std::vector<double>& vantorix = times[2 * i];
    const std::vector<double>& wrapper = times[2 * i + 1];
    figures.origins.push_back(Figures{median(vantorix), median(wrapper), fastest(vantorix), fastest(wrapper)});
    state.counters["vantorix_ms" + origins[i].tag('_')] = figures.origins.back().vantorix_ms;
    state.counters[prefix + "wrapper_ms" + origins[i].tag('_')] = figures.origins.back().wrapper_ms;
  }
  figures.vips_ms = median(times.back());
  state.counters[prefix + "vips_ms"] = figures.vips_ms;
  return figures;
}

// For count 3 and round 4, the order is 1, 2, 0. A count of 0 gives an empty order without taking
// a modulo.
std::vector<std::size_t> turn_order(std::size_t count, std::size_t round) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) order.push_back((round + i) % count);
  return order;
}

std::optional<std::vector<std::vector<double>>> timed_rounds(benchmark::State& state,
                                                             const std::vector<Command>& commands) {
  std::vector<std::vector<double>> times(commands.size());
  std::size_t round = 0;
  // Each benchmark iteration is one round, and `round` advances once per iteration so that the
  // first command rotates.
  for (auto _ : state) {
    for (std::size_t i : turn_order(commands.size(), round++)) {
      const Run r = run(commands[i].argv, commands[i].stdin_file, commands[i].env);
      // The first failing command ends the whole measurement; the times gathered so far are
      // discarded.
      if (!r.ok) {
        state.SkipWithError(fmt::format("`{}` failed: {}", commands[i].argv[0], r.log).c_str());
        return std::nullopt;
      }
      times[i].push_back(r.wall_ms);
    }
  }
  return times;
}

void print_against_tools(const std::string& what, const std::vector<Origin>& origins,
                         const std::vector<double>& ratios, double goal) {
  std::string figures;
  // Pairs ratios with origins by index and stops at the shorter list. The result reads like
  // "before 1.20x, after 1.05x", and an unnamed origin gets no name before its ratio.
  for (std::size_t i = 0; i < ratios.size() && i < origins.size(); ++i) {
    if (!figures.empty()) figures += ", ";
    figures += fmt::format("{}{:.2f}x", origins[i].name.empty() ? "" : origins[i].name + " ", ratios[i]);
  }
  // Only the last ratio is judged, and an empty list counts as missed.
  const bool met = !ratios.empty() && ratios.back() < goal;
  fmt::print("  against the tools alone: {}: {}; goal under {}x: {}\n", what, figures, goal, met ? "met" : "missed");
}

// Includes the process id, so concurrent runs do not share a folder. A leftover from an earlier
// run with the same id is removed first.
fs::path fresh_root(const std::string& name) {
  const fs::path root =
      fs::temp_directory_path() / fmt::format("vantorix-{}-bench-{}", name, ::getpid());
  fs::remove_all(root);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  // The static is initialized on the first call only, so the folder removed at program exit is the
  // first call's root.
  static Cleanup cleanup{root};
  fs::create_directories(root / "tmp");
  ::setenv("VANTORIX_APP_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  return root;
}

std::expected<fs::path, std::string> install_images_pack(const Origin& origin, const fs::path& sample) {
  // Writes "first.webp" or "first-<name>.webp" beside the origin's data folder, so origins do not
  // overwrite each other's output.
  const fs::path out = origin.data.parent_path() / ("first" + origin.tag('-') + ".webp");
  const Run first = run({VANTORIX_PROGRAM, "convert", sample.string(), "--to", "webp", "--origin",
                         origin.dir.string(), "--out", out.string(), "--collision", "overwrite"},
                        {}, origin.env());
  if (!first.ok) {
    return std::unexpected(fmt::format("`vantorix convert` did not convert: {}", tail(first.log)));
  }
  // Returns the first version folder holding bin/vips, in directory order. If packs/images does
  // not exist, `directory_iterator` throws instead of returning an error.
  for (const auto& version : fs::directory_iterator(origin.data / "packs" / "images")) {
    if (fs::exists(version.path() / "bin" / "vips")) return version.path() / "bin" / "vips";
  }
  return std::unexpected("the images pack has no bin/vips");
}

namespace {

// An unset or empty variable means no origin is named; a relative path is resolved against the
// current directory.
std::optional<fs::path> named_origin(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::absolute(value);
}

// The origin `name` in `root`: `given` signed again with this build's key, or one built from
// this tree.
std::expected<Origin, std::string> make_origin(const fs::path& root, const std::string& name,
                                               const std::optional<fs::path>& given) {
  Origin origin;
  origin.name = name;
  // The unnamed origin uses "origin" and "data"; a named one uses "origin-<name>" and
  // "data-<name>".
  origin.dir = root / (name.empty() ? "origin" : "origin-" + name);
  origin.data = root / (name.empty() ? "data" : "data-" + name);
  if (!given) {
    // With no given origin, the build script produces a fresh one in `origin.dir`, signed by the
    // build's signer.
    const Run built = run({fs::path(VANTORIX_SOURCE_DIR) / "tools/dev-origin/build-origin", "--signer",
                           VANTORIX_SIGNER, origin.dir.string()});
    if (!built.ok) return std::unexpected(fmt::format("the development origin did not build: {}", tail(built.log)));
    return origin;
  }
  // The packs stay where they are: the manifest names them by absolute path.
  fs::create_directories(origin.dir);
  // The signer reads the given manifest and writes the re-signed copy into this origin's folder.
  const Run signed_again =
      run({VANTORIX_SIGNER, (*given / "manifest.json").string(), (origin.dir / "manifest.json").string()});
  if (!signed_again.ok) {
    return std::unexpected(fmt::format("the origin {} cannot be signed again: {}", given->string(),
                                       tail(signed_again.log)));
  }
  return origin;
}

}  // namespace

std::expected<std::vector<Origin>, std::string> development_origins(const fs::path& root) {
  // The "before" origin goes first in the list because `figures_of` and `print_against_tools` read
  // origins in list order.
  const std::optional<fs::path> before = named_origin("VANTORIX_BENCH_ORIGIN_BEFORE");
  std::vector<Origin> origins;
  if (before) {
    auto made = make_origin(root, "before", before);
    if (!made) return std::unexpected(made.error());
    origins.push_back(std::move(*made));
  }
  // The current tree's origin is named "after" only when a "before" exists; otherwise it stays
  // unnamed, which makes its tags and labels empty.
  auto after = make_origin(root, before ? "after" : "", named_origin("VANTORIX_BENCH_ORIGIN_AFTER"));
  if (!after) return std::unexpected(after.error());
  origins.push_back(std::move(*after));
  return origins;
}

std::expected<Setup, std::string> prepare(const std::string& name, int samples) {
  // Every one of these tools must be found on PATH before anything is built.
  for (const char* tool : {"vips", "tar", "zstd", "sha256sum", "xargs"}) {
    if (!on_path(tool)) return std::unexpected(fmt::format("{} is not installed", tool));
  }
  Setup s;
  s.root = fresh_root(name);

  auto origins = development_origins(s.root);
  if (!origins) return std::unexpected(origins.error());
  s.origins = std::move(*origins);

  // Noise in three bands: a picture no encoder can shortcut.
  for (int i = 0; i < samples; ++i) {
    // Each sample gets its own sigma, 30 + 10·i: 30 for the first, 40 for the second, and so on.
    // Their contents therefore differ.
    const fs::path png = s.root / fmt::format("sample{}.png", i);
    const std::string script = fmt::format(
        "cd '{}' && for b in r g b; do vips gaussnoise $b.v 256 256 --mean 128 --sigma {} || "
        "exit 1; done && vips bandjoin 'r.v g.v b.v' rgb.v && vips cast rgb.v '{}' uchar && "
        "rm -f r.v g.v b.v rgb.v",
        s.root.string(), 30 + 10 * i, png.string());
    const Run made = run({"sh", "-c", script});
    if (!made.ok) return std::unexpected(fmt::format("cannot make a sample PNG: {}", tail(made.log)));
    s.samples.push_back(png);
  }

  // The first conversion installs the images pack; the figures are of later ones.
  for (Origin& origin : s.origins) {
    // Every origin is warmed with the first sample, so later timings exclude the pack
    // installation.
    auto wrapper = install_images_pack(origin, s.samples[0]);
    if (!wrapper) return std::unexpected(wrapper.error());
    origin.wrapper = std::move(*wrapper);
  }
  return s;
}

}  // namespace bench_real
