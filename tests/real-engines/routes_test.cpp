// One conversion per real engine, through `vantorix convert`, each output checked by what it
// holds: picture size, codecs and length, the words in a document.
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The "output" of a successful JSON result, or empty.
fs::path output_of(const std::string& json) {
  // Finds the first `"output":"..."` pair anywhere in the text and takes its characters up to the
  // next double quote, unaltered. For example, `{"ok":true,"output":"/d/photo.webp"}` gives
  // `/d/photo.webp`. Text with no such pair gives an empty path, which the test's regular-file
  // assertion then rejects.
  static const std::regex output_key(R"re("output":"([^"]*)")re");
  std::smatch match;
  if (!std::regex_search(json, match, output_key)) return {};
  return fs::path(match[1].str());
}

// Declared ahead so that Check can name it; the class itself needs RouteCase to exist first, for
// WithParamInterface.
class RouteTest;
using Check = std::function<void(RouteTest&, const fs::path&)>;

// One row of the route table: the sample to make, the target to convert it to, the tools that must
// be on PATH, and the check to run on the output.
struct RouteCase {
  std::string name;
  std::string sample;
  std::string target;
  // Each entry goes to REQUIRE_TOOLS before the sample is made, so the tools that make the sample
  // belong here too.
  std::vector<std::string> tools;  // converters, sample makers and checkers
  Check check;
  // Defaulted so rows without extra flags can leave it out; the test appends these after `--json`.
  std::vector<std::string> extra_args = {};
};

// Test names and failure messages show a case by its name.
void PrintTo(const RouteCase& route, std::ostream* os) { *os << route.name; }

// Parameterised fixture. Its helpers run their probes through sh, so they run in the test's own
// folder and with its environment.
class RouteTest : public RealEngineTest, public ::testing::WithParamInterface<RouteCase> {
 public:
  // substr clamps, so a file shorter than n gives the whole file and the magic comparison fails
  // rather than throws.
  std::string head(const fs::path& path, std::size_t n) { return read_file(path).substr(0, n); }
  // atoi of empty or non-numeric output is 0, so an unreadable picture reports as 0 x 0.
  std::pair<int, int> size_of(const fs::path& path) {
    const auto width = sh("vipsheader -f width '" + path.string() + "'");
    const auto height = sh("vipsheader -f height '" + path.string() + "'");
    return {std::atoi(width.c_str()), std::atoi(height.c_str())};
  }
  // "codec,codec|seconds" of a media file.
  std::string codecs(const fs::path& path) {
    // ffprobe prints one codec per stream in stream order; paste joins them with commas, e.g.
    // "vp9,opus" for a video stream then an audio stream.
    return sh("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path.string() +
              "' | paste -sd, -");
  }
  // The container's duration; atof gives 0 when ffprobe prints nothing or a non-number.
  double seconds(const fs::path& path) {
    return std::atof(
        sh("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path.string() + "'").c_str());
  }
  // The whole text of the PDF, written to standard output by `-`.
  std::string pdf_text(const fs::path& path) { return sh("pdftotext '" + path.string() + "' -"); }
  // Every entry of the archive extracted to standard output, one after another, so words from any
  // part can be matched.
  std::string zipped_text(const fs::path& path) { return sh("bsdtar -xOf '" + path.string() + "'"); }
  // Entry names in archive order, one per line; sh trims the final newline.
  std::string entries(const fs::path& path) { return sh("bsdtar -tf '" + path.string() + "'"); }
};

// Checks the magic bytes at a fixed offset and the picture's size. For "WEBP" at 8, head reads 12
// bytes, and substr(8) keeps bytes 8 to 11, after the RIFF tag and its length.
Check picture(std::string_view magic, std::size_t offset, int width, int height) {
  return [magic = std::string(magic), offset, width, height](RouteTest& t, const fs::path& out) {
    EXPECT_EQ(t.head(out, offset + magic.size()).substr(offset), magic);
    EXPECT_EQ(t.size_of(out), std::make_pair(width, height));
  };
}

// The length may differ from the source by up to 0.3 seconds either way.
Check media(std::string codecs, double seconds) {
  return [codecs, seconds](RouteTest& t, const fs::path& out) {
    EXPECT_EQ(t.codecs(out), codecs);
    EXPECT_NEAR(t.seconds(out), seconds, 0.3);
  };
}

// A PDF signature at the very start, then the words somewhere in its extracted text.
Check pdf_says(std::string words) {
  return [words](RouteTest& t, const fs::path& out) {
    EXPECT_EQ(t.head(out, 5), "%PDF-");
    EXPECT_THAT(t.pdf_text(out), HasSubstr(words));
  };
}

// The spacing matches the aligned column that pdfinfo prints after "Pages:".
Check pdf_pages(int pages) {
  return [pages](RouteTest& t, const fs::path& out) {
    EXPECT_THAT(t.sh("pdfinfo '" + out.string() + "'"), HasSubstr(fmt::format("Pages:           {}", pages)));
  };
}

// Reads the output file directly, with no tool in between.
Check text_says(std::string words) {
  return [words](RouteTest&, const fs::path& out) { EXPECT_THAT(read_file(out), HasSubstr(words)); };
}

// "PK" opens a zip archive, which DOCX and EPUB files both are.
Check zip_says(std::string words) {
  return [words](RouteTest& t, const fs::path& out) {
    EXPECT_EQ(t.head(out, 2), "PK");
    EXPECT_THAT(t.zipped_text(out), HasSubstr(words));
  };
}

// The sentence from the notes.md sample, which every document made from it carries.
const std::string kFox = "quick brown fox";

// Each row's sample must have a recipe in RealEngineTest::sample, and its tools list must cover
// the commands of that recipe.
const RouteCase kRoutes[] = {
    // images
    {"png_to_webp", "photo.png", "webp", {"ffmpeg", "vips", "vipsheader"},
     picture("WEBP", 8, 320, 240)},
    {"png_to_avif", "photo.png", "avif", {"ffmpeg", "vips", "vipsheader"},
     picture("ftypavif", 4, 320, 240)},
    {"heic_to_jpg", "photo.heic", "jpg", {"ffmpeg", "heif-enc", "heif-convert", "vipsheader"},
     picture("\xFF\xD8\xFF", 0, 320, 240)},
    {"png_to_heic", "photo.png", "heic", {"ffmpeg", "heif-enc", "vips", "vipsheader"},
     picture("ftypheic", 4, 320, 240)},
    {"dng_to_jpg", "camera.dng", "jpg", {"dcraw_emu", "vips", "vipsheader"},
     [](RouteTest& t, const fs::path& out) {
       // The generated DNG is 64 x 48, so the JPEG keeps that size.
       picture("\xFF\xD8\xFF", 0, 64, 48)(t, out);
       // vips avg is the mean over every band and pixel, so an output near 0 means the raw data
       // was not developed.
       EXPECT_GT(std::atof(t.sh("vips avg '" + out.string() + "'").c_str()), 60.0);  // developed, not black
     }},
    {"dicom_to_png", "scan.dcm", "png", {"ffmpeg", "img2dcm", "dcmj2pnm", "vipsheader"},
     picture("\x89PNG", 0, 320, 240)},
    {"png_to_ico", "photo.png", "ico", {"ffmpeg", "convert-im6.q16"},
     [](RouteTest& t, const fs::path& out) {
       // An ICO starts with a reserved zero word and then type 1, both little-endian. The length 4
       // is given because the literal holds NULs.
       EXPECT_EQ(t.head(out, 4), std::string("\0\0\1\0", 4));
     }},
    {"png_to_pdf", "photo.png", "pdf", {"ffmpeg", "convert-im6.q16", "img2pdf", "pdfinfo"}, pdf_pages(1)},
    {"svg_to_png", "logo.svg", "png", {"rsvg-convert", "vipsheader"}, picture("\x89PNG", 0, 80, 60)},
    {"png_to_svg", "photo.png", "svg", {"ffmpeg", "convert-im6.q16", "potrace"},
     text_says("<path")},
    // sound and video
    {"wav_to_mp3", "tone.wav", "mp3", {"ffmpeg", "ffprobe"}, media("mp3", 4.0)},
    {"wav_to_flac", "tone.wav", "flac", {"ffmpeg", "ffprobe"}, media("flac", 4.0)},
    {"mp4_to_webm", "clip.mp4", "webm", {"ffmpeg", "ffprobe"}, media("vp9,opus", 12.0)},
    {"wav_to_m4b", "tone.wav", "m4b", {"ffmpeg", "ffprobe"},
     [](RouteTest& t, const fs::path& out) {
       // Bytes 4 to 11 are the ftyp box type and its major brand.
       EXPECT_EQ(t.head(out, 12).substr(4), "ftypM4B ");  // an audiobook, not plain M4A
       EXPECT_EQ(t.codecs(out), "aac");
     }},
    {"mp4_to_png", "clip.mp4", "png", {"ffmpeg", "vipsheader"}, picture("\x89PNG", 0, 640, 480)},
    // documents
    {"md_to_docx", "notes.md", "docx", {"pandoc", "bsdtar"}, zip_says(kFox)},
    {"md_to_epub", "notes.md", "epub", {"pandoc", "bsdtar"}, zip_says(kFox)},
    {"md_to_pdf", "notes.md", "pdf", {"pandoc", "soffice", "pdftotext"}, pdf_says(kFox)},
    {"docx_to_pdf", "letter.docx", "pdf", {"pandoc", "soffice", "pdftotext"}, pdf_says(kFox)},
    {"txt_to_pdf", "letters.txt", "pdf", {"soffice", "pdftotext"},
     [](RouteTest& t, const fs::path& out) {
       // -layout keeps horizontal spacing, so leading blanks and the tab's gap survive extraction.
       const std::string text = t.sh("pdftotext -layout '" + out.string() + "' -");
       EXPECT_THAT(text, HasSubstr("Ærøskøbing Ñandú Россия"));
       EXPECT_THAT(text, HasSubstr("\n    four leading blanks"));
       // The tab may come out as any run of spaces.
       EXPECT_THAT(text, ::testing::ContainsRegex("left +right"));
     }},
    // The bookmark that the document's own link points at stays; the other goes.
    {"linked_md_to_odt", "linked.md", "odt", {"pandoc", "bsdtar"},
     [](RouteTest& t, const fs::path& out) {
       // Only content.xml is extracted, so the bookmark names come from the document body.
       const std::string content = t.sh("bsdtar -xOf '" + out.string() + "' content.xml");
       EXPECT_THAT(content, HasSubstr("text:bookmark-start text:name=\"intro\""));
       EXPECT_THAT(content, Not(HasSubstr("text:name=\"other\"")));
     }},
    {"linked_md_to_pdf", "linked.md", "pdf", {"pandoc", "soffice", "pdftotext"},
     [](RouteTest& t, const fs::path& out) {
       // Words from the link's own text.
       pdf_says("the intro")(t, out);
       const std::string pdf = read_file(out);
       // Both are searched in the raw bytes, so they are found only where the PDF objects are
       // stored uncompressed.
       EXPECT_THAT(pdf, HasSubstr("/Subtype/Link"));  // the link leads to a place in the PDF
       EXPECT_THAT(pdf, HasSubstr("/Dest["));
     }},
    {"pdf_to_docx", "paper.pdf", "docx", {"pandoc", "pdfroff", "soffice", "bsdtar"}, zip_says("quick")},
    {"pdf_to_txt", "paper.pdf", "txt", {"pandoc", "pdfroff", "pdftotext"}, text_says(kFox)},
    {"pdf_to_csv", "paper.pdf", "csv", {"pandoc", "pdfroff", "pdftotext"}, text_says("Ann,31")},
    {"pdf_to_png", "paper.pdf", "png", {"pandoc", "pdfroff", "pdftocairo", "vipsheader"},
     [](RouteTest& t, const fs::path& out) {
       // PNG signature; the remaining bytes of the signature are not compared.
       EXPECT_EQ(t.head(out, 4), "\x89PNG");
       // The pdfroff page rendered at 150 dpi is wider than 1000 pixels.
       EXPECT_GT(t.size_of(out).first, 1000);  // a page at 150 dpi
     }},
    {"djvu_to_pdf", "book.djvu", "pdf", {"ffmpeg", "c44", "ddjvu", "pdfinfo"}, pdf_pages(1)},
    {"eps_to_pdf", "art.eps", "pdf", {"gs", "pdftotext"}, pdf_says("Hello EPS"),
     {"--enable-pack", "vector-eps-ps"}},
    {"pdf_to_pdfa", "paper.pdf", "pdfa", {"pandoc", "pdfroff", "gs"}, text_says("pdfaid:part"),
     {"--enable-pack", "vector-eps-ps"}},
    // text recognition and speech
    {"png_to_txt", "text.png", "txt", {"pandoc", "pdfroff", "pdftocairo", "tesseract"},
     text_says("Vantorix")},
    {"png_to_searchable_pdf", "text.png", "searchable-pdf",
     {"pandoc", "pdfroff", "pdftocairo", "ocrmypdf", "pdftotext"}, pdf_says("Vantorix")},
    {"txt_to_wav", "speech.txt", "wav", {"espeak-ng", "ffprobe"},
     [](RouteTest& t, const fs::path& out) {
       // 16-bit little-endian PCM.
       EXPECT_EQ(t.codecs(out), "pcm_s16le");
       // Any speech of half a second or more passes; the exact length depends on the voice.
       EXPECT_GT(t.seconds(out), 0.5);
     }},
    // comic books
    {"pdf_to_cbz", "paper.pdf", "cbz", {"pandoc", "pdfroff", "pdfseparate", "pdftocairo", "bsdtar"},
     // Its heading, a bookmark, comes along in the comic's ComicInfo.xml.
     [](RouteTest& t, const fs::path& out) { EXPECT_EQ(t.entries(out), "p00001.jpg\nComicInfo.xml"); }},
    // a page with 16 bits a sample and an alpha channel, which img2pdf takes only as 8 bits
    {"cbz16_alpha_to_pdf", "alpha16.cbz", "pdf", {"ffmpeg", "bsdtar", "img2pdf", "vips", "pdfinfo"},
     pdf_pages(2)},
    {"cbz_to_epub", "story.cbz", "epub", {"ffmpeg", "bsdtar", "pandoc"},
     [](RouteTest& t, const fs::path& out) {
       // EPUB is a zip archive.
       EXPECT_EQ(t.head(out, 2), "PK");
       // At least one entry name contains ".jpg", so the comic's pages come along as JPEG files.
       EXPECT_THAT(t.entries(out), HasSubstr(".jpg"));
     }},
};

// Makes the sample, runs the conversion with JSON output, finds the output path in that JSON, and
// hands the file to the row's check.
TEST_P(RouteTest, WritesWhatTheTargetHolds) {
  const RouteCase& route = GetParam();
  // Every tool is required before the sample is made, since sample scripts call them.
  for (const std::string& tool : route.tools) REQUIRE_TOOLS(tool);
  const fs::path input = sample(route.sample);
  // sample reports a missing recipe or an unmade file only as a non-fatal failure, so the test
  // stops here instead.
  ASSERT_FALSE(HasFailure());
  // `--json` makes the result readable by output_of.
  std::vector<std::string> args = {"convert", input.string(), "--to", route.target,
                                   "--origin", origin_.string(), "--json"};
  // Row-specific flags, such as enabling a pack, go after the fixed ones.
  args.insert(args.end(), route.extra_args.begin(), route.extra_args.end());
  const Outcome run = vantorix(args);
  // Stdout and stderr are both printed on failure.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path out = output_of(run.out);
  // The JSON is printed when the reported path is missing or is not a file.
  ASSERT_TRUE(fs::is_regular_file(out)) << run.out;
  EXPECT_GT(fs::file_size(out), 0u);
  // Passes the fixture itself, so the check can use its probes.
  route.check(*this, out);
}

INSTANTIATE_TEST_SUITE_P(RealEngines, RouteTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace real_engines
