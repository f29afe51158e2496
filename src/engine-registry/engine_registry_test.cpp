/*
 * Tests the engine registry from four sides: the fixed direct-route table (size, group starts,
 * per-engine counts, attribute totals, uniqueness), the chain helpers and the derived chain list
 * (counts, pass order, digest, invariants, notable cases), the read-only queries, and the
 * process-wide registry. Most tests read one registry built once by a function-local static, so
 * the build is not repeated per test. The thread test instead goes through ENGINE_REGISTRY, a
 * separate object built from the same table. Many expected numbers are pinned to the current
 * table, so adding or moving a route means updating several tests together, for example every
 * place 1829 or 919 appears.
 */
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine-registry/chains.h"
#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Ids = std::vector<std::string_view>;

// Built on first call and kept for the whole run; C++ makes the initialization of a function-local
// static thread-safe, and the returned reference stays valid until exit.
const EngineRegistry& registry() {
  static const EngineRegistry built = build_registry();
  return built;
}

// Copies the span's views into owning strings so the result can be compared with == against
// literal lists and printed by gtest on failure.
std::vector<std::string> args_of(const Route& r) { return {r.args.begin(), r.args.end()}; }

// Demucs at 24 is the last of the 25 engines; the is_ai_engine checks sit on both sides of its
// boundary, with Libheif just before WhisperCpp.
TEST(Engines, DisplayTextsAndOrder) {
  EXPECT_EQ(display_text(Engine::Libvips), "Libvips");
  EXPECT_EQ(display_text(Engine::OcrMyPdf), "OcrMyPdf");
  EXPECT_EQ(display_text(Engine::BiRefNet), "BiRefNet");
  EXPECT_EQ(display_text(Engine::Demucs), "Demucs");
  EXPECT_EQ(static_cast<int>(Engine::Demucs), 24);
  EXPECT_EQ(display_text(RouteWeight::Light), "Light");
  EXPECT_EQ(display_text(RouteWeight::Heavy), "Heavy");
  EXPECT_EQ(display_text(std::optional<Engine>{}), "None");
  EXPECT_EQ(display_text(std::optional<Engine>{Engine::ImageMagick}), "Some(ImageMagick)");
  EXPECT_FALSE(is_ai_engine(Engine::Libheif));
  EXPECT_TRUE(is_ai_engine(Engine::WhisperCpp));
}

// Positions count from 1, so each is read at index position - 1; for example position 1829 is
// routes[1828], the last route. Inserting a route inside a group shifts every later start.
TEST(RouteTable, SizeEndsAndGroupStarts) {
  const auto& routes = registry().routes;
  ASSERT_EQ(routes.size(), 1829u);
  // The first route of every group, by position counted from 1.
  struct Start {
    std::size_t position;
    std::string_view source, target, program;
  };
  const Start starts[] = {
      {1, "heic", "jpg", "bin/heic-decode"},        {155, "png", "heic", "bin/heic-encode"},
      {162, "ico", "jpg", "bin/magick"},            {174, "png", "ico", "bin/magick"},
      {178, "cr2", "jpg", "bin/raw-convert"},       {304, "jpg", "pdf", "bin/magick"},
      {313, "png", "tga", "bin/magick"},            {873, "docx", "odt", "bin/soffice-convert"},
      {921, "pdf", "docx", "bin/pdf-reflow"},       {923, "pdf", "csv", "bin/pdf-table"},
      {924, "md", "html", "bin/pandoc-convert"},    {1000, "djvu", "pdf", "bin/ddjvu-convert"},
      {1002, "pdf", "png", "bin/pdf-render"},       {1007, "mp3", "wav", "bin/ffmpeg-convert"},
      {1247, "mp4", "mov", "bin/ffmpeg-convert"},   {1683, "srt", "vtt", "bin/ffmpeg-convert"},
      {1689, "png", "txt", "bin/ocr-text"},         {1719, "mobi", "epub", "bin/mobi-convert"},
      {1728, "svg", "png", "bin/resvg"},            {1749, "mp3", "txt", "bin/whisper-transcribe"},
      {1794, "txt", "mp3", "bin/tts-speak"},        {1796, "png", "upscaled-2x", "bin/upscale"},
      {1804, "png", "no-background", "bin/bg-remove"},
      {1809, "mp3", "stems", "bin/stem-split"},     {1829, "opus", "instrumental", "bin/stem-split"},
  };
  for (const Start& s : starts) {
    const Route& r = routes[s.position - 1];
    EXPECT_EQ(r.source, s.source) << s.position;
    EXPECT_EQ(r.target, s.target) << s.position;
    EXPECT_EQ(r.program, s.program) << s.position;
  }
  // Index 1721 is position 1722, inside the group that starts at 1719; this route carries a
  // descriptive text in place of a wrapper path.
  EXPECT_EQ(routes[1721].engine, Engine::ComicArchive);
  EXPECT_EQ(routes[1721].program,
            "(comic flow \xE2\x80\x94 no engine binary; see orchestrator::comic)");
}

