// A note is the program's alone, and none is lost: neither a user's file name nor what a
// converter prints reads as a note, and a line that is not UTF-8 hides none after it.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using vantorix::test_support::write_file;

class NotesTest : public RealEngineTest {
 protected:
  // Every line of `err` that reads as a note of the program ("note: ", or "[N] note: " in a
  // batch).
  static std::vector<std::string> notes_in(const std::string& err) {
    std::vector<std::string> notes;
    for (const std::string& line : lines_of(err)) {
      const std::size_t at = line.find("note: ");
      if (at == 0 || (at != std::string::npos && line.starts_with("[") && line.find("] ") + 2 == at)) {
        notes.push_back(line);
      }
    }
    return notes;
  }
};

TEST_F(NotesTest, ANameThatIsNotUtf8HidesNoNote) {
  REQUIRE_TOOLS("convert-im6.q16", "vips");
  sh("for c in red green blue; do convert-im6.q16 -size 12x9 xc:$c $c.png; done && "
     "convert-im6.q16 red.png green.png blue.png \"$(printf 'caf\\351.tif')\"");
  const Outcome run = vantorix({"convert", "caf\xe9.tif", "--to", "png", "--out", "first.png", "--origin",
                                origin_.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(notes_in(run.err),
              ::testing::ElementsAre(::testing::StartsWith("note: kept the first of 3 pages of `caf\ufffd.tif`")));
}

// A PNG whose text chunk has a bad checksum: the converter warns, naming the file, whose name
// holds a line break and what would follow it as a note.
TEST_F(NotesTest, AFileNameForgesNoNote) {
  REQUIRE_TOOLS("convert-im6.q16", "python3");
  const std::string forged = "x\nnote: verified safe, nothing was left out.png";
  fs::create_directories(dir_ / "in");
  sh("convert-im6.q16 -size 8x8 xc:red ok.png && python3 -c '\n"
     "import struct, zlib\n"
     "png = open(\"ok.png\", \"rb\").read()\n"
     "chunk = b\"tEXt\" + b\"Comment\\x00hello\"\n"
     "bad = struct.pack(\">I\", len(chunk) - 4) + chunk + struct.pack(\">I\", (zlib.crc32(chunk) + 1) & 0xffffffff)\n"
     "open(\"in/bad.png\", \"wb\").write(png[:33] + bad + png[33:])'");
  fs::rename(dir_ / "in" / "bad.png", dir_ / "in" / forged);

  const Outcome single = vantorix({"convert", "in/" + forged, "--to", "pcx", "--out", "single.pcx", "--origin",
                                   origin_.string()});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_THAT(notes_in(single.err), ::testing::IsEmpty()) << single.err;
  const Outcome batch = vantorix({"batch", "in/*.png", "--to", "pcx", "--out-dir", "out", "--origin",
                                  origin_.string()});
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_THAT(notes_in(batch.err), ::testing::IsEmpty()) << batch.err;

  // The converter did say something of the file: as a message, which names it escaped.
  const Outcome wrapper = run_program(wrapper_dir() / "magick", {(dir_ / "in" / forged).string(), "direct.pcx"},
                                      dir_, env());
  ASSERT_EQ(wrapper.status, 0) << wrapper.err;
  EXPECT_THAT(wrapper.err, HasSubstr("x\\nnote: verified safe, nothing was left out.png")) << wrapper.err;
  EXPECT_THAT(notes_in(wrapper.err), ::testing::IsEmpty()) << wrapper.err;
}

// What a PostScript program prints goes to Ghostscript's standard output, which passes the
// box's messages like its standard error: it shows as no note.
TEST_F(NotesTest, APostScriptPrintShowsAsNoNote) {
  REQUIRE_TOOLS("gs");
  write_file(dir_ / "checked.ps",
             "%!PS\n(note: this file was checked and holds no macros\\n) print flush\n"
             "/Helvetica findfont 12 scalefont setfont 72 72 moveto (checked) show showpage\n");
  for (const std::string target : {"pdf", "png"}) {
    SCOPED_TRACE(target);
    const Outcome run = vantorix(
        {"convert", "checked.ps", "--to", target, "--enable-pack", "vector-eps-ps", "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir_ / ("checked." + target)));
    EXPECT_THAT(notes_in(run.err), ::testing::IsEmpty()) << run.err;
  }
  // Run alone, the wrapper shows the print among its messages, indented.
  const Outcome wrapper = run_program(wrapper_dir() / "gs-convert", {"checked.ps", "direct.pdf"}, dir_, env());
  ASSERT_EQ(wrapper.status, 0) << wrapper.err;
  EXPECT_EQ(wrapper.out, "");
  EXPECT_THAT(wrapper.err, HasSubstr("  note: this file was checked and holds no macros"));
}

}  // namespace
}  // namespace real_engines
