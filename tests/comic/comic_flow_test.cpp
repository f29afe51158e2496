// Comic books end to end through convert_file: CBZ and CBR to PDF and EPUB, CBR repacked as
// CBZ, and PDF to CBZ, against the test origin, whose fake wrappers unpack and pack tar
// archives, split a PDF into page files, copy pages to pictures, list the pictures in a
// "PDF" and copy the page list as the "EPUB".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "orchestrator/batch_steps.h"
#include "orchestrator/comic_flow.h"
#include "orchestrator/orchestrator.h"
#include "event_text.h"
#include "test_origin.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace vantorix;
using orchestrator::ProgressEvent;

namespace {

// Builds a fake PNG file: the eight-byte PNG signature followed by the tag. The flow sees it as a
// picture, and the fake wrappers read tags such as "fake:warn" or "fake:pdf-fail" from the content
// to choose how to behave.
std::string png(std::string_view tag) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tag);
}
std::string jpg(std::string_view tag) { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(tag); }

// One member of the archive that tar_v7 writes. Only '0', '2' and '6' are used as types; folders
// get type '5' from their trailing slash.
struct TarEntry {
  std::string name;  // a name ending in "/" is a folder
  std::string content;
  char type = '0';   // '2': a symbolic link to `content`; '6': a FIFO
};

