// The wrapper programs of the development packs run on their own, as the engine runner
// starts them: the MC_ settings they honour, the progress protocol, the paths they accept
// and what they refuse.
#include <gmock/gmock.h>

#include <fstream>

#include <fmt/format.h>

#include "common/common.h"
#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class WrapperTest : public RealEngineTest {
 protected:
  Outcome wrapper(const std::string& name, const std::vector<std::string>& args,
              std::map<std::string, std::string> settings = {}) const {
    auto environment = env();
    environment.insert(settings.begin(), settings.end());
    return run_program(wrapper_dir() / name, args, dir_, environment);
  }
  int width(const fs::path& path) const {
    return std::atoi(sh("vipsheader -f width '" + path.string() + "'").c_str());
  }
};

struct QualityCase {
  std::string wrapper;
  std::vector<std::string> leading_args;
  std::string sample;
  std::string ext;
  std::vector<std::string> tools;
};

TEST_F(WrapperTest, QualityTradesSizeInEveryLossyWrapper) {
  const QualityCase cases[] = {
      {"vips", {"copy"}, "detail.png", "jpg", {"ffmpeg", "vips"}},
      {"magick", {}, "detail.png", "webp", {"ffmpeg", "convert-im6.q16"}},
      {"heic-encode", {}, "detail.png", "heic", {"ffmpeg", "heif-enc"}},
      {"heic-decode", {}, "photo.heic", "jpg", {"ffmpeg", "heif-enc", "heif-convert"}},
      {"ffmpeg-convert", {}, "clip.mp4", "webm", {"ffmpeg"}},
      {"images-to-pdf", {}, "detail.png", "pdf", {"ffmpeg", "img2pdf", "vips"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrapper);
    for (const auto& tool : c.tools) REQUIRE_TOOLS(tool);
    const fs::path input = sample(c.sample);
    std::uintmax_t sizes[2] = {};
    const char* qualities[2] = {"15", "95"};
    for (int i = 0; i < 2; ++i) {
      const fs::path out = dir_ / fmt::format("{}-q{}.{}", c.wrapper, qualities[i], c.ext);
      auto args = c.leading_args;
      if (c.wrapper == "images-to-pdf") {
        args.insert(args.end(), {out.string(), input.string()});
      } else {
        args.insert(args.end(), {input.string(), out.string()});
      }
      const Outcome run = wrapper(c.wrapper, args, {{"MC_QUALITY", qualities[i]}});
      ASSERT_EQ(run.status, 0) << run.err;
      sizes[i] = fs::file_size(out);
    }
    EXPECT_LT(sizes[0], sizes[1]);
  }
  // Every wrapper removed its work folder.
  EXPECT_THAT(sh("ls tmp"), IsEmpty());
}

TEST_F(WrapperTest, ResolutionIsTheRenderingsDotsPerInch) {
  REQUIRE_TOOLS("pandoc", "pdfroff", "pdftocairo", "rsvg-convert", "vipsheader");
  const fs::path paper = sample("paper.pdf");
  ASSERT_EQ(wrapper("pdf-render", {paper.string(), "low.png"}, {{"MC_RESOLUTION", "72"}}).status, 0);
  ASSERT_EQ(wrapper("pdf-render", {paper.string(), "high.png"}, {{"MC_RESOLUTION", "144"}}).status, 0);
  EXPECT_EQ(width(dir_ / "high.png"), 2 * width(dir_ / "low.png"));
  const fs::path logo = sample("logo.svg");
  ASSERT_EQ(wrapper("resvg", {logo.string(), "logo.png"}, {{"MC_RESOLUTION", "192"}}).status, 0);
  EXPECT_EQ(width(dir_ / "logo.png"), 160);  // 80 px at 96 dpi
}

// The expected duration comes first, whatever the length (a quarter of an hour and more is
// more than nine digits of microseconds), and ffmpeg's output time follows it to the end.
TEST_F(WrapperTest, FfmpegWrapperWritesTheProgressProtocol) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  sample("tone.wav");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 1010 -c:a flac long.flac");
  const std::pair<std::string, long long> cases[] = {{"tone.wav", 4000000}, {"long.flac", 1010000000}};
  for (const auto& [input, micros] : cases) {
    SCOPED_TRACE(input);
    const Outcome run = wrapper("ffmpeg-convert", {input, (dir_ / (input + ".mp3")).string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), fmt::format("mc_duration_us={}", micros));
    long long last = -1;
    for (const auto& line : lines) {
      if (line.starts_with("out_time_us=")) last = std::stoll(line.substr(12));
    }
    EXPECT_NEAR(static_cast<double>(last), static_cast<double>(micros), 100000.0) << run.out;
    EXPECT_EQ(lines.back(), "progress=end");
  }
}