// counts[] inserts zero for an engine with no routes, which is what makes the expected zeros for
// Typst, Libarchive and NativeHeic pass. The expected counts add up to 1829, the table size.
TEST(RouteTable, RoutesPerEngine) {
  std::map<Engine, int> counts;
  for (const Route& r : registry().routes) ++counts[r.engine];
  const std::pair<Engine, int> expected[] = {
      {Engine::Libvips, 130},    {Engine::ImageMagick, 581}, {Engine::LibRaw, 126},
      {Engine::Dcmtk, 4},        {Engine::Ffmpeg, 682},      {Engine::LibreOffice, 56},
      {Engine::Pandoc, 76},      {Engine::Typst, 0},         {Engine::Djvulibre, 2},
      {Engine::Poppler, 9},      {Engine::Mobitool, 3},      {Engine::ComicArchive, 6},
      {Engine::Resvg, 1},        {Engine::Vtracer, 4},       {Engine::Ghostscript, 7},
      {Engine::Tesseract, 21},   {Engine::OcrMyPdf, 9},      {Engine::Libarchive, 0},
      {Engine::NativeHeic, 0},   {Engine::Libheif, 31},      {Engine::WhisperCpp, 45},
      {Engine::Kokoro, 2},       {Engine::RealEsrgan, 8},    {Engine::BiRefNet, 5},
      {Engine::Demucs, 21},
  };
  for (const auto& [engine, count] : expected) {
    EXPECT_EQ(counts[engine], count) << display_text(engine);
  }
}

