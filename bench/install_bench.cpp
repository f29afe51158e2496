// Installing a pack of a few hundred MiB (download over loopback HTTPS with the digest
// computed on the way, digest check, unpacking, final rename) against `tar --zstd -xf`
// of the same archive plus `sha256sum` of it, in the same run. Each install runs in a
// child process so that its peak memory can be read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "pack-manager/pack_manager.h"
#include "pack-manager/test_archives.h"
#include "pack-manager/test_servers.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorix::pack_manager;

// The number of files in the generated pack, spread over ten lib folders.
constexpr int kFiles = 150;
// 2 << 20 is 2 MiB; with 150 files this makes 300 MiB before compression.
constexpr std::size_t kFileSize = 2 << 20;  // 150 files of 2 MiB: 300 MiB unpacked

// Holds the archive, its digest and size, and the HTTPS server that serves it. `error` is set
// instead of throwing when any step fails.
struct Corpus {
  fs::path root;
  fs::path archive;
  std::string sha256;
  std::uint64_t size = 0;
  std::unique_ptr<testing::HttpsOrigin> origin;
  std::string error;

  ~Corpus() {
    // Stops the server before deleting the folder it serves from.
    origin.reset();
    if (!root.empty()) fs::remove_all(root);
  }
};

// Content that compresses about 2:1, like binaries and libraries do.
void write_content(const fs::path& dir) {
  // The fixed seed makes every run write the same content and therefore the same archive.
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(8192);
  for (int i = 0; i < kFiles; ++i) {
    fs::path file = dir / fmt::format("lib{}", i % 10) / fmt::format("file{}.so", i);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // Each block is 8192 words, or 64 KiB, so a file takes 32 blocks. Even words are random, and
    // each odd word repeats one byte (j & 0xff) eight times, so roughly half of each block
    // compresses away.
    for (std::size_t written = 0; written < kFileSize; written += block.size() * 8) {
      for (std::size_t j = 0; j < block.size(); ++j) {
        block[j] = (j % 2 == 0) ? gen() : (0x0101010101010101ull * (j & 0xff));
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
}

// Built once and shared by every iteration. On failure it returns the partly built corpus with
// `error` set.
Corpus& corpus() {
  static std::unique_ptr<Corpus> c = [] {
    auto owned = std::make_unique<Corpus>();
    Corpus& made = *owned;
    char pattern[] = "/tmp/vantorix-bench-install-XXXXXX";
    made.root = ::mkdtemp(pattern);
    fs::create_directories(made.root / "content");
    fs::create_directories(made.root / "www");
    write_content(made.root / "content");
    made.archive = made.root / "www" / "pack.tar.zst";
    if (std::system(fmt::format("tar --zstd -cf '{}' -C '{}' .", made.archive.string(),
                                (made.root / "content").string())
                        .c_str()) != 0) {
      made.error = "tar could not make the pack";
      return owned;
    }
    // The unpacked tree is deleted once archived; only the archive is kept.
    fs::remove_all(made.root / "content");
    made.size = fs::file_size(made.archive);
    FILE* p = ::popen(fmt::format("sha256sum '{}'", made.archive.string()).c_str(), "r");
    char digest[65] = {};
    // Reads the 64 hex characters that start sha256sum's output; the zero-filled array terminates
    // them.
    if (p == nullptr || std::fread(digest, 1, 64, p) != 64) made.error = "sha256sum failed";
    if (p != nullptr) ::pclose(p);
    made.sha256 = digest;
    auto origin = testing::HttpsOrigin::start(made.root / "www", made.root / "tls");
    if (!origin) {
      made.error = origin.error();
      return owned;
    }
    made.origin = std::move(*origin);
    return owned;
  }();
  return *c;
}

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  long peak_rss_kib = 0;
};

// Runs `work` in a child process; its time and peak resident memory.
template <class Work>
ChildRun in_child(Work work) {
  auto start = std::chrono::steady_clock::now();
  // Forking gives the work its own process, so its peak RSS excludes the benchmark's own memory.
  pid_t pid = ::fork();
  // `_exit` skips static destructors in the child, so the child's copy of the corpus does not
  // delete the shared files.
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // `ru_maxrss` is in kilobytes on Linux.
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

void install_against_tar(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const Manifest manifest = testing::one_pack_manifest(
      "bench", "1.0.0", c.origin->base_url() + "/pack.tar.zst", c.sha256, c.size);
  const HttpFetcher fetcher(5, {.extra_ca_file = c.origin->ca_file(), .stall_timeout = std::chrono::seconds(30)});
  const fs::path packs = c.root / "packs";
  const fs::path tar_out = c.root / "tar-out";
  double tar_total = 0, install_total = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    // Both outputs are cleared before each round, so each tool unpacks into an empty destination.
    fs::remove_all(packs);
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    ChildRun tar = in_child([&] {
      return std::system(fmt::format("tar --zstd -xf '{0}' -C '{1}' && sha256sum '{0}' >/dev/null",
                                     c.archive.string(), tar_out.string())
                             .c_str()) == 0;
    });
    fs::remove_all(tar_out);
    ChildRun install = in_child([&] {
      // The progress callback ignores its arguments; only the result matters.
      auto installed = install_pack(manifest, "bench", fetcher, packs, [](auto, auto) {});
      if (!installed) std::fprintf(stderr, "%s\n", fmt_pack_error(installed.error()).c_str());
      return installed.has_value();
    });
    // A failure in either child skips the benchmark and reports no counters.
    if (!tar.ok || !install.ok) {
      state.SkipWithError("tar or the installation failed");
      return;
    }
    tar_total += tar.seconds;
    install_total += install.seconds;
    peak_kib = std::max(peak_kib, install.peak_rss_kib);
    // With manual time, the benchmark's own time is the install alone; the tar time appears only
    // in the counters.
    state.SetIterationTime(install.seconds);
  }
  fs::remove_all(packs);
  const double n = static_cast<double>(state.iterations());
  state.counters["pack_MiB"] = static_cast<double>(c.size) / (1 << 20);
  state.counters["unpacked_MiB"] = static_cast<double>(kFiles * kFileSize) / (1 << 20);
  state.counters["tar_sha256sum_s"] = tar_total / n;
  state.counters["install_s"] = install_total / n;
  // A value above 1 means the install took longer in total than tar plus sha256sum.
  state.counters["ratio"] = install_total / tar_total;
  state.counters["install_peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024;
}
BENCHMARK(install_against_tar)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
