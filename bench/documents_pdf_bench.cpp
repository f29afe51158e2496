// Long documents to PDF with `vantorix convert` through the development origin's documents
// pack (pandoc and LibreOffice, each in its box), against LibreOffice converting the same
// content on its own (`soffice --headless --convert-to pdf`, with a profile that a first run
// made): a plain text file of 30,000 lines (1.9 MB), an HTML page of 20,000 sections with
// identifiers (2 MB, as documentation generators write them) and an EPUB of 1 MB, whose
// content LibreOffice, which reads no EPUB, gets as the HTML page the EPUB was made from.
// The goal is under 2x for each. Beside them, a DOCX of one line of text and 300 unreferenced
// 8 x 8 pictures against the same DOCX without them, both through `vantorix convert` (goal
// under 2x: the pictures' headers are read before LibreOffice decodes any, all together). A
// round takes minutes, so scripts/bench runs this one only when it is named.
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "frontend_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 2;
constexpr double kGoal = 2.0;

struct Document {
  std::string name;      // of the benchmark and the figures
  fs::path input;        // converted by vantorix
  fs::path same_content; // converted by LibreOffice alone
  std::vector<double> vantorix_ms, soffice_ms;
};

struct Setup {
  fs::path root, origin, profile;
  std::vector<Document> documents;
  // The letter with its 300 pictures and without them, through vantorix both.
  std::vector<double> pictures_ms, letter_ms;
};

// pictures.py FOLDER: FOLDER/letter.docx, one line of text, and FOLDER/pictures.docx, the
// same with 300 distinct 8 x 8 PNG pictures that nothing refers to.
constexpr const char* kPicturesScript = R"(import os, struct, sys, zipfile, zlib
def png(seed):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes((x * 30 + y * 7 + seed) % 256 for x in range(24)) for y in range(8))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
ns = "http://schemas.openxmlformats.org/"
parts = {
    "[Content_Types].xml": '<Types xmlns="%spackage/2006/content-types"><Default Extension="rels" '
    'ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" '
    'ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/><Override '
    'PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
    'wordprocessingml.document.main+xml"/></Types>' % ns,
    "_rels/.rels": '<Relationships xmlns="%spackage/2006/relationships"><Relationship Id="r1" Type="%s'
    'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>' % (ns, ns),
    "word/document.xml": '<w:document xmlns:w="%swordprocessingml/2006/main"><w:body><w:p><w:r><w:t>One '
    'line of text.</w:t></w:r></w:p></w:body></w:document>' % ns,
}
for name, pictures in (("letter.docx", 0), ("pictures.docx", 300)):
    with zipfile.ZipFile(os.path.join(sys.argv[1], name), "w", zipfile.ZIP_DEFLATED) as z:
        for part, text in parts.items():
            z.writestr(part, text)
        for i in range(pictures):
            z.writestr("word/media/image%d.png" % (i + 1), png(i))
)";
std::optional<Setup> setup;

// Words of random letters, so that neither the text nor the EPUB's compression is trivial.
class Words {
 public:
  std::string line(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      const int length = std::uniform_int_distribution<int>(2, 9)(random_);
      for (int k = 0; k < length; ++k) out += static_cast<char>('a' + letter_(random_));
    }
    return out;
  }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  std::mt19937 random_{20261213};
  std::uniform_int_distribution<int> letter_{0, 25};
};

void write_inputs(const fs::path& dir, Words& words) {
  std::ofstream text(dir / "long.txt");
  for (int i = 0; i < 30000; ++i) text << words.line(words.between(6, 14)) << '\n';

  std::ofstream page(dir / "sections.html");
  page << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Reference</title></head><body>\n";
  for (int i = 0; i < 20000; ++i) {
    page << fmt::format(
        "<section id=\"s{0}\"><h2>Section {0}<a href=\"#s{0}\">¶</a></h2><p>{1}</p></section>\n",
        i, words.line(3));
  }
  page << "</body></html>\n";

  // Chapters of sections of paragraphs; pandoc's EPUB writer gives every heading a section.
  std::ofstream book(dir / "book.html");
  book << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Book</title></head><body>\n";
  for (int chapter = 0; chapter < 43; ++chapter) {
    book << fmt::format("<h1>Chapter {}</h1>\n", chapter);
    for (int section = 0; section < 40; ++section) {
      book << fmt::format("<h2>Part {}.{}</h2>\n", chapter, section);
      for (int p = 0; p < 3; ++p) book << "<p>" << words.line(40) << "</p>\n";
    }
  }
  book << "</body></html>\n";
}

std::string tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