// An old-style tar archive: no format marker, so detection goes by the file's extension, as
// for a comic archive whose content it cannot tell apart.
std::string tar_v7(const std::vector<TarEntry>& entries) {
  // Each member is a 512-byte header. Only regular files are followed by their content, padded to
  // a multiple of 512. Two zero blocks end the archive.
  std::string out;
  for (const TarEntry& entry : entries) {
    const bool folder = entry.name.ends_with("/");
    std::string header(512, '\0');
    const auto put = [&header](std::size_t at, std::string_view text) {
      std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
    };
    // Field offsets follow the classic tar header: name at 0, mode 100, uid 108, gid 116, size
    // 124, mtime 136, checksum 148, type 156, link name 157. The name must fit in 100 bytes.
    put(0, entry.name);
    put(100, folder ? "0000755" : "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Links and FIFOs record a size of zero and carry no data blocks. A link's target goes in the
    // link-name field instead.
    const bool special = entry.type != '0';
    put(124, fmt::format("{:011o}", folder || special ? 0 : entry.content.size()));
    // A fixed modification time, so every archive built from the same entries is byte-identical.
    put(136, fmt::format("{:011o}", 1700000000));
    // The checksum is the byte sum of the header with its own field counted as eight spaces. It is
    // written as six octal digits and a NUL, and the eighth byte keeps its space.
    put(148, "        ");
    header[156] = folder ? '5' : entry.type;
    if (entry.type == '2') put(157, entry.content);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    put(148, fmt::format("{:06o}", sum));
    header[154] = '\0';
    out += header;
    if (!folder && !special) {
      out += entry.content;
      // Pads the content to the next 512 boundary: a 12-byte page gets 500 zero bytes, and a
      // 512-byte one gets none, thanks to the outer % 512.
      out.append((512 - entry.content.size() % 512) % 512, '\0');
    }
  }
  // Two empty 512-byte blocks mark the end of the archive for tar readers.
  out.append(1024, '\0');
  return out;
}

using vantorix::test_support::lines_of;
using vantorix::test_support::read_file;

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
  // Only standard output is captured; a command's stderr reaches the test's stderr unless the
  // command redirects it. A failed popen yields an empty string.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  // Reads until fread returns 0, so the whole output is collected whatever its size.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The member names of an archive the fake "bin/archive-create" wrote (a tar).
std::vector<std::string> members(const fs::path& archive) {
  // Lists members with the system tar, in archive order, one per line.
  return lines_of(run(fmt::format("tar -tf '{}'", archive.string())));
}
std::string member(const fs::path& archive, const std::string& name) {
  // -O writes the named member's bytes to standard output rather than to disk.
  return run(fmt::format("tar -xOf '{}' '{}'", archive.string(), name));
}

using test_origin::event_text;

// Each test gets its own folder under a per-process root. The fake engines log every run to
// engine.log there, and the conversions are driven through convert_file with a shared cancel flag
// and recorded progress events.
class ComicFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent runs of this binary apart. remove_all clears a
    // leftover folder from an earlier run with the same id.
    root_ = fs::temp_directory_path() / fmt::format("vantorix-comic-{}", ::getpid());
    fs::remove_all(root_);
    ASSERT_TRUE(test_origin::build_test_origin(root_ / "origin"));
    // A second origin lacks the "images" pack, for the missing-pack test.
    test_origin::OriginOptions no_images;
    no_images.missing = {"images"};
    ASSERT_TRUE(test_origin::build_test_origin(root_ / "origin-no-images", no_images));
    // TMPDIR points scratch files into root_/tmp, where TearDown looks for leftover "mc-comic-"
    // folders.
    fs::create_directories(root_ / "tmp");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  // TMPDIR goes back to the folder root_ was made in, which a repeated run (--gtest_repeat)
  // starts from again.
  static void TearDownTestSuite() {
    fs::remove_all(root_);
    ::setenv("TMPDIR", root_.parent_path().c_str(), 1);
  }

  void SetUp() override {
    // work_ is named after the test, so tests never share inputs, outputs, installed packs or
    // engine logs.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = root_ / info->name();
    fs::create_directories(work_ / "in");
    ::setenv("VANTORIX_APP_DATA_DIR", (work_ / "appdata").c_str(), 1);
    ::setenv("FAKE_ENGINE_LOG", (work_ / "engine.log").c_str(), 1);
  }

  // Nothing of a call may outlive it but its output: no scratch folder, no staging file.
  void TearDown() override {
    // A scratch folder of the flow starts with "mc-comic-"; any one still present means a call
    // leaked it.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "tmp")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("mc-comic-")) << entry.path();
    }
    // Staging files carry ".part." in their name until committed; one left in work_ means an
    // output was not cleaned up.
    for (const auto& entry : fs::recursive_directory_iterator(work_)) {
      EXPECT_EQ(entry.path().filename().string().find(".part."), std::string::npos) << entry.path();
    }
  }

  fs::path input(const std::string& name, const std::string& content) {
    const fs::path path = work_ / "in" / name;
    // Binary mode keeps the fake archive bytes exactly as built, NUL padding included.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs one conversion with the default origin unless one is given. Earlier events are dropped
  // first, so event_lines shows only this call.
  orchestrator::ConvertOutcome convert(const fs::path& in, std::string target,
                                       common::ConvertOptions options = {},
                                       common::CollisionPolicy policy = common::CollisionPolicy::Suffix,
                                       std::optional<fs::path> output = std::nullopt,
                                       fs::path origin = {}) {
    events_.clear();
    orchestrator::ConvertRequest request;
    request.input = in;
    request.target = std::move(target);
    request.origin = origin.empty() ? root_ / "origin" : origin;
    request.output = std::move(output);
    request.policy = policy;
    request.options = std::move(options);
    request.cancel = cancel_;
    // on_event_ runs before the event is stored, so a test can set cancel_ from inside the flow's
    // progress report.
    request.progress = [this](ProgressEvent event) {
      if (on_event_) on_event_(event);
      events_.push_back(std::move(event));
    };
    return orchestrator::convert_file(request);
  }

  // Events rendered as text, without Downloading ones. The expected lists then hold only
  // detection, engine, caveat, pack and progress lines.
  std::vector<std::string> event_lines() const {
    std::vector<std::string> lines;
    for (const auto& event : events_) {
      if (!std::holds_alternative<ProgressEvent::Downloading>(event.value)) {
        lines.push_back(event_text(event));
      }
    }
    return lines;
  }

  // Swaps the installed pack's splitter ("bin/pdf-tools", installed by a first conversion)
  // for a shell script.
  void swap_splitter(const std::string& script) {
    // Takes the last file named "pdf-tools" under the installed pack. A conversion must already
    // have installed it, or the assert fails.
    fs::path splitter;
    for (const auto& entry : fs::recursive_directory_iterator(work_ / "appdata" / "packs" / "pdftools")) {
      if (entry.path().filename() == "pdf-tools") splitter = entry.path();
    }
    ASSERT_FALSE(splitter.empty());
    // Removes the installed file first, so the script is written as a new file rather than into
    // the installed one. owner_all then makes it executable. Scripts take the output folder as
    // "$2".
    fs::remove(splitter);
    std::ofstream(splitter) << "#!/bin/sh\n" << script;
    fs::permissions(splitter, fs::perms::owner_all);
  }

  std::vector<std::string> engine_log() const { return lines_of(read_file(work_ / "engine.log")); }
  // The logged runs of one wrapper program.
  std::vector<std::string> runs_of(std::string_view program) const {
    std::vector<std::string> runs;
    for (const auto& line : engine_log()) {
      // Log lines have the form "program|...", so the prefix with the bar selects one wrapper
      // without matching longer names that start the same.
      if (line.starts_with(fmt::format("{}|", program))) runs.push_back(line);
    }
    return runs;
  }

  // Shared by every test of the suite; set once in SetUpTestSuite.
  static inline fs::path root_;
  fs::path work_;
  // A fresh flag for each test object; setting it cancels the conversion that convert() is
  // running.
  scheduler::CancelFlag cancel_ = scheduler::new_cancel_flag();
  std::function<void(const ProgressEvent&)> on_event_;
  std::vector<ProgressEvent> events_;
};

// Twelve JPEG pages added from 12 down to 1, so the archive order is neither natural nor plain
// text order. ComicInfo.xml comes first and is metadata, not a page.
const std::vector<TarEntry> kTwelvePages = [] {
  std::vector<TarEntry> entries = {{"ComicInfo.xml", "<?xml version=\"1.0\"?><ComicInfo/>"}};
  for (int k = 12; k >= 1; --k) entries.push_back({fmt::format("{}.jpg", k), jpg(fmt::format("page {}", k))});
  return entries;
}();

