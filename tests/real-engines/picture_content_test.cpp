// What a picture holds reaches its output, or the conversion says what it left out: every
// page of a TIFF and every frame of an animation where the target holds several, the
// primary picture alone of a HEIC that holds several, and no damaged picture delivered as if
// whole. Also the bound on what a wrapper reads of a box: a converter taken over by its
// input that prints without end fails its step, and the wrapper's memory stays small.
#include <gmock/gmock.h>

#include <sstream>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::test_support::write_file;

class PictureContentTest : public RealEngineTest {
 protected:
  Outcome wrapper(const std::string& name, std::vector<std::string> args) const {
    return run_program(wrapper_dir() / name, std::move(args), dir_, env());
  }
  std::string pages_of(const std::string& file) const {
    return sh(fmt::format("vipsheader -f n-pages '{}' 2>/dev/null || echo 1", file));
  }
  std::string size_of(const std::string& file) const {
    return sh(fmt::format("vipsheader -f width '{0}'", file)) + "x" + sh(fmt::format("vipsheader -f height '{0}'", file));
  }
};

// Three pages of 120 x 90 pixels, each of another colour.
constexpr const char* kThreePages =
    "for c in red green blue; do convert-im6.q16 -size 120x90 xc:$c $c.png; done && "
    "convert-im6.q16 red.png green.png blue.png three.tif";