// A single pass over every route, tallying each attribute and checking rules tied to it as it
// goes.
TEST(RouteTable, AttributeTotals) {
  int heavy = 0, heavy_ffmpeg = 0, smaller = 0, fallback = 0, native_heic = 0, progress = 0;
  int caveats = 0, io_args = 0, vips_args = 0, upscale_args = 0, stem_args = 0;
  std::set<std::string_view> caveat_texts;
  std::map<std::string_view, int> output_exts, runtimes;
  const std::vector<std::string> io = {"{input}", "{output}"};
  for (const Route& r : registry().routes) {
    if (r.class_ == RouteWeight::Heavy) {
      ++heavy;
      if (r.engine == Engine::Ffmpeg) ++heavy_ffmpeg;
    }
    if (r.smaller) ++smaller;
    if (r.fallback) {
      ++fallback;
      // Every route with a fallback runs bin/vips; the 130 fallbacks match the 130 vips argument
      // lists and the 130 Libvips routes.
      EXPECT_EQ(r.program, "bin/vips");
      if (*r.fallback == Engine::NativeHeic) {
        ++native_heic;
        EXPECT_EQ(r.source, "avif");
      }
    }
    if (r.progress_on_stdout) {
      ++progress;
      // Every progress route is Ffmpeg, and the 682 progress routes equal the 682 Ffmpeg routes,
      // so together they show every Ffmpeg route writes progress on standard output.
      EXPECT_EQ(r.engine, Engine::Ffmpeg);
    }
    if (r.caveat) {
      ++caveats;
      caveat_texts.insert(*r.caveat);
    }
    if (r.output_ext) ++output_exts[*r.output_ext];
    if (r.runtime) {
      ++runtimes[*r.runtime];
      EXPECT_EQ(r.target, "mp4");
    }
    // The argument lists fall into four exclusive shapes; a route matching none of the first three
    // lands in the last branch and fails its ElementsAre.
    const auto args = args_of(r);
    if (args == io) {
      ++io_args;
    } else if (r.program == "bin/vips") {
      EXPECT_EQ(args, (std::vector<std::string>{"copy", "{input}", "{output}"}));
      ++vips_args;
    } else if (r.program == "bin/upscale") {
      // The scale comes from the target: "upscaled-2x" expects "2", any other upscale target
      // expects "4".
      EXPECT_THAT(args, ElementsAre("-s", r.target == "upscaled-2x" ? "2" : "4", "{input}",
                                    "{output}"));
      ++upscale_args;
    } else {
      EXPECT_THAT(args, ElementsAre("--mode", std::string(r.target), "{input}", "{output}"));
      ++stem_args;
    }
  }
  EXPECT_EQ(heavy, 374);
  EXPECT_EQ(heavy_ffmpeg, 228);
  EXPECT_EQ(smaller, 89);
  EXPECT_EQ(fallback, 130);
  EXPECT_EQ(native_heic, 10);
  EXPECT_EQ(progress, 682);
  EXPECT_EQ(caveats, 296);
  EXPECT_EQ(caveat_texts.size(), 22u);
  EXPECT_EQ(output_exts, (std::map<std::string_view, int>{
                             {"m4a", 32}, {"pdf", 9}, {"png", 13}, {"zip", 7}, {"wav", 14}}));
  EXPECT_EQ(runtimes, (std::map<std::string_view, int>{{"openh264", 15}}));
  EXPECT_EQ(vips_args, 130);
  EXPECT_EQ(upscale_args, 8);
  EXPECT_EQ(stem_args, 21);
  // The plain {input}, {output} lists are whatever is left: 1829 - 130 - 8 - 21 = 1670.
  EXPECT_EQ(io_args, 1829 - 130 - 8 - 21);
}

// emplace reports false for a repeated (source, target) pair; no route may lead from a format to
// itself.
TEST(RouteTable, NoPairTwice) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Route& r : registry().routes) {
    EXPECT_TRUE(seen.emplace(r.source, r.target).second) << r.source << " -> " << r.target;
    EXPECT_NE(r.source, r.target);
  }
}

TEST(RouteTable, NotableRoutes) {
  const auto& reg = registry();
  // jp2 is reachable in one direction only: routes lead from it but not to it from avif or bmp.
  EXPECT_EQ(find_route(reg, "avif", "jp2"), nullptr);
  EXPECT_EQ(find_route(reg, "bmp", "jp2"), nullptr);
  const Route* jp2_avif = find_route(reg, "jp2", "avif");
  ASSERT_NE(jp2_avif, nullptr);
  EXPECT_EQ(jp2_avif->program, "bin/vips");
  EXPECT_EQ(jp2_avif->fallback, Engine::ImageMagick);
  EXPECT_TRUE(jp2_avif->smaller);

  EXPECT_EQ(find_route(reg, "docx", "pdf")->engine, Engine::LibreOffice);
  EXPECT_EQ(find_route(reg, "md", "pdf")->engine, Engine::Pandoc);
  EXPECT_FALSE(find_route(reg, "cr2", "avif")->smaller);
  EXPECT_TRUE(find_route(reg, "png", "avif")->smaller);

  // No same-format route exists even for video containers, while other pairs such as wmv to mpg
  // do.
  EXPECT_EQ(find_route(reg, "mp4", "mp4"), nullptr);
  EXPECT_EQ(find_route(reg, "mov", "mp4")->runtime, "openh264");
  EXPECT_EQ(find_route(reg, "wmv", "wmv"), nullptr);
  EXPECT_NE(find_route(reg, "wmv", "mpg"), nullptr);
  EXPECT_EQ(find_route(reg, "mkv", "mp4")->class_, RouteWeight::Heavy);
  EXPECT_EQ(find_route(reg, "mkv", "mp3")->class_, RouteWeight::Light);
  const Route* to_aac = find_route(reg, "wav", "aac");
  EXPECT_EQ(to_aac->output_ext, "m4a");
  EXPECT_EQ(to_aac->caveat, "Saved as .m4a, so the length and seeking stay exact.");

  // The optional overload prints the wrapped name in the "Some(...)" form and "None" when empty.
  EXPECT_EQ(display_text(find_route(reg, "avif", "jpg")->fallback), "Some(NativeHeic)");
  EXPECT_EQ(display_text(find_route(reg, "heic", "jpg")->fallback), "None");

  EXPECT_EQ(find_route(reg, "pdf", "txt")->caveat,
            "Takes the text that's already in the PDF. If yours is a scan, use Searchable PDF "
            "first.");
  EXPECT_FALSE(find_route(reg, "pdf", "png")->caveat.has_value());
  EXPECT_EQ(find_route(reg, "cbr", "cbz")->caveat, std::nullopt);
  EXPECT_EQ(find_route(reg, "djvu", "searchable-pdf")->output_ext, "pdf");
}