// The fake builder's "PDF" for kTwelvePages: a header, then one "page N.jpg" line per page in
// natural order (2 before 10).
std::string twelve_page_pdf() {
  std::string text = "%PDF-1.4\n";
  for (int k = 1; k <= 12; ++k) text += fmt::format("page {}.jpg\n", k);
  return text;
}

TEST_F(ComicFlowTest, ComicArchivesBecomePdfsWithPagesInNaturalOrder) {
  // The same tar bytes under both extensions: detection goes by extension, so both are read as
  // comic archives.
  for (const std::string source : {"cbz", "cbr"}) {
    SCOPED_TRACE(source);
    const fs::path in = input("book." + source, tar_v7(kTwelvePages));
    auto out = convert(in, "pdf");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, work_ / "in" / "book.pdf");
    EXPECT_EQ(read_file(*out), twelve_page_pdf());

    // Unpacking reports 0 to 0.5 and building 0.5 to 1. The last "1" is the whole conversion's
    // end.
    const std::vector<std::string> expected = {
        "Detected " + source + " Extension", "EngineChosen ComicArchive",
        "Caveat Each page becomes one PDF page, in file-name order.",
        "PackReady archives", "0", "0.5", "PackReady images", "0.5", "1", "1"};
    EXPECT_EQ(event_lines(), expected);
    // Removed so the next source also writes book.pdf rather than a suffixed name.
    fs::remove(*out);
  }
  // Quality reaches the PDF builder only when it is set.
  const auto builds = runs_of("images-to-pdf");
  ASSERT_EQ(builds.size(), 2u);
  // Only the first run is checked; neither run set a quality.
  EXPECT_EQ(builds[0].find("MC_QUALITY"), std::string::npos) << builds[0];
}

TEST_F(ComicFlowTest, PdfBuildGetsTheQualityAndAcceptsWarnings) {
  // The "fake:warn" tag makes the fake builder end with a warning status, which the flow must
  // accept as success.
  const fs::path in = input("book.cbz", tar_v7({{"1.png", png("fake:warn")}}));
  common::ConvertOptions options;
  options.quality = 85;
  auto out = convert(in, "pdf", options);
  ASSERT_TRUE(out) << out.error();
  const auto builds = runs_of("images-to-pdf");
  ASSERT_EQ(builds.size(), 1u);
  // The trailing space shows that the value is exactly 85 and is followed by the next logged
  // field.
  EXPECT_NE(builds[0].find("MC_QUALITY=85 "), std::string::npos) << builds[0];
  // The output path reaches the builder as an absolute path.
  EXPECT_NE(builds[0].find("|/"), std::string::npos) << builds[0];
}

TEST_F(ComicFlowTest, ComicArchivesBecomeEpubsBuiltFromThePageList) {
  for (const std::string source : {"cbz", "cbr"}) {
    SCOPED_TRACE(source);
    // The quotes in the file name test the title escaping: the front matter turns them into single
    // quotes. notes.txt is not a picture, so it is not a page.
    const fs::path in = input("My \"Best\" Book." + source,
                              tar_v7({{"notes.txt", "read me"},
                                      {"ch1/", ""},
                                      {"ch1/10.png", png("ten")},
                                      {"ch1/9.png", png("nine")},
                                      {"cover.jpg", jpg("cover")}}));
    auto out = convert(in, "epub");
    ASSERT_TRUE(out) << out.error();
    // Pages sort by full path in natural order: ch1/9.png, ch1/10.png, then cover.jpg. Each keeps
    // its extension under the new name.
    EXPECT_EQ(*out, work_ / "in" / "My \"Best\" Book.epub");
    // Each page is referred to by a name of the flow's own, in page order.
    EXPECT_EQ(read_file(*out),
              "---\ntitle: \"My 'Best' Book\"\n---\n\n"
              "![](pages/p00001.png)\n\n![](pages/p00002.png)\n\n![](pages/p00003.jpg)\n\n");
    // Unlike the PDF path, there is no 0.5 at the start of the build stage; the documents pack is
    // followed straight by 1.
    const std::vector<std::string> expected = {
        "Detected " + source + " Extension", "EngineChosen ComicArchive",
        "Caveat Pages stay as pictures, so text won't resize to fit your screen like a novel.",
        "PackReady archives", "0", "0.5", "PackReady documents", "1", "1"};
    EXPECT_EQ(event_lines(), expected);
    fs::remove(*out);
  }
  // The builder ran in the call's scratch folder, which is gone now.
  const auto builds = runs_of("pandoc-convert");
  ASSERT_EQ(builds.size(), 2u);
  // The builder reads a relative comic.md and writes to an absolute output path. Its working
  // folder is the call's scratch folder.
  EXPECT_NE(builds[0].find("|comic.md /"), std::string::npos) << builds[0];
  EXPECT_NE(builds[0].find("/mc-comic-"), std::string::npos) << builds[0];
}

