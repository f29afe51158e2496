// A comic book of 30 JPEG pages (1400 x 2000 pixels, 3.9 MB) to PDF with `vantorix convert`
// through the development origin (the archive unpacked by the archives pack, the PDF built by
// the images pack, each step in its box), against the tools alone on the same book: `bsdtar
// -xf` into a folder, then `img2pdf` of its pages. Both make the same PDF: the JPEG pages go in
// unchanged. The goal is under 1.5x; the figures are medians of the rounds, taken in turns so
// that other work on the machine weighs on both alike. With an origin from before a change
// (scripts/bench --origin-before), the conversion through each origin runs in the same rounds.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr int kPages = 30;
constexpr double kGoal = 1.5;

struct Setup {
  fs::path root, book;
  std::vector<bench_real::Origin> origins;
  std::vector<std::vector<double>> vantorix_ms;  // of each origin
  std::vector<double> tools_ms;
};
std::optional<Setup> setup;

std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

std::expected<Setup, std::string> prepare() {
  Setup s;
  s.root = bench_real::fresh_root("comic-pdf");
  s.book = s.root / "book.cbz";
  auto origins = bench_real::development_origins(s.root);
  if (!origins) return std::unexpected(origins.error());
  s.origins = std::move(*origins);
  s.vantorix_ms.resize(s.origins.size());
  // Pages of a moving test picture: each one different, none trivial to compress.
  const bench_real::Run pages = bench_real::run(
      {"sh", "-c",
       fmt::format("mkdir -p '{0}/pages' && cd '{0}/pages' && for i in $(seq 1 {1}); do "
                   "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1400x2000:rate=1 "
                   "-ss $i -frames:v 1 -q:v 3 page$(printf %02d $i).jpg || exit 1; done && "
                   "bsdtar --format zip -cf '{2}' .",
                   s.root.string(), kPages, s.book.string())});
  if (!pages.ok) return std::unexpected("the pages were not made: " + tail(pages.log));
  // The first conversion installs the packs: the figures are of later ones.
  for (const bench_real::Origin& origin : s.origins) {
    const bench_real::Run first =
        bench_real::run({VANTORIX_PROGRAM, "convert", s.book.string(), "--to", "pdf", "--origin",
                         origin.dir.string(), "--out", (s.root / "first.pdf").string(), "--collision", "overwrite"},
                        {}, origin.env());
    if (!first.ok) return std::unexpected("`vantorix convert` did not convert: " + tail(first.log));
  }
  return s;
}

void BM_ComicToPdf(benchmark::State& state) {
  Setup& s = *setup;
  const fs::path out = s.root / "book.pdf";
  const fs::path unpacked = s.root / "unpacked";
  std::size_t round = 0;
  for (auto _ : state) {
    std::vector<double> ours_ms(s.origins.size());
    for (std::size_t i : bench_real::turn_order(s.origins.size(), round++)) {
      const bench_real::Origin& origin = s.origins[i];
      fs::remove(out);
      const bench_real::Run ours = bench_real::run({VANTORIX_PROGRAM, "convert", s.book.string(), "--to", "pdf",
                                                    "--origin", origin.dir.string(), "--out", out.string()},
                                                   {}, origin.env());
      if (!ours.ok || !fs::exists(out)) {
        state.SkipWithError(("`vantorix convert` failed: " + tail(ours.log)).c_str());
        return;
      }
      ours_ms[i] = ours.wall_ms;
    }
    fs::remove_all(unpacked);
    const bench_real::Run alone = bench_real::run(
        {"sh", "-c",
         fmt::format("mkdir '{0}' && bsdtar -xf '{1}' -C '{0}' && img2pdf '{0}'/*.jpg -o '{0}.pdf'",
                     unpacked.string(), s.book.string())});
    if (!alone.ok) {
      state.SkipWithError(("bsdtar and img2pdf failed: " + tail(alone.log)).c_str());
      return;
    }
    for (std::size_t i = 0; i < s.origins.size(); ++i) s.vantorix_ms[i].push_back(ours_ms[i]);
    s.tools_ms.push_back(alone.wall_ms);
  }
  for (std::size_t i = 0; i < s.origins.size(); ++i) {
    state.counters["vantorix_s" + s.origins[i].tag('_')] = bench_real::median(s.vantorix_ms[i]) / 1000;
  }
  state.counters["tools_s"] = bench_real::median(s.tools_ms) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const char* tool : {"bsdtar", "img2pdf", "ffmpeg", "bwrap"}) {
    if (bench_real::run({"sh", "-c", fmt::format("command -v {} >/dev/null", tool)}).ok) continue;
    fmt::print("comic to PDF: skipped: {} is not installed\n", tool);
    return 0;
  }
  auto prepared = prepare();
  if (!prepared) {
    fmt::print("comic to PDF: skipped: {}\n", prepared.error());
    return 0;
  }
  setup = std::move(*prepared);
  benchmark::RegisterBenchmark("BM_ComicToPdf", BM_ComicToPdf)
      ->Iterations(kRounds)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setup->tools_ms.empty()) return 0;
  const double alone = bench_real::median(setup->tools_ms);
  fmt::print("Comic of {} JPEG pages to PDF, vantorix convert against bsdtar + img2pdf, median of {} rounds:\n",
             kPages, kRounds);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < setup->origins.size(); ++i) {
    const double ours = bench_real::median(setup->vantorix_ms[i]);
    ratios.push_back(ours / alone);
    fmt::print("  {:.2f} s{} against {:.2f} s: {:.2f}x; goal under {}x: {}\n", ours / 1000,
               setup->origins[i].label(), alone / 1000, ours / alone, kGoal, ours / alone < kGoal ? "met" : "missed");
  }
  bench_real::print_against_tools(fmt::format("a comic of {} pages to PDF, vantorix convert against bsdtar -x + img2pdf",
                                              kPages),
                                  setup->origins, ratios, kGoal);
  return 0;
}