// Alias ids appear only in limited places: "jpeg" as a source seven times, "m4v" only as a target
// with one route from each of 16 sources, and "cbr" never as a target.
TEST(RouteTable, AliasIdsOnlyWhereListed) {
  int from_jpeg = 0, to_m4v = 0;
  std::set<std::string_view> m4v_sources;
  for (const Route& r : registry().routes) {
    if (r.source == "jpeg") ++from_jpeg;
    EXPECT_NE(r.source, "m4v");
    EXPECT_NE(r.target, "cbr");
    if (r.target == "m4v") {
      ++to_m4v;
      m4v_sources.insert(r.source);
    }
  }
  EXPECT_EQ(from_jpeg, 7);
  EXPECT_EQ(to_m4v, 16);
  EXPECT_EQ(m4v_sources.size(), 16u);
}

// Both helpers return sorted, distinct lists; bytewise sorting puts "3fr" before "arw" because
// digits sort before letters.
TEST(ChainBuild, PassListsFollowTheRouteTable) {
  const auto& routes = registry().routes;
  EXPECT_THAT(sources_with_route_to(routes, "txt", {Engine::Pandoc, Engine::Poppler}),
              ElementsAre("docx", "epub", "fb2", "html", "md", "odt", "pdf", "rst", "tex"));
  EXPECT_THAT(ai_targets_from(routes, "txt"), ElementsAre("mp3", "wav"));
  EXPECT_THAT(ai_targets_from(routes, "png"),
              ElementsAre("no-background", "upscaled-2x", "upscaled-4x"));
  EXPECT_THAT(ai_targets_from(routes, "wav"),
              ElementsAre("instrumental", "srt", "stems", "txt", "vocals", "vtt"));
  EXPECT_THAT(sources_with_route_to(routes, "png",
                                    {Engine::Libvips, Engine::ImageMagick, Engine::LibRaw,
                                     Engine::Libheif, Engine::Dcmtk}),
              ElementsAreArray(Ids{"3fr", "arw", "avif", "bmp", "cr2", "cr3", "crw", "dcm", "dcr",
                                   "dds", "dng", "dpx", "erf", "gif", "hdr", "heic", "heif", "ico",
                                   "jp2", "jpg", "jxl", "kdc", "mef", "mng", "mos", "nef", "nrw",
                                   "orf", "palm", "pam", "pbm", "pcx", "pef", "pfm", "pgm", "pict",
                                   "ppm", "psd", "qoi", "raf", "ras", "rw2", "rwl", "sgi", "sr2",
                                   "srf", "srw", "tga", "tiff", "wbmp", "webp", "xbm", "xpm"}));
  EXPECT_EQ(sources_with_route_to(routes, "png", {Engine::Resvg, Engine::LibRaw, Engine::Dcmtk})
                .size(),
            23u);
  EXPECT_THAT(sources_with_route_to(routes, "wav", {Engine::Ffmpeg}),
              ElementsAreArray(Ids{"3gp", "aac", "ac3", "aiff", "amr", "au", "avi", "caf",
                                   "flac", "flv", "m2ts", "m4a", "m4b", "mkv", "mov", "mp3",
                                   "mp4", "mpg", "mts", "mxf", "nut", "ogg", "ogv", "opus", "ts",
                                   "vob", "voc", "w64", "webm", "wma", "wmv", "wv"}));
  EXPECT_THAT(sources_with_route_to(routes, "pdf", {Engine::LibreOffice}),
              ElementsAreArray(Ids{"cdr", "csv", "doc", "docx", "odp", "ods", "odt", "ppt",
                                   "pptx", "rtf", "xls", "xlsx"}));
}