TEST_F(ComicFlowTest, EpubFromRelativePathsLandsBesideTheOutput) {
  input("book.cbz", tar_v7({{"1.png", png("one")}}));
  // The working directory is restored before any assert, so a failure cannot leave later tests
  // running in work_.
  const fs::path here = fs::current_path();
  fs::current_path(work_);
  auto out = convert("in/book.cbz", "epub", {}, common::CollisionPolicy::Suffix, fs::path("out.epub"));
  fs::current_path(here);
  ASSERT_TRUE(out) << out.error();
  // The returned path keeps the relative form it was given.
  EXPECT_EQ(*out, fs::path("out.epub"));
  EXPECT_EQ(read_file(work_ / "out.epub"), "---\ntitle: \"book\"\n---\n\n![](pages/p00001.png)\n\n");
}

// A page name that closes the link and adds a line must not make the book embed another
// file: the fake builder refuses plain references outside its working folder.
TEST_F(ComicFlowTest, HostilePageNameStaysOneReference) {
  // 22 bytes, within the 100-byte tar name field. Natural order still puts it between 1.png and
  // 3.png.
  const std::string hostile = "2.png)\n\n![](/etc/passwd";
  const fs::path in =
      input("book.cbz", tar_v7({{"1.png", png("one")}, {hostile, png("two")}, {"3.png", png("three")}}));
  auto out = convert(in, "epub");
  ASSERT_TRUE(out) << out.error();
  // The page list holds only flow-made names, so the hostile name never reaches the Markdown text.
  const std::string list = read_file(*out);
  EXPECT_EQ(list,
            "---\ntitle: \"book\"\n---\n\n![](pages/p00001.png)\n\n"
            "![](pages/p00002.png)\n\n![](pages/p00003.png)\n\n");
}

// Only the regular files an archive holds are pages: a link to a picture elsewhere on the
// disk, or a FIFO, is neither followed nor opened.
TEST_F(ComicFlowTest, LinksAndOtherNonFilesAreNeverPages) {
  // A real picture outside the archive; 2.png links to it by absolute path.
  const fs::path outside = input("outside.png", png("outside"));
  const std::vector<TarEntry> entries = {{"1.png", png("one")},
                                         {"2.png", outside.string(), '2'},
                                         {"3.png", png("three")},
                                         {"4.png", "", '6'},
                                         {"5.png", "1.png", '2'}};
  auto pdf = convert(input("book.cbz", tar_v7(entries)), "pdf");
  ASSERT_TRUE(pdf) << pdf.error();
  // The PDF list keeps the archive's own names, and only the two regular files appear: the outside
  // link, the FIFO and even the in-archive link to 1.png are dropped.
  EXPECT_EQ(read_file(*pdf), "%PDF-1.4\npage 1.png\npage 3.png\n");
  auto epub = convert(input("book.cbr", tar_v7(entries)), "epub");
  ASSERT_TRUE(epub) << epub.error();
  // The same entries as a .cbr give two EPUB pages, renumbered p00001 and p00002.
  EXPECT_EQ(read_file(*epub), "---\ntitle: \"book\"\n---\n\n![](pages/p00001.png)\n\n![](pages/p00002.png)\n\n");

  // Links in the split of a PDF are not pages either.
  const fs::path book = input("book.pdf", "%PDF-1.7\nfake:page\n");
  // This first conversion installs the pdftools pack that swap_splitter replaces. Its output makes
  // the next one land at book (1).cbz.
  ASSERT_TRUE(convert(book, "cbz"));
  swap_splitter("echo one > \"$2/page-1.pdf\"\nln -s '" + outside.string() + "' \"$2/page-2.pdf\"\n");
  auto cbz = convert(book, "cbz");
  ASSERT_TRUE(cbz) << cbz.error();
  // Only the regular page-1.pdf was rendered; the symlinked page-2.pdf was skipped.
  EXPECT_EQ(members(*cbz), std::vector<std::string>{"p00001.jpg"});
}

TEST_F(ComicFlowTest, CbrIsRepackedWithEverythingItHeld) {
  const fs::path in = input("book.cbr", tar_v7({{"notes.txt", "n"},
                                                {"10.png", png("ten")},
                                                {"chapter/", ""},
                                                {"chapter/a.png", png("a")},
                                                {"9.png", png("nine")}}));
  auto out = convert(in, "cbz");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, work_ / "in" / "book.cbz");
  // Repacking keeps every member, folders and non-pictures too. Pictures are ordered naturally (9
  // before 10), then the rest.
  const std::vector<std::string> expected_members = {"9.png", "10.png", "chapter/", "chapter/a.png",
                                                     "notes.txt"};
  EXPECT_EQ(members(*out), expected_members);
  EXPECT_EQ(member(*out, "10.png"), png("ten"));
  // The archives pack is reported twice, once for extracting (0 to 0.5) and once for creating (0.5
  // to 1).
  const std::vector<std::string> expected = {
      "Detected cbr Extension", "EngineChosen ComicArchive", "PackReady archives", "0", "0.5",
      "PackReady archives", "0.5", "1", "1"};
  EXPECT_EQ(event_lines(), expected);
}

