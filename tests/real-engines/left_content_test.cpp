// What a source holds reaches a target that holds it, or a note names what was left, so that
// no success drops content unsaid: every picture of a HEIC burst in a TIFF; a comic's title,
// writer and summary (its ComicInfo.xml) in an EPUB's or a PDF's metadata; a DjVu's outline
// and links in its PDF; a DjVu's hidden text (its pages reach a pdf or a tiff as pictures), its
// outline and links in a tiff, and a WebVTT file's cue positions and
// speakers (ffmpeg's reader passes on the words alone) named. Each source is shown to hold the content by a tool of its own, and each
// output to lack it, so a note that stops being true shows here too.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::test_support::write_file;

class LeftContentTest : public RealEngineTest {
 protected:
  Outcome convert(const std::string& input, const std::string& target, const std::string& out) const {
    return vantorix({"convert", input, "--to", target, "--origin", origin_.string(), "--out", out});
  }
};

// A burst of three pictures, each of its own colour, keeps them all in a TIFF; one
// whose pictures differ in size keeps its primary one (the second, past the ceilings, is never
// decoded) and says why.
TEST_F(LeftContentTest, HeicBurstKeepsEveryPictureInATiff) {
  REQUIRE_TOOLS("vips", "vipsheader", "heif-enc", "convert-im6.q16");
  sh("for c in red lime blue; do convert-im6.q16 -size 64x48 xc:$c $c.png; done && "
     "heif-enc -q 90 -o burst.heic red.png lime.png blue.png >/dev/null && "
     "vips black wide.png 16008 64 --bands 3 && heif-enc -q 10 -o mixed.heic red.png wide.png >/dev/null");
  const Outcome burst = convert("burst.heic", "tiff", "burst.tiff");
  ASSERT_EQ(burst.status, 0) << burst.err;
  EXPECT_THAT(burst.err, Not(HasSubstr("note:")));
  EXPECT_EQ(sh("vipsheader -f n-pages burst.tiff"), "3");
  EXPECT_EQ(sh("vipsheader -f height burst.tiff"), "48");
  // Each page is one of the burst's pictures: its strongest channel tells which.
  EXPECT_EQ(sh("for p in 0 1 2; do vips getpoint \"burst.tiff[page=$p]\" 10 10 | "
               "awk '{ m = 1; for (k = 2; k <= 3; k++) if ($k > $m) m = k; print m }'; done | sort | tr '\\n' ' '"),
            "1 2 3");

  const Outcome mixed = convert("mixed.heic", "tiff", "mixed.tiff");
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_THAT(mixed.err, HasSubstr("note: `mixed.heic` holds 2 pictures: kept its primary one (its pictures differ in size)"));
  EXPECT_EQ(sh("vipsheader -f width mixed.tiff"), "64");
}

// The comic's ComicInfo.xml names its title, writer and summary: the EPUB's package and the
// PDF's document information say them.
TEST_F(LeftContentTest, ComicInfoReachesTheMetadata) {
  REQUIRE_TOOLS("ffmpeg", "bsdtar", "pandoc", "pdfinfo");
  sh("mkdir -p c && ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=60x90 -frames:v 1 c/p1.jpg && "
     "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=120x90 -frames:v 1 c/p2.png && "
     "printf '<?xml version=\"1.0\"?>\\n<ComicInfo><Title>Harbour &amp; Tales</Title>"
     "<Writer>Ann Example</Writer><Summary>Three pages.</Summary></ComicInfo>\\n' > c/ComicInfo.xml && "
     "(cd c && bsdtar --format zip -cf ../tales.cbz ComicInfo.xml p1.jpg p2.png)");
  const Outcome run = convert("tales.cbz", "epub", "tales.epub");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string package = sh("bsdtar -xOf tales.epub '*.opf'");
  EXPECT_THAT(package, ::testing::ContainsRegex("<dc:title[^>]*>Harbour &amp; Tales</dc:title>"));
  EXPECT_THAT(package, ::testing::ContainsRegex("<dc:creator[^>]*>Ann Example</dc:creator>"));
  EXPECT_THAT(package, HasSubstr("<dc:description>Three pages.</dc:description>"));
  EXPECT_EQ(sh("bsdtar -tf tales.epub | grep -c '^EPUB/media/'"), "2");

  const Outcome pdf = convert("tales.cbz", "pdf", "tales.pdf");
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  const std::string info = sh("pdfinfo tales.pdf");
  EXPECT_THAT(info, ::testing::ContainsRegex("Title: +Harbour & Tales\n"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Author: +Ann Example\n"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Subject: +Three pages.\n"));
  EXPECT_THAT(info, ::testing::ContainsRegex("Pages: +2\n"));
}

