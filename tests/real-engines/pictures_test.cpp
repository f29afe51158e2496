// Pictures as real files come: with transparency, several in one HEIC, a few pixels small,
// 16-bit grey with an alpha channel. Each goes through `vantorix convert` and the converters
// behind the development packs.
#include <gmock/gmock.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;

class PictureTest : public RealEngineTest {
 protected:
  // The output that `vantorix convert INPUT --to TARGET` wrote beside its input.
  fs::path convert(const std::string& input, const std::string& target) const {
    const Outcome run =
        vantorix({"convert", input, "--to", target, "--origin", origin_.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    fs::path out = dir_ / input;
    out.replace_extension(target == "searchable-pdf" ? "pdf" : target);
    return out;
  }
  // The bands of the pixel at (x, y), as libvips reads them.
  std::vector<double> pixel(const fs::path& path, int x, int y) const {
    std::vector<double> bands;
    std::istringstream in(sh(fmt::format("vips getpoint '{}' {} {}", path.string(), x, y)));
    for (double band; in >> band;) bands.push_back(band);
    return bands;
  }
  std::string pdfinfo(const fs::path& path) const { return sh("pdfinfo '" + path.string() + "'"); }
};

// A 40 x 30 picture, red on its left half and fully transparent, black beneath, on its right:
// what an icon or a screenshot with transparency holds.
constexpr const char* kTransparentPictures =
    "convert-im6.q16 -size 40x30 xc:none -fill red -draw 'rectangle 0,0 19,29' PNG32:icon.png && "
    "convert-im6.q16 icon.png -depth 16 PNG64:deep.png && vips copy icon.png icon.webp && "
    "convert-im6.q16 icon.png icon.ico && heif-enc -q 90 -o icon.heic icon.png >/dev/null && "
    "for f in icon deep; do cp $f.png $f-png.png; done && cp icon.webp icon-webp.webp && "
    "cp icon.heic icon-heic.heic";

// To a format without transparency a picture is flattened on white, as on a page; a format
// with transparency keeps it.
TEST_F(PictureTest, TransparencyIsFlattenedOnWhiteOnlyWhereTheTargetCannotHoldIt) {
  REQUIRE_TOOLS("convert-im6.q16", "vips", "heif-enc");
  sh(kTransparentPictures);
  struct Case {
    std::string input, target;
    bool flattened;
  };
  const Case cases[] = {
      {"icon-png.png", "jpg", true},   {"icon-png.png", "bmp", true},
      {"icon-png.png", "webp", false}, {"icon-webp.webp", "jpg", true},
      {"icon-webp.webp", "bmp", true}, {"icon-webp.webp", "png", false},
      {"deep-png.png", "jpg", true},  // 16 bits a sample: white is 65535 there
      {"icon.ico", "jpg", true},       {"icon-heic.heic", "jpg", true},
      {"icon-heic.heic", "bmp", true}, {"icon-heic.heic", "png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.target);
    const fs::path out = convert(c.input, c.target);
    ASSERT_TRUE(fs::exists(out));
    const auto clear = pixel(out, 30, 15);
    const auto red = pixel(out, 5, 15);
    ASSERT_GE(clear.size(), 3u);
    ASSERT_GE(red.size(), 3u);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 60);
    if (c.flattened) {
      EXPECT_EQ(clear.size(), 3u);
      for (const double band : clear) EXPECT_GT(band, 245);
    } else {
      EXPECT_EQ(clear.size(), 4u);
      EXPECT_EQ(clear.back(), 0);
    }
    fs::remove(out);
  }
}

// A picture twice as wide as high becomes an icon of square entries, none larger than the
// picture, each holding it at its own aspect between transparent bands.
TEST_F(PictureTest, IconKeepsThePicturesAspectInEntriesNoLargerThanIt) {
  REQUIRE_TOOLS("convert-im6.q16", "identify");
  sh("convert-im6.q16 -size 200x100 xc:red wide.png");
  const fs::path out = convert("wide.png", "ico");
  EXPECT_EQ(sh("identify -format '%wx%h ' '" + out.string() + "'"),
            "200x200 128x128 64x64 48x48 32x32 16x16");
  // The box of the largest entry's opaque pixels: the whole picture, in the middle.
  EXPECT_EQ(sh("convert-im6.q16 '" + out.string() + "[0]' -format '%@' info:"), "200x100+0+50");
}

// An icon holds one picture at several sizes: any other format gets the largest, wherever the
// icon lists it.
TEST_F(PictureTest, IconGivesItsLargestEntry) {
  REQUIRE_TOOLS("convert-im6.q16", "vipsheader");
  sh("convert-im6.q16 -size 256x256 radial-gradient:yellow-blue \\( -clone 0 -resize 16x16 \\) "
     "\\( -clone 0 -resize 32x32 \\) \\( -clone 0 -resize 48x48 \\) \\( -clone 0 \\) -delete 0 "
     "four.ico");
  for (const std::string target : {"png", "webp"}) {
    SCOPED_TRACE(target);
    const fs::path out = convert("four.ico", target);
    EXPECT_EQ(sh("vipsheader -f width '" + out.string() + "'") + "x" +
                  sh("vipsheader -f height '" + out.string() + "'"),
              "256x256");
  }
}

// ocrmypdf refuses a picture with an alpha channel; on white, its text is found.
TEST_F(PictureTest, TransparentPictureBecomesASearchablePdf) {
  REQUIRE_TOOLS("convert-im6.q16", "ocrmypdf", "pdftotext");
  sh("convert-im6.q16 -size 360x90 xc:none -fill black -pointsize 48 -annotate +10+60 "
     "'Hello there' PNG32:words.png");
  const fs::path out = convert("words.png", "searchable-pdf");
  EXPECT_THAT(sh("pdftotext '" + out.string() + "' -"), HasSubstr("Hello there"));
}

// Of a file that holds several pictures, the primary one, here the second, is the picture
// converted, wherever it lies in the file's list.
TEST_F(PictureTest, HeicHoldingTwoPicturesGivesItsPrimaryOne) {
  REQUIRE_TOOLS("ffmpeg", "heif-enc", "heif-info", "vipsheader");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=32x24 -frames:v 1 small.png && "
     "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48 -frames:v 1 large.png && "
     "heif-enc -q 60 -o pair.heic small.png large.png >/dev/null && "
     // The primary item box names the first picture (item 2); make it name the second (item 4).
     "at=$(grep -obUa pitm pair.heic | head -n 1 | cut -d: -f1) && "
     "printf '\\000\\004' | dd of=pair.heic bs=1 seek=$((at + 8)) conv=notrunc 2>/dev/null && "
     "heif-info pair.heic | grep -q '64x48 (id=4), primary'");
  for (const std::string target : {"jpg", "png", "webp"}) {
    SCOPED_TRACE(target);
    const fs::path out = convert("pair.heic", target);
    EXPECT_EQ(sh("vipsheader -f width '" + out.string() + "'") + "x" +
                  sh("vipsheader -f height '" + out.string() + "'"),
              "64x48");
  }
}

// img2pdf writes no page under 3 points a side: a 2 x 2 picture (1.5 points at 96 dpi) lies on
// a page of 3.
TEST_F(PictureTest, PictureOfAFewPixelsBecomesAPdfPageItFitsOn) {
  REQUIRE_TOOLS("ffmpeg", "convert-im6.q16", "img2pdf", "pdfinfo");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=2x2 -frames:v 1 dot.png");
  const fs::path out = convert("dot.png", "pdf");
  EXPECT_THAT(pdfinfo(out), HasSubstr("Page size:       3 x 3 pts"));
}

// A comic page of 16-bit grey with transparency (PNG colour type 4), which img2pdf refuses
// as it is, and a page of 2 x 2 pixels.
TEST_F(PictureTest, ComicWithA16BitGreyTransparentPageAndATinyOneBecomesAPdf) {
  REQUIRE_TOOLS("ffmpeg", "bsdtar", "img2pdf", "vips", "pdfinfo");
  sh("mkdir pages && ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48 "
     "-vf format=rgba,colorchannelmixer=aa=0.5 -pix_fmt ya16be -frames:v 1 pages/1.png && "
     "[ \"$(od -A n -t u1 -j 24 -N 2 pages/1.png | tr -s ' ')\" = ' 16 4' ] && "
     "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=2x2 -frames:v 1 pages/2.png && "
     "(cd pages && bsdtar --format zip -cf ../grey.cbz 1.png 2.png)");
  const fs::path out = convert("grey.cbz", "pdf");
  const std::string info = sh("pdfinfo -f 1 -l 2 '" + out.string() + "'");
  EXPECT_THAT(info, HasSubstr("Pages:           2"));
  EXPECT_THAT(info, HasSubstr("Page    2 size:  3 x 3 pts"));
}

}  // namespace
}  // namespace real_engines