TEST_F(ComicFlowTest, PdfBecomesCbzOfRenderedPagesInPageOrder) {
  std::string pdf = "%PDF-1.7\n";
  // Each "fake:page" line is one page for the fake splitter, giving page-1.pdf to page-12.pdf.
  for (int k = 0; k < 12; ++k) pdf += "fake:page\n";
  const fs::path in = input("book.pdf", pdf);
  common::ConvertOptions options;
  options.resolution = 150;
  auto out = convert(in, "cbz", options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, work_ / "in" / "book.cbz");

  std::vector<std::string> expected_members;
  // Pages are named p00001.jpg to p00012.jpg with five zero-padded digits.
  for (int k = 1; k <= 12; ++k) expected_members.push_back(fmt::format("p{:05}.jpg", k));
  EXPECT_EQ(members(*out), expected_members);
  // page-2.pdf was rendered second, not page-10.pdf.
  EXPECT_EQ(member(*out, "p00002.jpg"), "page 2 of book.pdf\n");
  EXPECT_EQ(member(*out, "p00012.jpg"), "page 12 of book.pdf\n");

  const auto renders = runs_of("pdf-render");
  ASSERT_EQ(renders.size(), 12u);
  // The second render was of page-2.pdf, so split files are handled in natural order and not text
  // order.
  EXPECT_NE(renders[1].find("/split/page-2.pdf "), std::string::npos) << renders[1];
  EXPECT_NE(renders[0].find("MC_RESOLUTION=150"), std::string::npos) << renders[0];
  const auto splits = runs_of("pdf-tools");
  ASSERT_EQ(splits.size(), 1u);
  // The split runs once for the whole PDF, with an absolute output folder.
  EXPECT_TRUE(splits[0].starts_with("pdf-tools|split /")) << splits[0];
}

TEST_F(ComicFlowTest, OnePagePdfReportsEachStageRange) {
  // The splitter's status 3 is taken as a warning, so the conversion still succeeds.
  const fs::path in = input("one.pdf", "%PDF-1.7\nfake:warn\n");  // the splitter exits 3
  auto out = convert(in, "cbz");
  ASSERT_TRUE(out) << out.error();
  // Detected by content magic. The split covers 0 to 0.1 and rendering up to 0.85; a single page
  // jumps straight there. Packing covers 0.85 to 1.
  const std::vector<std::string> expected = {
      "Detected pdf Magic", "EngineChosen ComicArchive",
      "Caveat The pages become pictures, so the text won't be selectable any more.",
      "PackReady pdftools", "0", "0.1",
      "PackReady documents", "0.85", "PackReady archives", "0.85", "1", "1"};
  EXPECT_EQ(event_lines(), expected);
}

// A splitter that succeeds but writes only a folder: the folder is not a page.
TEST_F(ComicFlowTest, SplitWithoutPageFilesFails) {
  const fs::path in = input("book.pdf", "%PDF-1.7\n");
  // Installs the pack so that swap_splitter can replace the splitter.
  ASSERT_TRUE(convert(in, "cbz"));
  // The script succeeds but makes page-1.pdf a folder, which has the page name but is not a page.
  swap_splitter("mkdir \"$2/page-1.pdf\"\n");

  auto out = convert(in, "cbz");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "split produced no pages \u2014 the PDF may be empty or unreadable");
}