TEST(ChainBuild, AddChainRefusesLoopsDirectPairsAndRepeats) {
  const PairIndex direct = {{"a", "b"}};
  ChainList list;
  add_chain(direct, list, "a", "x", "a", std::nullopt);  // loop
  add_chain(direct, list, "a", "x", "b", std::nullopt);  // direct pair
  add_chain(direct, list, "a", "x", "c", "first");
  add_chain(direct, list, "a", "y", "c", "second");  // the first offer keeps the pair
  add_chain(direct, list, "c", "x", "a", std::nullopt);  // the reverse is another pair
  EXPECT_THAT(list.chains,
              ElementsAre(ChainRoute{"a", "c", "x", "first"}, ChainRoute{"c", "a", "x", {}}));
}

// Counts runs of equal via; a via that reappeared after another block would open a new block and
// fail the match. The runs add up to 18 + 711 + 132 + 27 + 7 + 24 = 919.
TEST(ChainBuild, CountsAndOrderByPass) {
  const auto& chains = registry().chains;
  ASSERT_EQ(chains.size(), 919u);
  // The passes follow each other: contiguous blocks by intermediate format.
  std::vector<std::pair<std::string_view, int>> blocks;
  for (const ChainRoute& c : chains) {
    if (blocks.empty() || blocks.back().first != c.via) blocks.emplace_back(c.via, 0);
    ++blocks.back().second;
  }
  using Block = std::pair<std::string_view, int>;
  EXPECT_THAT(blocks, ElementsAre(Block{"txt", 18}, Block{"png", 711}, Block{"wav", 132},
                                  Block{"epub", 27}, Block{"docx", 7}, Block{"pdf", 24}));
  // Within the png block, the AI targets (pass 2) come before the raster targets (pass 3).
  const std::set<std::string_view> ai_image_ops = {"no-background", "upscaled-2x", "upscaled-4x"};
  int ai_ops = 0;
  // The png block spans indices 18 to 728. All 152 AI-target chains must lie below index 170, so
  // together they fill exactly the first 152 entries of the block.
  for (std::size_t i = 18; i < 18 + 711; ++i) {
    if (ai_image_ops.contains(chains[i].target)) {
      EXPECT_LT(i, 18u + 152u);
      ++ai_ops;
    }
  }
  EXPECT_EQ(ai_ops, 152);
  EXPECT_EQ(chains.front(), (ChainRoute{"docx", "mp3", "txt",
                                        "Only the words are read aloud. Layout, images and tables "
                                        "are left out."}));
  EXPECT_EQ(chains.back(), (ChainRoute{"xlsx", "tiff", "pdf", "Only the first page is converted."}));

  // Within a pass the chains are grouped by source, each source's targets in list order.
  std::vector<std::string> first_pass;
  for (std::size_t i = 0; i < 18; ++i) {
    first_pass.push_back(std::string(chains[i].source) + ">" + std::string(chains[i].target));
  }
  EXPECT_THAT(first_pass, ElementsAre("docx>mp3", "docx>wav", "epub>mp3", "epub>wav", "fb2>mp3",
                                      "fb2>wav", "html>mp3", "html>wav", "md>mp3", "md>wav",
                                      "odt>mp3", "odt>wav", "pdf>mp3", "pdf>wav", "rst>mp3",
                                      "rst>wav", "tex>mp3", "tex>wav"));
  // The whole ordered list, against its digest: 64-bit FNV-1a over one line per chain.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  // Each chain becomes one line with an empty caveat field when none is set; any change to order,
  // ids or caveat text changes the digest.
  for (const ChainRoute& c : chains) {
    std::string line = std::string(c.source) + " " + std::string(c.via) + " " +
                       std::string(c.target) + " " + std::string(c.caveat.value_or("")) + "\n";
    for (unsigned char byte : line) digest = (digest ^ byte) * 0x100000001b3ULL;
  }
  EXPECT_EQ(digest, 0x072cd070b2ec7cb1ULL);
}

