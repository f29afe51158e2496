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

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

Run run(const std::vector<std::string>& argv, const std::optional<fs::path>& stdin_file) {
  char log_name[] = "/tmp/vantorix-bench-log-XXXXXX";
  const int log_fd = ::mkstemp(log_name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   stdin_file ? stdin_file->c_str() : "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Run result;
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    result.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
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

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Figures figures_of(const std::vector<std::vector<double>>& times) {
  const auto fastest = [](const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  };
  return Figures{median(times[0]), median(times[1]), median(times[2]), fastest(times[0]),
                 fastest(times[1])};
}

std::optional<std::vector<std::vector<double>>> timed_rounds(
    benchmark::State& state, const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::vector<double>> times(commands.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const Run r = run(commands[i]);
      if (!r.ok) {
        state.SkipWithError(fmt::format("`{}` failed: {}", commands[i][0], r.log).c_str());
        return std::nullopt;
      }
      times[i].push_back(r.wall_ms);
    }
  }
  return times;
}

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
  static Cleanup cleanup{root};
  fs::create_directories(root / "tmp");
  ::setenv("VANTORIX_APP_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  return root;
}

std::expected<fs::path, std::string> install_images_pack(const fs::path& root,
                                                         const fs::path& origin,
                                                         const fs::path& sample) {
  const Run first = run({VANTORIX_PROGRAM, "convert", sample.string(), "--to", "webp", "--origin",
                         origin.string(), "--out", (root / "first.webp").string()});
  if (!first.ok) {
    return std::unexpected(fmt::format("`vantorix convert` did not convert: {}", tail(first.log)));
  }
  for (const auto& version : fs::directory_iterator(root / "data" / "packs" / "images")) {
    if (fs::exists(version.path() / "bin" / "vips")) return version.path() / "bin" / "vips";
  }
  return std::unexpected("the images pack has no bin/vips");
}

std::expected<Setup, std::string> prepare(const std::string& name, int samples) {
  for (const char* tool : {"vips", "tar", "zstd", "sha256sum", "xargs"}) {
    if (!on_path(tool)) return std::unexpected(fmt::format("{} is not installed", tool));
  }
  Setup s;
  s.root = fresh_root(name);

  s.origin = s.root / "origin";
  const Run origin = run({fs::path(VANTORIX_SOURCE_DIR) / "tools/dev-origin/build-origin",
                          "--signer", VANTORIX_SIGNER, s.origin.string()});
  if (!origin.ok) {
    return std::unexpected(fmt::format("the development origin did not build: {}", tail(origin.log)));
  }

  // Noise in three bands: a picture no encoder can shortcut.
  for (int i = 0; i < samples; ++i) {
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
  auto wrapper = install_images_pack(s.root, s.origin, s.samples[0]);
  if (!wrapper) return std::unexpected(wrapper.error());
  s.wrapper = std::move(*wrapper);
  return s;
}

}  // namespace bench_real