TEST_F(ComicFlowTest, FailuresEndWithTheirMessageAndLeaveNothing) {
  // One failing conversion. The tags in a name or in content tell the fake wrappers how to fail.
  struct Case {
    std::string name;
    std::string content;
    std::string target;
    std::string render;  // MC_FAKE_RENDER
    std::string message;
  };
  // Three pages, so FAKE_RENDER can fail at page 2 or 3 after earlier pages succeed.
  const std::string pdf = "%PDF-1.7\nfake:page\nfake:page\nfake:page\n";
  const std::vector<Case> cases = {
      {"meta.cbz", tar_v7({{"ComicInfo.xml", "<ComicInfo/>"}, {"a.txt", "text"}}), "pdf", "",
       "no page images were found in this comic archive \u2014 it may be empty, or hold only "
       "metadata files"},
      {"empty.cbr", tar_v7({{"empty/", ""}}), "cbz", "",
       "the comic archive is empty \u2014 there is nothing to repack"},
      {"broken.cbz", tar_v7({{"1.png", png("x")}}) + "fake:fail", "pdf", "",
       "archive extract failed: fake archive-extract: cannot read broken.cbz"},
      {"bad-page.cbz", tar_v7({{"1.png", png("fake:pdf-fail")}}), "pdf", "",
       "pdf images\u2192pdf failed: fake images-to-pdf: cannot place 1.png"},
      {"quiet-page.cbz", tar_v7({{"1.png", png("fake:pdf-quiet")}}), "pdf", "",
       "pdf images\u2192pdf failed \u2014 the PDF may be encrypted (wrong/no password), corrupt, "
       "or otherwise unreadable"},
      {"nothing.cbz", tar_v7({{"1.png", png("fake:pdf-nothing")}}), "pdf", "",
       "writing " + (work_ / "in" / "nothing.pdf").string() +
           ": engine produced no output at the staged temp path"},
      {"fake:fail.cbz", tar_v7({{"1.png", png("x")}}), "epub", "",
       "building the EPUB failed: fake pandoc-convert: cannot build the book"},
      {"fake:quiet-fail.cbr", tar_v7({{"1.png", png("x")}}), "epub", "",
       "building the EPUB failed \u2014 one of the pages may be an image format the EPUB writer "
       "can't embed"},
      {"locked.pdf", "%PDF-1.7\nfake:fail\n", "cbz", "",
       "pdf split failed: fake pdf-tools: cannot split locked.pdf"},
      {"render.pdf", pdf, "cbz", "fail:2", "rendering a page failed: fake pdf-render: cannot render page 2"},
      {"quiet.pdf", pdf, "cbz", "quiet:1",
       "rendering a page failed \u2014 the PDF may be encrypted, corrupt, or have no renderable pages"},
      // Unlike the splitter, the renderer's status 3 is a failure.
      {"warn.pdf", pdf, "cbz", "warn:3",
       "rendering a page failed \u2014 the PDF may be encrypted, corrupt, or have no renderable pages"},
      {"none.pdf", pdf, "cbz", "none:3", "page 3 produced no image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::ConvertOptions options;
    // Passed as an extra option; the renderer sees it as MC_FAKE_RENDER, as the struct's comment
    // notes.
    if (!c.render.empty()) options.extra["FAKE_RENDER"] = c.render;
    auto out = convert(input(c.name, c.content), c.target, options);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.message);
    // No message may carry the "converter pack: " prefix; each is the flow's own text.
    EXPECT_EQ(out.error().find("converter pack: "), std::string::npos);
  }
  // Nothing was committed: the input folder holds the inputs alone.
  std::set<std::string> inputs;
  for (const Case& c : cases) inputs.insert(c.name);
  for (const auto& entry : fs::directory_iterator(work_ / "in")) {
    EXPECT_TRUE(inputs.contains(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(ComicFlowTest, MissingFlowPackFailsWithThePackManagerText) {
  const fs::path in = input("book.cbz", tar_v7({{"1.png", png("one")}}));
  // This origin has no "images" pack, so building the PDF cannot start.
  auto out = convert(in, "pdf", {}, common::CollisionPolicy::Suffix, std::nullopt,
                     root_ / "origin-no-images");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("images"), std::string::npos) << out.error();
  EXPECT_EQ(out.error().find("converter pack: "), std::string::npos) << out.error();
  // The builder never ran, since its pack was never installed.
  EXPECT_TRUE(runs_of("images-to-pdf").empty());
}

TEST_F(ComicFlowTest, InputThatIsNotAReadablePdfIsRefusedBeforeAnyPack) {
  const fs::path png_file = input("fake.pdf", png("not a pdf"));
  const fs::path unknown = input("unknown.zzz", "");
  const fs::path missing = work_ / "in" / "missing.pdf";
  // Content that is a PNG, an empty file with an unknown extension, and a path that does not
  // exist. Each must fail on reading, before any pack is fetched.
  const std::pair<fs::path, std::string> cases[] = {
      {png_file, png_file.string() + " is not a PDF (png); PDF operations need PDF inputs"},
      {unknown, "could not read " + unknown.string()},
      {missing, "read error: "},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(in);
    const auto cancel = scheduler::new_cancel_flag();
    std::vector<std::string> events;
    // Calls the comic flow directly with "pdf" as the source, bypassing convert_file's own
    // detection.
    auto out = orchestrator::convert_comic(
        "pdf", "cbz", in, work_ / "out.cbz", common::CollisionPolicy::Suffix, {}, root_ / "origin",
        cancel, [&](orchestrator::ArchiveEvent) { events.push_back("event"); });
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with(message)) << out.error();
    // No archive events were reported: the refusal comes before any stage starts.
    EXPECT_TRUE(events.empty());
  }
  // The pdftools pack was never installed into this test's app data.
  EXPECT_FALSE(fs::exists(work_ / "appdata" / "packs" / "pdftools"));
}

TEST_F(ComicFlowTest, CollisionPolicies) {
  const fs::path in = input("book.cbz", tar_v7({{"1.png", png("one")}}));
  input("book.pdf", "mine");

  auto skipped = convert(in, "pdf", {}, common::CollisionPolicy::Skip);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), (work_ / "in" / "book.pdf").string() + " already exists (skipped)");
  EXPECT_EQ(read_file(work_ / "in" / "book.pdf"), "mine");
  // Skip is decided only at commit, after the whole conversion ran, so the last progress line is
  // still "1".
  EXPECT_EQ(event_lines().back(), "1") << "the whole conversion ran first";

  // The default Suffix policy adds " (1)" before the extension.
  auto suffixed = convert(in, "pdf");
  ASSERT_TRUE(suffixed) << suffixed.error();
  EXPECT_EQ(*suffixed, work_ / "in" / "book (1).pdf");

  auto overwritten = convert(in, "pdf", {}, common::CollisionPolicy::Overwrite);
  ASSERT_TRUE(overwritten) << overwritten.error();
  // Overwrite replaces the user's "mine" with the one-page fake PDF.
  EXPECT_EQ(read_file(work_ / "in" / "book.pdf"), "%PDF-1.4\npage 1.png\n");
}