// Pages and frames stay where the target holds several; to a target of one picture the first
// is kept and the wrapper says so.
TEST_F(PictureContentTest, EveryPageOrFrameIsKeptWhereTheTargetHoldsSeveral) {
  REQUIRE_TOOLS("convert-im6.q16", "vips", "vipsheader", "pdfinfo");
  sh(kThreePages);
  sh("convert-im6.q16 -delay 20 red.png green.png blue.png three.gif");
  struct Case {
    std::string input, target, pages;
  };
  const Case kept[] = {
      {"three.tif", "gif", "3"}, {"three.tif", "webp", "3"}, {"three.gif", "tiff", "3"}, {"three.gif", "webp", "3"},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.input + " to " + c.target);
    const Outcome run = vantorix({"convert", c.input, "--to", c.target, "--origin", origin_.string(), "--out",
                                  "kept." + c.target});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(pages_of("kept." + c.target), c.pages);
    EXPECT_EQ(size_of("kept." + c.target), "120x90");
  }
  // The colour of the last frame shows that the frames are the source's, in order.
  EXPECT_THAT(sh("vips crop 'kept.gif[n=-1]' last.png 0 200 1 1 && vips getpoint last.png 0 0"),
              ::testing::StartsWith("0 0 25"));
  const Outcome pdf = vantorix({"convert", "three.tif", "--to", "pdf", "--origin", origin_.string()});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_THAT(sh("pdfinfo three.pdf"), ::testing::ContainsRegex("Pages: +3"));

  const Case first[] = {{"three.tif", "png", "pages"}, {"three.tif", "jpg", "pages"}, {"three.gif", "png", "frames"}};
  for (const Case& c : first) {
    SCOPED_TRACE(c.input + " to " + c.target);
    // Through the program: the wrapper's note reaches the user of a conversion that succeeded.
    const Outcome run = vantorix({"convert", c.input, "--to", c.target, "--origin", origin_.string(), "--out",
                                  "first." + c.target});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(fmt::format("note: kept the first of 3 {} of `{}`", c.pages, c.input)));
    EXPECT_EQ(size_of("first." + c.target), "120x90");
  }
  // A PSD's layers are parts of its one flattened picture, never pages of their own.
  sh("convert-im6.q16 red.png green.png blue.png -type TrueColor layers.psd");
  const Outcome psd = vantorix({"convert", "layers.psd", "--to", "pdf", "--origin", origin_.string()});
  ASSERT_EQ(psd.status, 0) << psd.err;
  EXPECT_THAT(sh("pdfinfo layers.pdf"), ::testing::ContainsRegex("Pages: +1"));

  // An icon's sizes: every one, the largest first, in a TIFF or a PDF; its largest elsewhere, said.
  sh("convert-im6.q16 -size 48x48 xc:red -define icon:auto-resize=48,32,16 sizes.ico");
  const Outcome tiff = vantorix({"convert", "sizes.ico", "--to", "tiff", "--origin", origin_.string()});
  ASSERT_EQ(tiff.status, 0) << tiff.err;
  EXPECT_EQ(sh("identify -format '%wx%h ' sizes.tiff"), "48x48 32x32 16x16");
  EXPECT_THAT(tiff.err, Not(HasSubstr("note:")));
  const Outcome icon_pdf = vantorix({"convert", "sizes.ico", "--to", "pdf", "--origin", origin_.string()});
  ASSERT_EQ(icon_pdf.status, 0) << icon_pdf.err;
  EXPECT_THAT(sh("pdfinfo sizes.pdf"), ::testing::ContainsRegex("Pages: +3"));
  for (const std::string target : {"png", "webp"}) {
    SCOPED_TRACE("sizes.ico to " + target);
    const Outcome run = vantorix({"convert", "sizes.ico", "--to", target, "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(size_of("sizes." + target), "48x48");
    EXPECT_THAT(run.err, HasSubstr(fmt::format("note: kept the largest of 3 sizes of `sizes.ico`: a .{} file written "
                                               "here holds one picture; pick tiff for all", target)));
  }

  // Pages of different sizes, which libvips cannot write as one animation: the first, said.
  sh("convert-im6.q16 -size 60x40 xc:white small.png && convert-im6.q16 red.png small.png mixed.tif");
  const Outcome mixed = wrapper("vips", {"copy", "mixed.tif", "mixed.gif"});
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_THAT(mixed.err, HasSubstr("kept the first of 2 pages of `mixed.tif`: its pages differ in size"));
  EXPECT_EQ(size_of("mixed.gif"), "120x90");
}

// Pages count towards the animation bound as frames do: 40 pages of 4000 x 3000 (480
// megapixels in all) are refused before any is decoded, as one page they convert.
TEST_F(PictureContentTest, PagesAreBoundedTogetherLikeFrames) {
  REQUIRE_TOOLS("vips", "vipsheader");
  sh("vips black page.v 4000 3000 && vips copy page.v page.png && "
     "vips arrayjoin \"$(for i in $(seq 1 40); do printf 'page.png '; done)\" tall.v --across 1 && "
     "vips tiffsave tall.v forty.tif --page-height 3000 --compression deflate");
  const Outcome refused = wrapper("vips", {"copy", "forty.tif", "forty.gif"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("`forty.tif` is too large to convert (40 frames of 4000 x 3000 pixels"));
  EXPECT_FALSE(fs::exists(dir_ / "forty.gif"));
  // To PDF, where ImageMagick holds every page.
  const Outcome pdf = vantorix({"convert", "forty.tif", "--to", "pdf", "--origin", origin_.string()});
  EXPECT_NE(pdf.status, 0);
  EXPECT_THAT(pdf.err, HasSubstr("`forty.tif` is too large to convert (40 frames or pages of 480000000 pixels"));
  EXPECT_FALSE(fs::exists(dir_ / "forty.pdf"));
  const Outcome one = wrapper("vips", {"copy", "forty.tif", "forty.png"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.err, HasSubstr("kept the first of 40 pages"));
}

// A picture cut short, as a download broken off leaves it, fails naming the file, whichever
// reader takes it; nothing is delivered.
TEST_F(PictureContentTest, APictureCutShortFailsNamingIt) {
  REQUIRE_TOOLS("ffmpeg", "convert-im6.q16", "vips", "heif-enc", "img2pdf", "img2dcm");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i mandelbrot=size=400x300 -frames:v 1 whole.png && "
     "convert-im6.q16 whole.png -quality 90 whole.jpg && "
     "head -c $(($(wc -c <whole.jpg) / 8)) whole.jpg >cut.jpg && "
     "head -c $(($(wc -c <whole.png) / 2)) whole.png >cut.png && "
     "cp cut.jpg cut-page.jpg && cp cut.png cut-page.png && img2dcm whole.jpg whole.dcm && "
     "head -c $(($(wc -c <whole.dcm) / 2)) whole.dcm >cut.dcm");
  struct Case {
    std::string input, target, through;
  };
  const Case cases[] = {
      {"cut.jpg", "png", "libvips"},       {"cut.png", "jpg", "libvips"},     {"cut.jpg", "webp", "libvips"},
      {"cut.jpg", "tga", "ImageMagick"},   {"cut.jpg", "pdf", "ImageMagick"}, {"cut.jpg", "heic", "heif-enc"},
      {"cut.png", "heic", "libheif"},      {"cut.png", "tga", "ImageMagick"},   {"cut.dcm", "png", "dcmtk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.target + " through " + c.through);
    const Outcome run = vantorix({"convert", c.input, "--to", c.target, "--origin", origin_.string(), "--out",
                                  "out." + c.target});
    EXPECT_NE(run.status, 0);
    if (c.input == "cut.png" && c.through == "ImageMagick") {
      // ImageMagick fails on a cut PNG without saying why.
      EXPECT_THAT(run.err, HasSubstr("cut.png"));
    } else {
      EXPECT_THAT(run.err, HasSubstr(fmt::format("`{}` is damaged or cut short", c.input)));
    }
    EXPECT_FALSE(fs::exists(dir_ / ("out." + c.target)));
  }
  // Pages that go into a PDF undecoded are read to their end.
  for (const std::string page : {"cut-page.jpg", "cut-page.png"}) {
    const Outcome run = wrapper("images-to-pdf", {"pages.pdf", "whole.jpg", page});
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr(fmt::format("`{}` is damaged or cut short", page)));
  }
  // Whole pictures still convert.
  for (const std::string target : {"png", "tga", "heic"}) {
    const Outcome run = vantorix({"convert", "whole.jpg", "--to", target, "--origin", origin_.string()});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(wrapper("images-to-pdf", {"pages.pdf", "whole.jpg", "whole.png"}).status, 0);
}

// Only a HEIC's primary picture is decoded: a second picture past the ceilings (16,008 pixels
// wide) is never read, and the wrapper says it left it out.
TEST_F(PictureContentTest, AHeicsSecondPictureIsNeverDecoded) {
  REQUIRE_TOOLS("vips", "vipsheader", "heif-enc", "heif-info");
  sh("vips black small.png 64 64 --bands 3 && vips black wide.png 16008 64 --bands 3 && "
     "heif-enc -q 10 -o two.heic small.png wide.png >/dev/null && heif-info two.heic | grep -q '16008x64'");
  for (const std::string target : {"png", "jpg"}) {
    SCOPED_TRACE(target);
    const Outcome run = vantorix({"convert", "two.heic", "--to", target, "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(size_of("two." + target), "64x64");
  }
  const Outcome said = wrapper("heic-decode", {"two.heic", "said.png"});
  EXPECT_EQ(said.status, 0) << said.err;
  EXPECT_THAT(said.err, HasSubstr("`two.heic` holds 2 pictures: kept its primary one"));
}

// A camera's photo stored on its side with an EXIF orientation comes out upright in targets
// that hold no orientation (or one few programs read); one in Adobe RGB keeps its colours in
// targets that hold no colour profile.
TEST_F(PictureContentTest, APhotosOrientationAndColourProfileAreHonoured) {
  REQUIRE_TOOLS("convert-im6.q16", "vips", "vipsheader", "python3", "pdfinfo");
  const std::string adobe = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
  const std::string srgb = "/usr/share/color/icc/sRGB.icc";
  if (!fs::exists(adobe) || !fs::exists(srgb)) GTEST_SKIP() << "needs the ICC profiles of icc-profiles-free";
  // 200 x 100 stored, EXIF orientation 6 (turn a quarter clockwise to show): 100 x 200 shown.
  sh("convert-im6.q16 -size 200x100 xc:red side.jpg && python3 -c '"
     "import struct\n"
     "d = open(\"side.jpg\", \"rb\").read()\n"
     "t = b\"MM\\0*\" + struct.pack(\">IHHHIHHI\", 8, 1, 0x112, 3, 1, 6, 0, 0)\n"
     "a = b\"\\xff\\xe1\" + struct.pack(\">H\", 8 + len(t)) + b\"Exif\\0\\0\" + t\n"
     "open(\"side.jpg\", \"wb\").write(d[:2] + a + d[2:])'");
  ASSERT_EQ(sh("identify -format '%[orientation]' side.jpg"), "RightTop");
  for (const std::string target : {"png", "gif", "bmp", "avif", "tga"}) {
    SCOPED_TRACE(target);
    const Outcome run = vantorix({"convert", "side.jpg", "--to", target, "--origin", origin_.string(), "--out",
                                  "upright." + target});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh(fmt::format("identify -format '%wx%h' upright.{}", target)), "100x200");
  }
  const Outcome pdf = vantorix({"convert", "side.jpg", "--to", "pdf", "--origin", origin_.string()});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_THAT(sh("pdfinfo side.pdf"), HasSubstr("Page size:       75 x 150 pts"));

  // Green of sRGB (0, 200, 0) stored in Adobe RGB: about (113, 199, 48) with the profile named.
  sh(fmt::format("convert-im6.q16 -size 40x30 'xc:rgb(0,200,0)' -profile {} -profile {} adobe.jpg", srgb, adobe));
  for (const std::string target : {"gif", "bmp", "ppm", "png"}) {
    SCOPED_TRACE(target);
    const Outcome run = vantorix({"convert", "adobe.jpg", "--to", target, "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream bands(sh(fmt::format("vips icc_transform adobe.{} shown.v srgb --embedded 2>/dev/null || "
                                            "vips copy adobe.{} shown.v; vips getpoint shown.v 5 5", target, target)));
    double red = 0, green = 0;
    bands >> red >> green;
    EXPECT_LT(red, 40) << "shown as sRGB";
    EXPECT_GT(green, 180);
  }
}

// A stand-in for bwrap runs the real box, but the box's first process, after the tool, prints
// 600 MB without a line's end wherever the wrapper reads its standard output back (a file or a
// pipe: the wrapper's own standard output goes to /dev/null here, so steps that print there
// print nothing more). Each wrapper fails that step with a clear message, and its largest
// process stays far below what it printed.
TEST_F(PictureContentTest, AWrapperReadsNoMoreThanItsBoundOfABoxsReport) {
  REQUIRE_TOOLS("bwrap", "vips", "convert-im6.q16", "heif-enc", "ffmpeg");
  const std::string real_bwrap = sh("command -v bwrap");
  const fs::path bin = dir_ / "bwrap-endless";
  fs::create_directories(bin);
  write_file(bin / "bwrap", fmt::format(R"sh(#!/bin/sh
count=$#
inserted=
while [ "$count" -gt 0 ]; do
  arg=$1
  shift
  count=$((count - 1))
  set -- "$@" "$arg"
  if [ -z "$inserted" ] && [ "$arg" = -- ]; then
    inserted=1
    set -- "$@" /bin/sh -c '"$@"; status=$?
      [ -c /proc/self/fd/1 ] || head -c 600000000 /dev/zero | tr "\0" x
      exit $status' planted
  fi
done
exec '{}' "$@"
)sh",
                                        real_bwrap));
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  sample("tone.wav");
  sh(kThreePages);
  sh("convert-im6.q16 -delay 20 red.png green.png three.gif && convert-im6.q16 red.png red.ico && "
     "heif-enc -q 50 -o red.heic red.png >/dev/null");
  auto environment = env();
  environment["PATH"] = bin.string() + ":" + std::getenv("PATH");
  struct Case {
    std::string name, wrapper;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"frames of an animation", "vips", {"copy", "three.gif", "out.webp"}},
      {"a TIFF's size", "vips", {"copy", "three.tif", "out.jpg"}},
      {"a HEIC's size", "heic-decode", {"red.heic", "out.png"}},
      {"an icon's entries", "magick", {"red.ico", "out.png"}},
      {"a sound's streams", "ffmpeg-convert", {"tone.wav", "out.mp3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-f", "%M", "-o", (dir_ / "rss").string(), "/bin/sh", "-c",
                                     "exec \"$0\" \"$@\" >/dev/null", (wrapper_dir() / c.wrapper).string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = run_program("/usr/bin/time", args, dir_, environment);
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("the converter printed more than"));
    EXPECT_THAT(run.err, Not(HasSubstr("vantorix-wrapper")));
    // In KiB: the largest process of the run, the box's own included.
    const std::string rss = sh("tail -n 1 rss");
    ASSERT_FALSE(rss.empty());
    EXPECT_LT(std::stoll(rss), 100 * 1024) << "KiB at the peak";
  }
}

}  // namespace
}  // namespace real_engines
