// Detection over a corpus of small files of many formats, measured in one run against
// (a) the physical limit, a bare open + read(4 KiB) + close loop over the same files, and
// (b) libmagic's MIME-type lookup, the library a user would otherwise reach for.
#include <fcntl.h>
#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "formats/formats.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// A file's opening bytes for one format, and the extension its corpus files are named with.
struct Sample {
  std::string head;
  std::string_view extension;
};

// Places `text` after `offset` NUL bytes; for example, at(128, "DICM") is 132 bytes with the
// marker at offset 128.
std::string at(std::size_t offset, const std::string& text) {
  return std::string(offset, '\0') + text;
}

// The `s` suffix keeps embedded NUL bytes, which a plain literal would cut off at the first one;
// the tiff and nef rows share one head, so only their extension differs.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "jpg"},
      {"GIF89a\x01\0\x01\0"s, "gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "webp"},
      {"BM\x36\0\0\0\0\0"s, "bmp"},
      {"II*\0\x08\0\0\0"s, "tiff"},
      {"II*\0\x08\0\0\0"s, "nef"},
      {"\0\0\0\x18" "ftypheic\0\0\0\0mif1heic"s, "heic"},
      {"\0\0\0\x1C" "ftypavif\0\0\0\0avifmif1"s, "avif"},
      {"\0\0\0\x20" "ftypisom\0\0\x02\0isomiso2"s, "mp4"},
      {"\0\0\0\x14" "ftypqt  \0\0\0\0"s, "mov"},
      {"P6\n16 16\n255\n", "ppm"},
      {"8BPS\0\x01"s, "psd"},
      {at(128, "DICM"), "dcm"},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"s, "pdf"},
      {"%!PS-Adobe-3.0 EPSF-3.0\n", "eps"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\">",
       "svg"},
      {"<!DOCTYPE html>\n<html lang=\"en\"><head><title>t</title></head>", "html"},
      {"{\\rtf1\\ansi\\deff0 ", "rtf"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, "doc"},
      {"PK\x03\x04\x14\0\x06\0\x08\0\0\0!\0[Content_Types].xml word/document.xml"s, "docx"},
      {"PK\x03\x04\x14\0\0\0\0\0mimetypeapplication/epub+zip"s, "epub"},
      {"PK\x03\x04\x14\0\0\0\x08\0page001.jpg"s, "cbz"},
      {"PK\x03\x04\x14\0\0\0\x08\0readme.txt"s, "zip"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "webm"},
      {"\x1A\x45\xDF\xA3\xA3\x42\x86\x81\x01\x42\x82\x88matroska"s, "mkv"},
      {"OggS\0\x02\0\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\x01\x13OpusHead"s, "opus"},
      {"fLaC\0\0\0\x22"s, "flac"},
      {"ID3\x04\0\0\0\0\0\x21"s, "mp3"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "wav"},
      {"FORM\0\0\0\x10" "AIFFCOMM"s, "aiff"},
      {"\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s, "wmv"},
      {"FLV\x01\x05\0\0\0\x09"s, "flv"},
      {"\0\0\x01\xBA\x44\0\x04\0\x04\x01"s, "mpg"},
      {"WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n", "vtt"},
      {"Rar!\x1A\x07\x01\0"s, "rar"},
      {"7z\xBC\xAF\x27\x1C\0\x04"s, "7z"},
      {"\x1F\x8B\x08\0\0\0\0\0\0\x03"s, "gz"},
      {"BZh91AY&SY", "bz2"},
      {"\xFD" "7zXZ\0\0\x04"s, "xz"},
      {"\x28\xB5\x2F\xFD\x04\0"s, "zst"},
      {at(257, "ustar\0" "00"s), "tar"},
      {"<?xml version=\"1.0\"?>\n<FictionBook xmlns=\"http://www.gribuv.com/\">", "fb2"},
      {at(60, "BOOKMOBI"), "mobi"},
      {"# A heading\n\nSome *markdown* text.\n", "md"},
      {"plain text notes\n", "txt"},
      {"a,b,c\n1,2,3\n", "csv"},
  };
  return all;
}

struct Corpus {
  fs::path dir;
  std::vector<fs::path> files;
  // The first 4 KiB and the extension of each file, for the in-memory measure.
  std::vector<std::string> heads;
  std::vector<std::optional<std::string>> extensions;

  Corpus() {
    std::string pattern = (fs::temp_directory_path() / "vantorix-detect-bench-XXXXXX").string();
    // mkdtemp rewrites the trailing Xs in place, hence the mutable buffer.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = pattern;
    // A fixed seed gives every run the same sizes, fillers and names.
    std::mt19937 rng(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> size(64, 12000);
    std::uniform_int_distribution<int> naming(0, 9);
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) {
      const Sample& sample = samples()[i % samples().size()];
      std::string content = sample.head;
      // The target size never drops below the head, so the head is never cut; a drawn size of 100
      // for a 30-byte head adds 70 filler bytes.
      const std::size_t target = std::max(content.size(), size(rng));
      // Heads starting with a printable byte get lowercase letters as filler, the rest random
      // bytes.
      const bool text = sample.head.front() >= ' ' && sample.head.front() < 0x7F &&
                        sample.extension != "tar";
      while (content.size() < target) {
        content.push_back(text ? static_cast<char>('a' + byte(rng) % 26)
                               : static_cast<char>(byte(rng)));
      }
      // Most files carry their own extension; some none, some a misleading one.
      const int n = naming(rng);
      std::string name = fmt::format("f{}", i);
      if (n < 8) {
        name = fmt::format("{}.{}", name, sample.extension);
      } else if (n == 8) {
        name = fmt::format("{}.dat", name);
      }
      std::ofstream(dir / name, std::ios::binary) << content;
      files.push_back(dir / name);
      // Only the first DETECT_READ_LIMIT bytes are kept, held in memory so the in-memory measure
      // does no file I/O.
      heads.push_back(content.substr(0, vantorix::formats::DETECT_READ_LIMIT));
      const auto dot = name.rfind('.');
      // "f12.png" gives "png", while "f19" has no dot and gives nullopt.
      extensions.push_back(dot == std::string::npos ? std::nullopt
                                                    : std::optional(name.substr(dot + 1)));
    }
  }
  // The instance is a function-local static, so the directory is removed at program exit.
  ~Corpus() { fs::remove_all(dir); }
};