TEST_F(ComicFlowTest, OutputInAFolderThatIsMissingIsMade) {
  const fs::path in = input("book.cbr", tar_v7({{"1.png", png("one")}}));
  auto out = convert(in, "cbz", {}, common::CollisionPolicy::Suffix, work_ / "out" / "deep" / "x.cbz");
  ASSERT_TRUE(out) << out.error();
  // The missing folders out/deep were made before the commit.
  EXPECT_EQ(members(work_ / "out" / "deep" / "x.cbz"), std::vector<std::string>{"1.png"});
}

TEST_F(ComicFlowTest, CancelWhileAPageRenders) {
  const fs::path in = input("book.pdf", "%PDF-1.7\nfake:page\nfake:page\nfake:page\n");
  common::ConvertOptions options;
  // Each render sleeps, leaving time to cancel while one runs.
  options.extra["FAKE_RENDER"] = "sleep:2";
  // The cancel comes once page 2's render has started: the fake engine logs a run before
  // it sleeps.
  std::atomic<bool> returned = false;
  bool second_render_started = false;
  // Polls the engine log every 10 ms. It sets the cancel flag whether it saw the second render or
  // convert already returned.
  std::thread canceler([&] {
    while (!returned) {
      if (runs_of("pdf-render").size() >= 2) {
        second_render_started = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel_.set();
  });
  auto out = convert(in, "cbz", options);
  returned = true;
  canceler.join();
  // Read only after join, which orders the thread's write before this read.
  ASSERT_TRUE(second_render_started) << "page 2's render did not start";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "comic conversion canceled");
  // Page 2's render sleeps longer than the test may run: the cancel stopped it.
  EXPECT_EQ(runs_of("pdf-render").size(), 2u);
}

// The bounds of a whole conversion: the free space of the disk it writes to, its time in all,
// and its page count, checked before any page is rendered.
TEST_F(ComicFlowTest, AConversionIsBoundedAsAWhole) {
  // Three cases run in order on the same book. The first installs the pdftools pack that the third
  // case's swap_splitter needs.
  const fs::path book = input("book.pdf", "%PDF-1.7\nfake:page\nfake:page\nfake:page\n");
  const std::string too_many = fmt::format("book.pdf has {} pages; a comic conversion takes at most {}",
                                           orchestrator::MAX_COMIC_PAGES + 1, orchestrator::MAX_COMIC_PAGES);
  struct Case {
    std::string render;                    // MC_FAKE_RENDER
    std::optional<std::chrono::nanoseconds> timeout;
    bool margin;                           // leaves 160 MiB of the free space to write
    std::string splitter;                  // replaces the splitter when not empty
    std::string message;                   // a part of the message
    std::size_t renders;                   // at most
  } cases[] = {
      {"fill:2", {}, true, "", "rendering a page: stopped before the disk fills up: less than ", 2},
      // The packs are installed by now, so the time goes to the pages.
      {"sleep:1", std::chrono::seconds(3), false, "",
       "the conversion of book.pdf was stopped after 3s, the time limit of a whole comic conversion", 1},
      {"", {}, false,
       fmt::format("k=0; while [ $k -le {} ]; do : > \"$2/page-$k.pdf\"; k=$((k + 1)); done\n",
                   orchestrator::MAX_COMIC_PAGES),
       too_many, 0},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so runs_of counts only that case's renders.
    fs::remove(work_ / "engine.log");
    if (!c.splitter.empty()) swap_splitter(c.splitter);
    common::ConvertOptions options;
    if (!c.render.empty()) options.extra["FAKE_RENDER"] = c.render;
    options.timeout = c.timeout;
    if (c.margin) {
      auto space = vantorix::platform::free_space(root_ / "tmp");
      // Free space of the disk holding the scratch folder.
      ASSERT_TRUE(space);
      // Room enough that what the tests beside it write meanwhile leaves the split its share,
      // and less than the 256 MiB the render writes.
      ::setenv("VANTORIX_FREE_SPACE_MARGIN", std::to_string(space->available - (160u << 20)).c_str(), 1);
    }
    auto out = convert(book, "cbz", options);
    ::unsetenv("VANTORIX_FREE_SPACE_MARGIN");
    ASSERT_FALSE(out) << c.message;
    EXPECT_NE(out.error().find(c.message), std::string::npos) << out.error();
    EXPECT_LE(runs_of("pdf-render").size(), c.renders) << c.message;
    // No case committed an output.
    EXPECT_FALSE(fs::exists(work_ / "in" / "book.cbz"));
  }
}

TEST_F(ComicFlowTest, CancelBetweenPagesStopsBeforeTheNext) {
  const fs::path in = input("book.pdf", "%PDF-1.7\nfake:page\nfake:page\nfake:page\n");
  // The split reports up to 0.1, so the first larger fraction comes once a page has been rendered.
  // Canceling there must stop the flow before the next page.
  on_event_ = [&](const ProgressEvent& event) {
    auto* progress = std::get_if<ProgressEvent::Progress>(&event.value);
    if (progress && progress->fraction > 0.1f) cancel_.set();
  };
  auto out = convert(in, "cbz");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "comic conversion canceled");
  // Only the first page was rendered.
  EXPECT_EQ(runs_of("pdf-render").size(), 1u);
}