std::expected<Setup, std::string> prepare() {
  Setup s;
  s.root = bench_real::fresh_root("documents-pdf");
  s.origin = s.root / "origin";
  s.profile = s.root / "soffice-profile";
  const bench_real::Run origin = bench_real::run({fs::path(VANTORIX_SOURCE_DIR) / "tools/dev-origin/build-origin",
                                                  "--signer", VANTORIX_SIGNER, s.origin.string()});
  if (!origin.ok) return std::unexpected("the development origin did not build: " + tail(origin.log));
  fs::create_directories(s.root / "in");
  fs::create_directories(s.root / "out");
  Words words;
  write_inputs(s.root / "in", words);
  const bench_real::Run pictures = bench_real::run({"python3", "-c", kPicturesScript, (s.root / "in").string()});
  if (!pictures.ok) return std::unexpected("python3 did not make the DOCX files: " + tail(pictures.log));
  const bench_real::Run epub = bench_real::run(
      {"pandoc", "-f", "html", "-t", "epub3", "-o", (s.root / "in" / "book.epub").string(),
       (s.root / "in" / "book.html").string()});
  if (!epub.ok) return std::unexpected("pandoc did not make the EPUB: " + tail(epub.log));

  // The first conversion installs the documents pack, the first run of LibreOffice makes its
  // profile: the figures are of later ones.
  std::ofstream(s.root / "in" / "small.md") << "# Small\n\nA few words.\n";
  const bench_real::Run first = bench_real::run(
      {VANTORIX_PROGRAM, "convert", (s.root / "in" / "small.md").string(), "--to", "pdf", "--origin",
       s.origin.string(), "--out", (s.root / "out" / "small.pdf").string()});
  if (!first.ok) return std::unexpected("`vantorix convert` did not convert: " + tail(first.log));
  const bench_real::Run warm = bench_real::run(
      {"soffice", "--headless", "-env:UserInstallation=file://" + s.profile.string(), "--convert-to",
       "pdf", "--outdir", (s.root / "soffice").string(), (s.root / "in" / "small.md").string()});
  if (!warm.ok) return std::unexpected("LibreOffice did not convert: " + tail(warm.log));

  const fs::path in = s.root / "in";
  s.documents = {{"text of 30,000 lines", in / "long.txt", in / "long.txt", {}, {}},
                 {"HTML page of 20,000 sections", in / "sections.html", in / "sections.html", {}, {}},
                 {"EPUB", in / "book.epub", in / "book.html", {}, {}}};
  return s;
}

void BM_DocumentToPdf(benchmark::State& state, std::size_t index) {
  Setup& s = *setup;
  Document& d = s.documents[index];
  const fs::path out = s.root / "out" / (d.input.stem().string() + ".pdf");
  for (auto _ : state) {
    fs::remove(out);
    const bench_real::Run ours = bench_real::run({VANTORIX_PROGRAM, "convert", d.input.string(), "--to",
                                                  "pdf", "--origin", s.origin.string(), "--out",
                                                  out.string()});
    if (!ours.ok || !fs::exists(out)) {
      state.SkipWithError(("`vantorix convert` failed: " + tail(ours.log)).c_str());
      return;
    }
    const bench_real::Run alone = bench_real::run(
        {"soffice", "--headless", "-env:UserInstallation=file://" + s.profile.string(), "--convert-to",
         "pdf", "--outdir", (s.root / "soffice").string(), d.same_content.string()});
    if (!alone.ok) {
      state.SkipWithError(("LibreOffice failed: " + tail(alone.log)).c_str());
      return;
    }
    d.vantorix_ms.push_back(ours.wall_ms);
    d.soffice_ms.push_back(alone.wall_ms);
  }
  state.counters["vantorix_s"] = bench_real::median(d.vantorix_ms) / 1000;
  state.counters["soffice_s"] = bench_real::median(d.soffice_ms) / 1000;
}

void BM_PackedPictures(benchmark::State& state) {
  Setup& s = *setup;
  const auto convert = [&](const char* name) {
    const fs::path out = s.root / "out" / (fs::path(name).stem().string() + ".pdf");
    fs::remove(out);
    const bench_real::Run run = bench_real::run({VANTORIX_PROGRAM, "convert", (s.root / "in" / name).string(),
                                                 "--to", "pdf", "--origin", s.origin.string(), "--out",
                                                 out.string()});
    return run.ok && fs::exists(out) ? std::optional<double>(run.wall_ms) : std::nullopt;
  };
  for (auto _ : state) {
    const auto with = convert("pictures.docx");
    const auto without = convert("letter.docx");
    if (!with || !without) {
      state.SkipWithError("`vantorix convert` of the letter failed");
      return;
    }
    s.pictures_ms.push_back(*with);
    s.letter_ms.push_back(*without);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const char* tool : {"soffice", "pandoc", "bwrap"}) {
    if (bench_real::run({"sh", "-c", fmt::format("command -v {} >/dev/null", tool)}).ok) continue;
    fmt::print("documents to PDF: skipped: {} is not installed\n", tool);
    return 0;
  }
  auto prepared = prepare();
  if (!prepared) {
    fmt::print("documents to PDF: skipped: {}\n", prepared.error());
    return 0;
  }
  setup = std::move(*prepared);
  for (std::size_t i = 0; i < setup->documents.size(); ++i) {
    benchmark::RegisterBenchmark(fmt::format("BM_DocumentToPdf/{}", setup->documents[i].input.extension().string().substr(1)).c_str(),
                                 BM_DocumentToPdf, i)
        ->Iterations(kRounds)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_PackedPictures", BM_PackedPictures)
      ->Iterations(kRounds)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("Documents to PDF, vantorix convert against LibreOffice alone on the same content, "
             "median of {} rounds:\n", kRounds);
  for (const Document& d : setup->documents) {
    if (d.vantorix_ms.empty()) continue;
    const double ours = bench_real::median(d.vantorix_ms), alone = bench_real::median(d.soffice_ms);
    fmt::print("  {:30} ({:.1f} MB)  {:7.1f} s against {:7.1f} s: {:.2f}x; goal under {}x: {}\n", d.name,
               static_cast<double>(fs::file_size(d.input)) / 1e6, ours / 1000, alone / 1000, ours / alone,
               kGoal, ours / alone < kGoal ? "met" : "missed");
  }
  if (!setup->pictures_ms.empty()) {
    const double with = bench_real::median(setup->pictures_ms), without = bench_real::median(setup->letter_ms);
    fmt::print("A DOCX of one line and 300 packed pictures against the same without them, both through "
               "vantorix convert:\n  {:.1f} s against {:.1f} s: {:.2f}x; goal under {}x: {}\n",
               with / 1000, without / 1000, with / without, kGoal, with / without < kGoal ? "met" : "missed");
  }
  return 0;
}