// The rules every derived chain keeps: no loop, no pair that already has a direct route, no pair
// twice, and a direct route for each of its two hops.
TEST(ChainBuild, Invariants) {
  const auto& reg = registry();
  std::set<std::pair<std::string_view, std::string_view>> direct, chained;
  for (const Route& r : reg.routes) direct.emplace(r.source, r.target);
  for (const ChainRoute& c : reg.chains) {
    EXPECT_NE(c.source, c.target);
    EXPECT_FALSE(direct.contains({c.source, c.target})) << c.source << " -> " << c.target;
    EXPECT_TRUE(chained.emplace(c.source, c.target).second) << c.source << " -> " << c.target;
    // Both hops exist as direct routes.
    EXPECT_NE(find_route(reg, c.source, c.via), nullptr) << c.source << " -> " << c.via;
    EXPECT_NE(find_route(reg, c.via, c.target), nullptr) << c.via << " -> " << c.target;
  }
}

// Linear scan returning a copy of the first match; by the invariants above, there is at most one
// chain per pair.
std::optional<ChainRoute> chain_for(std::string_view source, std::string_view target) {
  for (const ChainRoute& c : registry().chains) {
    if (c.source == source && c.target == target) return c;
  }
  return std::nullopt;
}

// pdf to mp3 exists only as a chain through txt, whose hops are run by Poppler and then Kokoro.
TEST(ChainBuild, NotableChains) {
  const auto read_aloud = chain_for("pdf", "mp3");
  ASSERT_TRUE(read_aloud);
  EXPECT_EQ(read_aloud->via, "txt");
  EXPECT_EQ(read_aloud->caveat,
            "Only the words are read aloud. Layout, images and tables are left out.");
  EXPECT_EQ(find_route(registry(), "pdf", "txt")->engine, Engine::Poppler);
  EXPECT_EQ(find_route(registry(), "txt", "mp3")->engine, Engine::Kokoro);

  struct Case {
    std::string_view source, target, via;
    std::optional<std::string_view> caveat;
  };
  const Case cases[] = {
      {"cr2", "no-background", "png", std::nullopt},
      {"cr2", "tga", "png", std::nullopt},
      {"svg", "tga", "png", std::nullopt},
      {"xlsx", "jpg", "pdf", "Only the first page is converted."},
      {"xlsx", "tiff", "pdf", "Only the first page is converted."},
      {"mobi", "docx", "epub", std::nullopt},
      {"md", "doc", "docx", std::nullopt},
      {"mkv", "stems", "wav", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chain = chain_for(c.source, c.target);
    ASSERT_TRUE(chain) << c.source << " -> " << c.target;
    EXPECT_EQ(chain->via, c.via) << c.source << " -> " << c.target;
    EXPECT_EQ(chain->caveat, c.caveat) << c.source << " -> " << c.target;
  }
  // Pairs with a direct route get no chain, as jpg to no-background and docx to jpg show; svg to
  // upscaled-2x has neither, though svg does chain to tga through png.
  EXPECT_FALSE(chain_for("jpg", "no-background"));
  EXPECT_NE(find_route(registry(), "jpg", "no-background"), nullptr);
  EXPECT_FALSE(chain_for("svg", "upscaled-2x"));
  EXPECT_EQ(find_route(registry(), "svg", "upscaled-2x"), nullptr);
  EXPECT_FALSE(chain_for("docx", "jpg"));
  EXPECT_EQ(find_route(registry(), "docx", "jpg")->caveat, "Only the first page is converted.");

  int svg_targets = 0;
  for (const ChainRoute& c : registry().chains) svg_targets += c.source == "svg";
  EXPECT_EQ(svg_targets, 29);
}

// Ids match byte for byte, so "JPG" finds nothing where "jpg" does, and a pair reachable only by a
// chain gives nullptr.
TEST(Queries, FindRouteComparesExactly) {
  const auto& reg = registry();
  EXPECT_EQ(find_route(reg, "pdf", "mp3"), nullptr);  // only a chain
  EXPECT_EQ(find_route(reg, "JPG", "png"), nullptr);
  EXPECT_NE(find_route(reg, "jpg", "png"), nullptr);
}

// The pairs follow table order, so the ends match the first and last group starts checked above.
TEST(Queries, RoutePairsInTableOrder) {
  const auto pairs = route_pairs(registry());
  ASSERT_EQ(pairs.size(), 1829u);
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(pairs[0], (P{"heic", "jpg"}));
  EXPECT_EQ(pairs[1], (P{"heic", "png"}));
  EXPECT_EQ(pairs[1827], (P{"opus", "vocals"}));
  EXPECT_EQ(pairs[1828], (P{"opus", "instrumental"}));
}

// The target counts include chain targets, while the smaller lists come from direct routes only;
// m4v, zip and ole expect no targets at all.
TEST(Queries, TargetsAndSmallerTargets) {
  const auto& reg = registry();
  struct Case {
    std::string_view source;
    std::size_t targets;
    Ids smaller;
  };
  const Case cases[] = {
      {"jpg", 38, {"avif", "jxl"}},
      {"mp4", 33, {"opus", "webm"}},
      {"cr2", 33, {}},
      {"m4v", 0, {}},
      {"zip", 0, {}},
      {"ole", 0, {}},
  };
  for (const Case& c : cases) {
    const auto targets = targets_from(reg, c.source);
    EXPECT_EQ(targets.size(), c.targets) << c.source;
    EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end())) << c.source;
    EXPECT_EQ(std::adjacent_find(targets.begin(), targets.end()), targets.end()) << c.source;
    EXPECT_EQ(smaller_targets_from(reg, c.source), c.smaller) << c.source;
  }
  // Every target listed for "jpeg" comes from its seven direct routes.
  EXPECT_THAT(targets_from(reg, "jpeg"),
              ElementsAre("hocr", "no-background", "searchable-pdf", "tsv", "txt", "upscaled-2x",
                          "upscaled-4x"));
  // Chains count as targets; sorting is by bytes, digits before letters.
  EXPECT_THAT(targets_from(reg, "mobi"), ::testing::Contains("docx"));
  // Sorting is by bytes, so "avif" comes first in the cr2 list.
  EXPECT_EQ(targets_from(reg, "cr2").front(), "avif");
}