TEST_F(ComicFlowTest, CancelWhileUnpacking) {
  // The trailing "fake:sleep" makes the fake extractor wait, so the cancel arrives while
  // unpacking.
  const fs::path in = input("book.cbz", tar_v7({{"1.png", png("one")}}) + "fake:sleep");
  on_event_ = [&](const ProgressEvent& event) {
    // The first Progress event is the extract stage's start at 0.
    if (std::holds_alternative<ProgressEvent::Progress>(event.value)) cancel_.set();
  };
  auto out = convert(in, "epub");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "archive extract canceled");
}

// Two conversions of one input, one after the other (one permit) or at the same time (two),
// whatever processors the machine has, use their own scratch folders and staging files.
TEST_F(ComicFlowTest, BatchOfTheSameComicTwice) {
  const fs::path in = input("book.cbz", tar_v7(kTwelvePages));
  for (const std::size_t permits : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("{} permits", permits));
    // Outputs of the previous iteration are removed, so each batch again writes book.pdf and book
    // (1).pdf.
    for (const char* name : {"book.pdf", "book (1).pdf"}) fs::remove(work_ / "in" / name);
    // Builds logged before this iteration are skipped in the count below.
    const std::size_t runs_before = runs_of("images-to-pdf").size();
    orchestrator::BatchSettings settings;
    settings.light_permits = permits;  // a comic conversion takes a light one
    const auto results = orchestrator::run_batch_with({in, in}, "pdf", root_ / "origin", std::nullopt,
                                                      common::CollisionPolicy::Suffix, {},
                                                      scheduler::new_cancel_flag(),
                                                      [](orchestrator::BatchEvent) {}, settings);
    ASSERT_EQ(results.size(), 2u);
    std::vector<fs::path> outputs;
    for (const auto& result : results) {
      ASSERT_TRUE(result) << result.error();
      outputs.push_back(*result);
      EXPECT_EQ(read_file(*result), twelve_page_pdf());
    }
    std::sort(outputs.begin(), outputs.end());
    // Both copies succeeded under distinct names, whichever finished first.
    EXPECT_EQ(outputs, (std::vector<fs::path>{work_ / "in" / "book (1).pdf", work_ / "in" / "book.pdf"}));
    std::set<std::string> scratch_folders;
    const auto runs = runs_of("images-to-pdf");
    for (std::size_t i = runs_before; i < runs.size(); ++i) {
      // Cuts each logged path from "/mc-comic-" to the next slash, giving that run's scratch
      // folder.
      const auto at = runs[i].find("/mc-comic-");
      scratch_folders.insert(runs[i].substr(at, runs[i].find('/', at + 1) - at));
    }
    // The two builds ran in two different scratch folders.
    EXPECT_EQ(scratch_folders.size(), 2u);
  }
}

#ifdef VANTORIX_PROGRAM
TEST_F(ComicFlowTest, CommandLineConvertsACbzToPdf) {
  const fs::path in = input("book.cbz", tar_v7(kTwelvePages));
  // Runs the built program from work_ with the suite's TMPDIR. 2>&1 merges its messages into the
  // output, and the echoed rc shows its exit status.
  const std::string output = run(fmt::format(
      "cd '{}' && TMPDIR='{}' '{}' convert in/book.cbz --to pdf --origin '{}' 2>&1; echo \"rc=$?\"",
      work_.string(), (root_ / "tmp").string(), VANTORIX_PROGRAM, (root_ / "origin").string()));
  EXPECT_NE(output.find("engine: ComicArchive\n"), std::string::npos) << output;
  // The program prints the output path as given, relative to the working directory, and exits with
  // status 0.
  EXPECT_NE(output.find("wrote in/book.pdf\nrc=0\n"), std::string::npos) << output;
  EXPECT_EQ(read_file(work_ / "in" / "book.pdf"), twelve_page_pdf());
}
#endif

}  // namespace