const Corpus& corpus() {
  static const Corpus instance;
  return instance;
}

void BM_BareRead(benchmark::State& state) {
  const auto& files = corpus().files;
  char buffer[4096];
  for (auto _ : state) {
    std::size_t total = 0;
    for (const fs::path& file : files) {
      // The bytes read are summed only so the reads cannot be optimised away.
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      total += static_cast<std::size_t>(got);
    }
    benchmark::DoNotOptimize(total);
  }
  // Lets the library report files per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

void BM_DetectFile(benchmark::State& state) {
  const auto& files = corpus().files;
  std::size_t recognised = 0;
  for (auto _ : state) {
    recognised = 0;
    for (const fs::path& file : files) {
      auto result = vantorix::formats::detect_file(file);
      // Counts only calls that succeed and whose detected value is truthy.
      recognised += result && *result;
    }
    benchmark::DoNotOptimize(recognised);
  }
  // `recognised` is reset each iteration, so this is the last pass's count.
  state.counters["recognised"] = static_cast<double>(recognised);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

// The content tests alone, without any I/O: what detection adds to the read.
void BM_DetectBytesInMemory(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    std::size_t recognised = 0;
    for (std::size_t i = 0; i < c.heads.size(); ++i) {
      const auto& ext = c.extensions[i];
      // The stored extension is passed as a view; files without a dot pass nullopt.
      recognised += vantorix::formats::detect_bytes(
                        c.heads[i], ext ? std::optional<std::string_view>(*ext) : std::nullopt)
                        .has_value();
    }
    benchmark::DoNotOptimize(recognised);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.heads.size()));
}

void BM_LibmagicMime(benchmark::State& state) {
  const auto& files = corpus().files;
  // MAGIC_MIME_TYPE makes magic_file answer with a MIME type; a null path to magic_load loads the
  // default database.
  magic_t cookie = magic_open(MAGIC_MIME_TYPE);
  if (cookie == nullptr || magic_load(cookie, nullptr) != 0) {
    state.SkipWithError("libmagic database not available");
    if (cookie) magic_close(cookie);
    return;
  }
  for (auto _ : state) {
    std::size_t answered = 0;
    // Counts only the files for which libmagic returned an answer.
    for (const fs::path& file : files) answered += magic_file(cookie, file.c_str()) != nullptr;
    benchmark::DoNotOptimize(answered);
  }
  magic_close(cookie);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectBytesInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibmagicMime)->Unit(benchmark::kMillisecond);

// Keeps the mean time per iteration of each benchmark, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration rows are kept, not the mean or median aggregate rows; each function keeps
  // its fastest repetition, so repetitions of 41, 39 and 44 ms keep 39 ms.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        // The fastest repetition: the machine is shared, and noise only ever adds time.
        const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
        auto [it, fresh] = seconds_.emplace(run.run_name.function_name, seconds);
        if (!fresh) it->second = std::min(it->second, seconds);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A benchmark that did not run reads as 0 and its ratio is left out; for example, 12 ms against
  // a 10 ms bare read prints 1.20x, and 300 ms of libmagic against 12 ms prints 25.0x.
  void PrintRatios() const {
    auto time = [&](const char* name) {
      auto it = seconds_.find(name);
      return it == seconds_.end() ? 0.0 : it->second;
    };
    const double bare = time("BM_BareRead"), detect = time("BM_DetectFile"),
                 magic = time("BM_LibmagicMime");
    std::printf("\ncorpus: %zu files\n", corpus().files.size());
    if (bare > 0 && detect > 0) {
      std::printf("detect_file / bare read loop: %.2fx (goal: at most 1.3x)\n", detect / bare);
    }
    if (detect > 0 && magic > 0) {
      std::printf("libmagic MIME / detect_file:  %.1fx faster (goal: at least 20x)\n",
                  magic / detect);
    }
  }

 private:
  // Keyed by benchmark function name, so all repetitions of one benchmark share an entry.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved in random order, so that a burst of load elsewhere on the
  // machine does not land on one side of a ratio only. Flags given on the command line win.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  // The defaults go right after the program name, ahead of any flags given on the command line.
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data()});
  int count = static_cast<int>(args.size());
  // The count is taken before the terminating null, which keeps argv[argc] null as the library's
  // parser expects.
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  // Leftover flags the library does not know end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus();  // made before any timing starts
  // Warm the page cache so the first benchmark does not pay for it.
  for (const fs::path& file : corpus().files) (void)vantorix::formats::detect_file(file);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after all runs have been reported, so every fastest time is in place.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