// Three pages of a scanned book, each with a word in its text layer, an outline and a link on
// its first page; and the same kind of file without them, which needs no note.
constexpr const char* kDjvuBooks =
    "for i in 1 2 3; do "
    "  ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=white:s=300x200 -frames:v 1 -pix_fmt monob p$i.pbm && "
    "  cjb2 p$i.pbm p$i.djvu && "
    "  printf '(page 0 0 300 200 (word 10 10 200 60 \"harbour%s\"))\\n' $i > t$i.txt && "
    "  djvused p$i.djvu -e \"select 1; set-txt t$i.txt\" -s; "
    "done && djvm -c texts.djvu p1.djvu p2.djvu p3.djvu && cjb2 p1.pbm plain.djvu && "
    "printf '(bookmarks (\"Harbour\" \"#1\") (\"Tales\" \"#3\"))\\n' > outline.txt && "
    "printf '(maparea \"https://example.org/harbour\" \"\" (rect 10 10 100 50))\\n' > link.txt && "
    "djvused texts.djvu -e 'set-outline outline.txt; select 1; set-ant link.txt' -s";

TEST_F(LeftContentTest, DjvuHiddenTextIsNamedWhenPagesBecomePictures) {
  REQUIRE_TOOLS("ffmpeg", "cjb2", "djvused", "djvm", "pdftotext", "pdfinfo", "pdftohtml");
  sh(kDjvuBooks);
  ASSERT_THAT(sh("djvused texts.djvu -e print-pure-txt"), HasSubstr("harbour3"));
  ASSERT_THAT(sh("djvused texts.djvu -e print-outline"), HasSubstr("Tales"));
  for (const std::string target : {"pdf", "tiff", "searchable-pdf"}) {
    SCOPED_TRACE(target);
    const std::string out = "texts." + target;
    const Outcome run = convert("texts.djvu", target, out);
    ASSERT_EQ(run.status, 0) << run.err;
    if (target == "tiff") {
      EXPECT_THAT(run.err, HasSubstr("note: left out the outline (2 bookmarks) of `texts.djvu`: a .tiff file holds none"));
      EXPECT_THAT(run.err, HasSubstr("note: left out the links (1) on the pages of `texts.djvu`"));
    } else {
      EXPECT_THAT(sh("pdftohtml -xml -i -stdout " + out + " | grep -o '<item page=\"[0-9]\">[A-Za-z]*'"),
                  "<item page=\"1\">Harbour\n<item page=\"3\">Tales");
      EXPECT_THAT(sh("pdfinfo -url " + out), HasSubstr("https://example.org/harbour"));
      EXPECT_THAT(run.err, Not(HasSubstr("outline")));
    }
    if (target == "searchable-pdf") continue;
    EXPECT_THAT(run.err, HasSubstr("note: left out the hidden text of `texts.djvu`"));
    EXPECT_THAT(run.err, HasSubstr("pick searchable-pdf"));
    if (target == "pdf") {
      EXPECT_THAT(sh("pdfinfo texts.pdf"), ::testing::ContainsRegex("Pages: +3"));
      EXPECT_THAT(sh("pdftotext texts.pdf -"), Not(HasSubstr("harbour")));
    }
  }
  const Outcome plain = convert("plain.djvu", "pdf", "plain.pdf");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_THAT(plain.err, Not(HasSubstr("note:")));
}

TEST_F(LeftContentTest, WebVttPositionsAndSpeakersAreNamedWhereTheyAreLost) {
  REQUIRE_TOOLS("ffmpeg");
  write_file(dir_ / "placed.vtt",
             "WEBVTT\n\n00:00:01.000 --> 00:00:03.000 line:10% position:20% align:start\n"
             "<v Ann>First cue <b>bold</b></v>\n\n00:00:04.000 --> 00:00:06.000\nSecond cue\n");
  write_file(dir_ / "spoken.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\n<v.loud Ann>Hello</v>\n");
  write_file(dir_ / "plain.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nPlain <i>cue</i>\n");
  struct Case {
    std::string input, target, lost;  // lost: "" when the note is not due
  };
  const Case cases[] = {
      {"placed.vtt", "srt", "the positions of its cues and the names of its speakers"},
      {"placed.vtt", "ass", "the positions of its cues and the names of its speakers"},
      {"spoken.vtt", "srt", "left out the names of its speakers:"},
      {"plain.vtt", "ass", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.target);
    const std::string out = "out-" + c.input + "." + c.target;
    const Outcome run = convert(c.input, c.target, out);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string written = read_file(dir_ / out);
    // The words and their bold or italic arrive; the speaker's name does not.
    EXPECT_THAT(written, Not(HasSubstr("Ann")));
    if (c.lost.empty()) {
      EXPECT_THAT(written, HasSubstr("cue"));
      EXPECT_THAT(run.err, Not(HasSubstr("note:")));
    } else {
      EXPECT_THAT(run.err, HasSubstr(fmt::format("note: kept the text of {}", c.input)));
      EXPECT_THAT(run.err, HasSubstr(c.lost));
    }
  }
}

}  // namespace
}  // namespace real_engines