// The order follows targets_from(registry, "pdf"), which is sorted, so "cbz" comes first and "wav"
// last.
TEST(Queries, PdfIntents) {
  using I = Intent;
  EXPECT_THAT(pdf_intents(registry()),
              ElementsAre(I{"cbz", "comic book"}, I{"csv", "convert"},
                          I{"docx", "reflow to editable"}, I{"jpg", "rasterize"},
                          I{"mp3", "read aloud (AI)"}, I{"odt", "reflow to editable"},
                          I{"pdfa", "archive (PDF/A)"}, I{"png", "rasterize"},
                          I{"searchable-pdf", "OCR (searchable PDF)"}, I{"svg", "vectorize"},
                          I{"tiff", "rasterize"}, I{"txt", "extract text"},
                          I{"wav", "read aloud (AI)"}));
}

// Eight threads race on first access; each must get the same object, and its sizes must match
// those of the test-local registry built from the same table.
TEST(ProcessRegistry, BuiltOnceAndSharedAcrossThreads) {
  const EngineRegistry* seen[8] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &*ENGINE_REGISTRY; });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(ENGINE_REGISTRY->routes.size(), 1829u);
  EXPECT_EQ(ENGINE_REGISTRY->chains.size(), 919u);
}

}  // namespace
}  // namespace vantorix::engine_registry