TEST_F(WrapperTest, FileNamesThatLookLikeOptionsAreFiles) {
  REQUIRE_TOOLS("ffmpeg", "vips", "pandoc");
  fs::copy_file(sample("photo.png"), dir_ / "-photo.png");
  Outcome run = wrapper("vips", {"copy", "-photo.png", "-small.webp"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dir_ / "-small.webp").substr(8, 4), "WEBP");
  fs::copy_file(sample("notes.md"), dir_ / "-notes.md");
  run = wrapper("pandoc-convert", {"-notes.md", "-notes.html"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(read_file(dir_ / "-notes.html"), HasSubstr("quick brown fox"));
}

TEST_F(WrapperTest, ArchivePasswordTravelsOnStandardInputOnly) {
  // A stand-in box that records its command line, its environment and what it reads, and
  // reports the command in it started (the box's start mark is its descriptor 4).
  fs::create_directories(dir_ / "fakebin");
  const std::string record = (dir_ / "record").string();
  std::ofstream(dir_ / "fakebin" / "bwrap")
      << "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" << record << ".args'\nenv > '" << record << ".env'\n"
      << "cat > '" << record << ".stdin'\nprintf x >&4\n";
  fs::permissions(dir_ / "fakebin" / "bwrap", fs::perms::owner_all);
  fs::create_directories(dir_ / "dest");
  std::ofstream(dir_ / "in.zip") << "not read\n";
  const Outcome run = wrapper("archive-extract", {"in.zip", "dest"},
                          {{"MC_ARCHIVE_PASSWORD", "s3cret word"},
                           {"PATH", (dir_ / "fakebin").string() + ":" + std::getenv("PATH")}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(read_file(dir_ / "record.args"), HasSubstr("bsdtar -x"));
  EXPECT_THAT(read_file(dir_ / "record.args"), Not(HasSubstr("s3cret")));
  EXPECT_THAT(read_file(dir_ / "record.env"), Not(HasSubstr("s3cret")));
  EXPECT_EQ(read_file(dir_ / "record.stdin"), "s3cret word\n");
}

// bsdtar names each entry as its input is given, and the box must not change that: a path
// that climbs out of the working folder, an absolute one, a link and a name like an option.
TEST_F(WrapperTest, ArchiveEntriesAreNamedAsTheInputsAreGiven) {
  REQUIRE_TOOLS("bsdtar");
  sh("mkdir -p x work/sub && echo a > x/a.txt && echo b > b.txt && echo c > work/-c.txt && "
     "ln -s ../b.txt work/link && echo d > work/sub/d.txt");
  const std::string absolute = (dir_ / "b.txt").string();
  const Outcome run = run_program(wrapper_dir() / "archive-create",
                                  {(dir_ / "out.tar").string(), "../x/a.txt", absolute, "link", "-c.txt",
                                   "sub/../sub/d.txt"},
                                  dir_ / "work", env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sh("bsdtar -tvf out.tar | awk '{ print substr($1, 1, 1), $9, $10, $11 }' | sed 's/ *$//'"),
            fmt::format("- ../x/a.txt\n- {}\nl link -> ../b.txt\n- ./-c.txt\n- sub/../sub/d.txt",
                        absolute.substr(1)));
  EXPECT_EQ(sh("bsdtar -xOf out.tar ../x/a.txt sub/../sub/d.txt"), "a\nd");
}

struct Refusal {
  std::string wrapper;
  std::vector<std::string> args;
  std::map<std::string, std::string> settings;
  std::string message;
};

TEST_F(WrapperTest, RefusalsSayWhatIsWrong) {
  REQUIRE_TOOLS("ffmpeg", "vips", "tesseract", "bsdtar");
  const std::string photo = sample("photo.png").string();
  const Refusal cases[] = {
      {"vips", {"copy", photo, "out.xyz"}, {}, "vips: unsupported output format: xyz"},
      {"vips", {photo, "out.png"}, {}, "vips: usage: vips copy INPUT OUTPUT"},
      {"ocr-text", {photo, "out.txt"}, {{"MC_OCR_LANG", "eng;rm -rf x"}}, "unusable OCR language list"},
      {"archive-create", {"out.rar", "photo.png"}, {}, "unsupported archive format: out.rar"},
      {"ffmpeg-convert", {photo, "out.docx"}, {}, "unsupported output format: docx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrapper);
    const Outcome run = wrapper(c.wrapper, c.args, c.settings);
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_THAT(run.out, Not(StartsWith("mc_duration_us")));
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.rar"));
}

// Pictures that a tool behind a wrapper cannot take as they are: a PNG with 16 bits a sample
// and transparency (img2pdf refuses it) and a palette picture with transparency (tesseract
// crashed on the palette TIFF that ImageMagick writes for it).
TEST_F(WrapperTest, PicturesOfEveryDepthAndPaletteConvert) {
  REQUIRE_TOOLS("ffmpeg", "convert-im6.q16", "img2pdf", "tesseract", "pdfimages");
  sample("text.png");
  sample("photo.png");
  sh("convert-im6.q16 photo.png -colorspace Gray -alpha set -channel A -evaluate set 80% +channel -depth 16 "
     "PNG:deep.png && convert-im6.q16 text.png +level-colors navy,white -fuzz 20% -transparent white text.gif");
  struct Case {
    std::string input, target;
  };
  const Case cases[] = {{"deep.png", "pdf"}, {"text.gif", "txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.target);
    const fs::path out = dir_ / ("out." + c.target);
    const Outcome run = wrapper(c.target == "pdf" ? "magick" : "ocr-text", {c.input, out.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(out));
  }
  EXPECT_THAT(read_file(dir_ / "out.txt"), HasSubstr("Hello"));
}

// A tool's messages name the user's file, not the path the box gave it.
TEST_F(WrapperTest, ToolMessagesNameTheUsersFile) {
  REQUIRE_TOOLS("ffprobe", "pandoc");
  struct Case {
    std::string wrapper, input, bytes, output, named;
  };
  const Case cases[] = {
      {"ffmpeg-convert", "broken.mp3", std::string("ID3\3\0\0\0\0\0\0garbage", 17), "broken.wav", "file:broken.mp3:"},
      {"pandoc-convert", "bad.tex", "\\begin{document}\n\\begin{itemize}\n\\item x \\end{enumerate}\n", "bad.docx",
       "\"bad.tex\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wrapper);
    vantorix::test_support::write_file(dir_ / c.input, c.bytes);
    const Outcome run = wrapper(c.wrapper, {c.input, c.output});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.named));
    EXPECT_THAT(run.err, Not(HasSubstr("vantorix-wrapper")));
  }
}

// A wrapper writes its output to the staging file the program names, and names the user's
// output in its messages: common.sh's output_name reads back the name stage_output makes.
TEST_F(WrapperTest, MessagesNameTheOutputTheUserGave) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.png", "photo.png"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"notes", "notes"},
      {".config", ".config"},
      {"report 1.2.part.pdf", "report 1.2.part.pdf"},
      {"caf\xe9.png", "output.png"},  // a name that is not UTF-8 is staged as "output"
  };
  for (const auto& [name, shown] : cases) {
    SCOPED_TRACE(name);
    auto staged = vantorix::common::stage_output(dir_ / name);
    ASSERT_TRUE(staged);
    const Outcome run = run_program("/bin/sh", {"-c", ". \"$0\" && output_name \"$1\"",
                                                (wrapper_dir() / "../lib/common.sh").string(),
                                                staged->staging_path().string()},
                                    dir_, env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, shown + "\n");
  }
}

}  // namespace
}  // namespace real_engines
