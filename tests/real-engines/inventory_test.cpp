// Every conversion that succeeds either keeps what its source holds or says what it left out:
// the wrappers' library compares an inventory of the source with one of the output after each
// conversion. A stand-in converter that drops a page, the EXIF data or a subtitle track with
// no word of its own is caught by the comparison alone; rich sources of each family through
// their most used targets are judged by other tools (exiftool, ffprobe, pdfinfo, pdftotext,
// the XML in the zip), and every note is checked against what the output really holds.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::test_support::write_file;

class InventoryTest : public RealEngineTest {
 protected:
  Outcome convert(const std::string& input, const std::string& target, const std::string& out) const {
    return vantorix({"convert", input, "--to", target, "--out", out, "--origin", origin_.string()});
  }

  // A converter of the test's own in bin/ of a pack folder, which sources the wrappers'
  // library as a wrapper does: the body runs with the input in the box and delivers
  // $WORK/out.EXT, EXT being the output's.
  fs::path stand_in(const std::string& body) const {
    const fs::path pack = dir_ / "pack";
    fs::create_directories(pack / "bin");
    // A copy, as the origin's packs hold: the box holds the pack's folder alone.
    if (!fs::exists(pack / "lib")) fs::copy(wrapper_dir().parent_path() / "lib", pack / "lib", fs::copy_options::recursive);
    const fs::path script = pack / "bin" / "stand-in";
    write_file(script, "#!/bin/sh\nhere=$(dirname -- \"$0\")\n. \"$here/../lib/common.sh\"\n. \"$here/../lib/box.sh\"\n"
                       ". \"$here/../lib/detect.sh\"\nmake_work_dir\nbox_input_open \"$1\"\n"
                       "source_format \"$INPUT_FILE\" \"$1\"\nbox_input \"$1\" \"input.$SOURCE\"\n"
                       "ext=$(ext_of \"$2\")\n" + body + "\ndeliver \"$WORK/out.$ext\" \"$2\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The lines of a run's standard error that are notes.
  static std::vector<std::string> notes_of(const Outcome& run) {
    std::vector<std::string> notes;
    for (const auto& line : lines_of(run.err)) {
      if (line.starts_with("note: ")) notes.push_back(line);
    }
    return notes;
  }
  static bool any_note_says(const Outcome& run, const std::string& words) {
    for (const auto& note : notes_of(run)) {
      if (note.find(words) != std::string::npos) return true;
    }
    return false;
  }

  // Three pages of 64 x 48, each of another colour; a JPEG whose EXIF names its artist; a
  // half-transparent PNG; a Matroska file of a video, two audio tracks (English and German),
  // a French subtitle track, two chapters and a title.
  void make_pictures() const {
    sh("for c in red green blue; do convert-im6.q16 -size 64x48 xc:$c -depth 8 $c.png; done && "
       "convert-im6.q16 red.png green.png blue.png -depth 8 three.tif && "
       "convert-im6.q16 red.png photo.jpg && exiftool -q -overwrite_original -Artist='Ada Lovelace' "
       "-GPSLatitude=51.5 -GPSLatitudeRef=N photo.jpg && "
       "convert-im6.q16 -size 64x48 xc:'rgba(255,0,0,0.5)' -depth 8 clear.png");
  }
  // A drawing with a title and a description (and a group's own title, which is not the
  // drawing's); a DjVu document of three pages.
  void make_drawing() const {
    write_file(dir_ / "plan.svg",
               "<?xml version=\"1.0\"?>\n<!-- <title>not this</title> -->\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"80\" height=\"40\"><title>Plan &amp; garden</title>"
               "<desc>The ground floor,\n drawn to scale</desc><g><title>Inner</title><rect width=\"20\" height=\"20\"/>"
               "</g></svg>");
  }
  void make_djvu() const {
    sh("for i in 1 2 3; do convert-im6.q16 -size 64x48 xc:white -fill black -draw \"rectangle 4,4 ${i}0,20\" "
       "-monochrome p$i.pbm && cjb2 p$i.pbm p$i.djvu; done && djvm -c book.djvu p1.djvu p2.djvu p3.djvu");
  }
  // Formats that libvips reads no fields of: a JPEG XL and a JPEG 2000 whose EXIF holds a
  // place alone, a 16-bit JPEG XL with transparency; an icon of three sizes; the header of a
  // JPEG XL animation of 8 x 8 (its frames are not there: only the header is read).
  void make_other_pictures() const {
    sh("convert-im6.q16 -size 64x48 xc:red -depth 8 place.png && vips copy place.png place.jxl && "
       "vips copy place.png place.jp2 && exiftool -q -m -overwrite_original -GPSLatitude=51.5 -GPSLatitudeRef=N "
       "place.jxl place.jp2 && "
       "convert-im6.q16 -size 64x48 xc:'rgba(255,0,0,0.5)' -depth 16 deep.png && vips copy deep.png deep.jxl && "
       "convert-im6.q16 -size 48x48 xc:red -define icon:auto-resize=48,32,16 sizes.ico && "
       "convert-im6.q16 -size 64x48 xc:none -fill red -draw 'rectangle 0,0 31,47' clear.gif && "
       "printf '\\377\\012\\101\\004\\001\\310' >moving.jxl && head -c 16 /dev/zero >>moving.jxl");
  }
  void make_film() const {
    sh("printf '1\\n00:00:00,000 --> 00:00:01,000\\nBonjour\\n' > words.srt && "
       "printf ';FFMETADATA1\\ntitle=Film\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=1000\\ntitle=One\\n"
       "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=1000\\nEND=2000\\ntitle=Two\\n' > meta.txt && "
       "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=duration=2 "
       "-f lavfi -i sine=f=300:duration=2 -i words.srt -i meta.txt -map 0 -map 1 -map 2 -map 3 "
       "-map_metadata 4 -map_chapters 4 -c:v libx264 -c:a aac -c:s srt -metadata:s:a:0 language=eng "
       "-metadata:s:a:1 language=deu -metadata:s:s:0 language=fra film.mkv");
  }
  int count(const std::string& script) const { return std::atoi(sh(script).c_str()); }
};

// A loss that no wrapper explains is said by the comparison alone, in words that name the
// user's file; a loss the converter said itself (note_left) is said once; an output that
// holds all its source held gets no note. Each loss is first seen to be real.
TEST_F(InventoryTest, TheComparisonSaysWhatAConverterLeftUnsaid) {
  REQUIRE_TOOLS("convert-im6.q16", "exiftool", "ffmpeg", "ffprobe", "vips", "python3", "cjb2", "djvm", "ddjvu");
  make_pictures();
  make_film();
  make_djvu();
  struct Case {
    std::string input, output, body, judge, judged, note;
  };
  make_other_pictures();
  const Case cases[] = {
      {"three.tif", "first.png", R"(boxed vips copy "$INPUT" "$WORK/out.png")",
       "identify first.png | wc -l", "1",
       "note: kept the first of 3 pages of `three.tif`: a .png file holds one picture; pick tiff for all"},
      {"photo.jpg", "bare.jpg", R"(boxed vips copy "$INPUT" "$WORK/out.jpg[strip]")",
       "exiftool -s3 -Artist bare.jpg | wc -l", "0", "note: left out the EXIF data (camera, date, place) of `photo.jpg`"},
      {"film.mkv", "quiet.mkv", R"(boxed ffmpeg -v error -i "file:$INPUT" -map 0 -map -0:s -c copy "$WORK/out.mkv")",
       "ffprobe -v error -select_streams s -show_entries stream=index -of csv=p=0 quiet.mkv | wc -l", "0",
       "note: left out the subtitle track of `film.mkv`"},
      {"film.mkv", "short.mkv",
       R"(boxed ffmpeg -v error -i "file:$INPUT" -map 0 -map_chapters -1 -c copy "$WORK/out.mkv")",
       "ffprobe -v error -show_chapters -of csv=p=0 short.mkv | wc -l", "0", "note: left out the 2 chapters of `film.mkv`"},
      {"book.djvu", "first.tiff", R"(boxed ddjvu -format=tiff -page=1 "$INPUT" "$WORK/out.tiff")",
       "identify first.tiff | wc -l", "1", "note: kept the first of 3 pages of `book.djvu`"},
      {"place.jxl", "bare.png", R"(boxed vips copy "$INPUT" "$WORK/out.png")",
       "exiftool -s3 -GPSLatitude bare.png | wc -l", "0", "note: left out the EXIF data (camera, date, place) of `place.jxl`"},
      {"place.jp2", "bare.tiff", R"(boxed vips copy "$INPUT" "$WORK/out.tiff")",
       "exiftool -s3 -GPSLatitude bare.tiff | wc -l", "0", "note: left out the EXIF data (camera, date, place) of `place.jp2`"},
      {"deep.jxl", "opaque.jxl", R"(boxed vips extract_band "$INPUT" "$WORK/out.jxl" 0 --n 3)",
       "vipsheader -f bands opaque.jxl", "3", "note: left out the transparency (the picture is set on white) of `deep.jxl`"},
      {"sizes.ico", "one.png", R"(boxed convert-im6.q16 "ICO:$INPUT[0]" "PNG:$WORK/out.png")",
       "identify one.png | wc -l", "1",
       "note: kept 1 of the 3 sizes of `sizes.ico`: a .png file holds one picture; pick tiff for all"},
      {"moving.jxl", "still.png", R"(boxed vips black "$WORK/out.png" 8 8)", "identify still.png | wc -l", "1",
       "note: kept the first frame of the animation `moving.jxl`"},
      {"clear.mov", "opaque.mkv", R"(boxed ffmpeg -v error -i "file:$INPUT" -c:v libx264 "$WORK/out.mkv")",
       "ffprobe -v error -show_entries stream=pix_fmt -of csv=p=0 opaque.mkv", "yuv444p",
       "note: left out the transparency of `clear.mov`"},
  };
  // A video whose left half is transparent.
  sh("ffmpeg -v error -y -f lavfi -i 'testsrc2=size=64x48:duration=0.3,format=rgba,geq=r=r(X\\,Y):g=g(X\\,Y):"
     "b=b(X\\,Y):a=if(lt(X\\,32)\\,0\\,255)' -c:v qtrle clear.mov");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.output);
    const Outcome run = run_program(stand_in(c.body), {c.input, c.output}, dir_, env());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh(c.judge), c.judged);
    EXPECT_THAT(notes_of(run), ::testing::ElementsAre(c.note));
  }

  // Said by the converter itself: once, in its own words.
  const Outcome said = run_program(
      stand_in(R"(note_left pages "kept one page of three"; boxed vips copy "$INPUT" "$WORK/out.png")"),
      {"three.tif", "said.png"}, dir_, env());
  ASSERT_EQ(said.status, 0) << said.err;
  EXPECT_THAT(notes_of(said), ::testing::ElementsAre("note: kept one page of three"));

  // Nothing lost, nothing said.
  const Outcome whole = run_program(stand_in(R"(boxed vips copy "$INPUT[n=-1]" "$WORK/out.tiff")"),
                                    {"three.tif", "whole.tiff"}, dir_, env());
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_THAT(notes_of(whole), ::testing::IsEmpty());
}

// A pack holds the inventory's bytecode, which Python takes only where it was made from the
// code beside it: the origin's bytecode beside code changed since (here, code that says one
// line of its own), or bytes that are no bytecode, are passed over and the code compiled anew.
TEST_F(InventoryTest, BytecodeIsTakenOnlyWithTheCodeItWasMadeFrom) {
  REQUIRE_TOOLS("convert-im6.q16", "exiftool", "vips", "python3", "tar", "zstd");
  make_pictures();
  const fs::path converter = stand_in(R"(boxed vips copy "$INPUT" "$WORK/out.jpg[strip]")");
  const fs::path lib = converter.parent_path().parent_path() / "lib";
  const std::string name =
      "inventory." + sh("/usr/bin/python3 -c 'import sys; print(sys.implementation.cache_tag)'") + ".pyc";
  const std::string origin_bytecode = "tar --zstd -xOf \"$(ls '" + origin_.string() +
                                      "'/packs/images-*.tar.zst)\" lib/__pycache__/" + name + " >";
  const std::string lost = "note: left out the EXIF data (camera, date, place) of `photo.jpg`";
  struct Case {
    std::string name, code, make, note;
  };
  const Case cases[] = {
      {"the origin's bytecode of other code", "def main(argv):\n    print('pages\\tsaid by the code')\n",
       origin_bytecode, "note: said by the code"},
      {"the origin's bytecode of this code", "", origin_bytecode, lost},
      {"bytes that are no bytecode", "", "printf 'not bytecode' >", lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(wrapper_dir().parent_path() / "lib" / "inventory.py", lib / "inventory.py",
                  fs::copy_options::overwrite_existing);
    if (!c.code.empty()) write_file(lib / "inventory.py", c.code);
    fs::create_directories(lib / "__pycache__");
    sh(c.make + "'" + (lib / "__pycache__" / name).string() + "'");
    ASSERT_GT(fs::file_size(lib / "__pycache__" / name), 0u);
    fs::remove(dir_ / "bare.jpg");
    const Outcome run = run_program(converter, {"photo.jpg", "bare.jpg"}, dir_, env());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh("exiftool -s3 -Artist bare.jpg | wc -l"), "0");
    EXPECT_THAT(notes_of(run), ::testing::ElementsAre(c.note));
  }
}

// Pictures through their most used targets: what exiftool and identify find in the output
// decides whether a note must say that the EXIF data, the transparency or pages were left. A
// drawing's title and description stay the picture's text fields and the PDF's information.
TEST_F(InventoryTest, APictureKeepsItsDataOrANoteSaysWhatWasLeft) {
  REQUIRE_TOOLS("convert-im6.q16", "exiftool", "identify", "vips", "rsvg-convert", "pdfinfo");
  make_pictures();
  make_drawing();
  make_other_pictures();
  struct Case {
    std::string input, target;
  };
  const Case cases[] = {
      {"photo.jpg", "png"}, {"photo.jpg", "webp"}, {"photo.jpg", "tiff"}, {"photo.jpg", "gif"},
      {"clear.png", "jpg"}, {"clear.png", "webp"}, {"clear.png", "gif"},
      {"three.tif", "png"}, {"three.tif", "gif"}, {"plan.svg", "png"}, {"plan.svg", "pdf"},
      {"place.jxl", "png"}, {"place.jxl", "gif"}, {"place.jxl", "jp2"}, {"place.jp2", "webp"}, {"place.jp2", "jxl"},
      {"place.jp2", "bmp"}, {"sizes.ico", "png"}, {"sizes.ico", "tiff"}, {"clear.gif", "tga"}, {"clear.gif", "pcx"},
  };
  for (const Case& c : cases) {
    const std::string out = fs::path(c.input).stem().string() + "-out." + c.target;
    SCOPED_TRACE(c.input + " to " + c.target);
    const Outcome run = convert(c.input, c.target, out);
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.input == "photo.jpg") {
      const bool kept = sh("exiftool -s3 -Artist '" + out + "'") == "Ada Lovelace";
      EXPECT_EQ(any_note_says(run, "EXIF"), !kept) << run.err;
    }
    if (c.input.starts_with("clear.")) {
      const bool kept = sh("identify -format '%A' '" + out + "[0]'") != "False" &&
                        sh("identify -format '%A' '" + out + "[0]'") != "Undefined";
      EXPECT_EQ(any_note_says(run, "transparency"), !kept) << run.err;
    }
    if (c.input == "three.tif") {
      const bool kept = count("identify '" + out + "' | wc -l") == 3;
      EXPECT_EQ(any_note_says(run, "3 pages"), !kept) << run.err;
    }
    if (c.input == "plan.svg" && c.target == "png") {
      EXPECT_EQ(sh("exiftool -s3 -Title '" + out + "'"), "Plan & garden");
      EXPECT_EQ(sh("exiftool -s3 -Description '" + out + "'"), "The ground floor, drawn to scale");
    }
    if (c.input == "plan.svg" && c.target == "pdf") {
      EXPECT_EQ(sh("pdfinfo '" + out + "' | sed -n 's/^Title: *//p'"), "Plan & garden");
      EXPECT_EQ(sh("pdfinfo '" + out + "' | sed -n 's/^Subject: *//p'"), "The ground floor, drawn to scale");
    }
    if (c.input.starts_with("place.")) {
      const bool kept = !sh("exiftool -s3 -GPSLatitude '" + out + "'").empty();
      EXPECT_EQ(any_note_says(run, "EXIF"), !kept) << run.err;
    }
    if (c.input == "sizes.ico") {
      const bool kept = count("identify '" + out + "' | wc -l") == 3;
      EXPECT_EQ(any_note_says(run, "3 sizes"), !kept) << run.err;
    }
  }
}

// Sound and video: ffprobe counts the tracks, chapters and tags each output holds; a note
// says each kind of which it holds fewer, and no note speaks of one it kept.
TEST_F(InventoryTest, ASoundOrVideoKeepsItsTracksOrANoteSaysWhatWasLeft) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe");
  make_film();
  const auto streams = [&](const std::string& file, const std::string& kind) {
    return count(fmt::format("ffprobe -v error -select_streams {} -show_entries stream=index -of csv=p=0 '{}' | wc -l",
                             kind, file));
  };
  for (const std::string target : {"mp4", "webm", "avi", "mp3", "flac", "ogg"}) {
    SCOPED_TRACE(target);
    const std::string out = "film-out." + target;
    const Outcome run = convert("film.mkv", target, out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(any_note_says(run, "audio track"), streams(out, "a") < 2) << run.err;
    EXPECT_EQ(any_note_says(run, "chapters"),
              count("ffprobe -v error -show_chapters -of csv=p=0 '" + out + "' | wc -l") < 2)
        << run.err;
    const bool audio_only = target == "mp3" || target == "flac" || target == "ogg";
    if (!audio_only) {
      EXPECT_EQ(any_note_says(run, "subtitle"), streams(out, "s") < 1) << run.err;
    }
    const bool titled = sh("ffprobe -v error -show_entries format_tags=title:stream_tags=title -of csv=p=0 '" + out +
                           "' | grep -c '^Film$' || true") != "0";
    EXPECT_EQ(any_note_says(run, " title"), !titled) << run.err;
  }
}

// The head of a flat OpenDocument file, up to its mimetype's value.
std::string flat_document_head() {
  return R"(<?xml version="1.0" encoding="UTF-8"?><office:document )"
         R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
         R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
         R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
         R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
         R"(xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" )"
         R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" )"
         R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
         R"(xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" )"
         R"(xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.3" office:mimetype=)";
}

// Documents: footnotes, links and tables, counted in the output's own XML or by pdfinfo, and
// the language it marks; a note says each it holds fewer of or marks otherwise. STORY.md is
// their source, a story with a footnote, two links, a table and a language.
void write_story(const fs::path& dir) {
  write_file(dir / "story.md",
             "---\nlang: de\ntitle: Probe\n---\n\n# Erster Teil\n\nEin Satz mit einer Fußnote[^1] und einem "
             "[Link](https://example.org/a) und noch einem [zweiten](https://example.org/b).\n\n| A | B |\n|---|---|\n"
             "| 1 | 2 |\n\n## Zweiter Teil\n\nMehr Text hier, damit es Wörter gibt.\n\n[^1]: Die Fußnote selbst.\n");
}

class DocumentInventoryTest : public InventoryTest {
 protected:
  // INPUT converted to TARGET: what the output holds, judged by its own XML, pdfinfo or grep,
  // and a note for each kind it holds fewer of than the story (or, for paged.docx, its header).
  void judge(const std::string& input, const std::string& target) const {
    SCOPED_TRACE(input + " to " + target);
    const std::string out = input + "-out." + target;
    const Outcome run = convert(input, target, out);
    ASSERT_EQ(run.status, 0) << run.err;
    if (input == "pictured.rtf") {
      const int pictures = count("unzip -p '" + out + "' word/document.xml | grep -o '<a:blip ' | wc -l");
      EXPECT_EQ(pictures, 1);
      EXPECT_EQ(any_note_says(run, "picture"), pictures < 1) << run.err;
      return;
    }
    if (input == "paged.docx") {
      const std::string where = target == "odt" ? "unzip -p '" + out + "' styles.xml" : "cat '" + out + "'";
      EXPECT_EQ(any_note_says(run, "page headers"), count(where + " | grep -c 'Running head' || true") == 0) << run.err;
      EXPECT_EQ(any_note_says(run, "a .md file has no pages"), target == "md") << run.err;
      return;
    }
    int links = 0, footnotes = -1, tables = -1;
    std::string language;
    if (target == "pdf") {
      links = count("pdfinfo -url '" + out + "' | grep -c 'https://example.org/' || true");
      language = sh("grep -a -o '/Lang *([a-zA-Z-]*' '" + out + "' | head -n 1 | sed 's/.*(//' | cut -c1-2");
    } else if (target == "docx") {
      links = count("unzip -p '" + out + "' word/_rels/document.xml.rels | grep -o 'https://example.org/' | wc -l");
      footnotes = count("unzip -p '" + out + "' word/document.xml | grep -o '<w:footnoteReference' | wc -l");
      tables = count("unzip -p '" + out + "' word/document.xml | grep -o '<w:tbl>' | wc -l");
    } else if (target == "odt") {
      links = count("unzip -p '" + out + "' content.xml | grep -o 'xlink:href=\"https://example.org/' | wc -l");
      footnotes = count("unzip -p '" + out + "' content.xml | grep -o '<text:note ' | wc -l");
      tables = count("unzip -p '" + out + "' content.xml | grep -o '<table:table ' | wc -l");
    } else if (target == "rtf") {
      links = count("grep -o 'HYPERLINK \"https://example.org/[ab]' '" + out + "' | sort -u | wc -l");
      footnotes = count("grep -o '\\\\footnote' '" + out + "' | wc -l");
      tables = count("grep -o 'trowd' '" + out + "' | wc -l");
    } else {
      links = count("grep -o 'https://example.org/[ab]' '" + out + "' | sort -u | wc -l");
      tables = count("grep -c -e '<table' -e '^ *-\\{2,\\} \\+-\\{2,\\}' -e '^|-' '" + out + "' || true");
    }
    EXPECT_EQ(any_note_says(run, "link"), links < 2) << run.err;
    if (footnotes >= 0) {
      EXPECT_EQ(any_note_says(run, "footnote"), footnotes < 1) << run.err;
    }
    if (tables >= 0) {
      EXPECT_EQ(any_note_says(run, "table"), tables < 1) << run.err;
    }
    if (!language.empty()) {
      EXPECT_EQ(any_note_says(run, "written in"), language != "de") << run.err;
    }
  }
};

TEST_F(DocumentInventoryTest, ADocumentKeepsItsPartsOrANoteSaysWhatWasLeft) {
  REQUIRE_TOOLS("pandoc", "soffice", "pdfinfo", "unzip");
  write_story(dir_);
  sh("pandoc -s story.md -o story.docx && pandoc -s story.md -o story.epub");
  for (const auto& [input, target] : {std::pair{"story.docx", "odt"}, std::pair{"story.docx", "pdf"},
                                      std::pair{"story.docx", "md"}, std::pair{"story.docx", "html"},
                                      std::pair{"story.epub", "docx"}, std::pair{"story.epub", "odt"}}) {
    judge(input, target);
  }
}

// A Word 97 document is read as its newer kin are, an RTF as LibreOffice writes it (its notes
// marked as its own words, a picture again for older readers), and a page's header that a
// target without pages leaves out is said.
TEST_F(DocumentInventoryTest, AnOlderOrPagedDocumentKeepsItsPartsOrANoteSaysWhatWasLeft) {
  REQUIRE_TOOLS("pandoc", "soffice", "pdfinfo", "unzip", "convert-im6.q16", "od");
  write_story(dir_);
  write_file(dir_ / "paged.fodt",
             flat_document_head() + R"("application/vnd.oasis.opendocument.text"><office:automatic-styles>)"
                 R"(<style:page-layout style:name="L"><style:header-style/></style:page-layout></office:automatic-styles>)"
                 R"(<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="L">)"
                 R"(<style:header><text:p>Running head</text:p></style:header></style:master-page></office:master-styles>)"
                 R"(<office:body><office:text><text:p>The body.</text:p></office:text></office:body></office:document>)");
  sh(fmt::format("pandoc -s story.md -o story.docx && "
                 "soffice -env:UserInstallation=file://{0}/profile --headless --convert-to doc story.docx >/dev/null 2>&1 && "
                 "soffice -env:UserInstallation=file://{0}/profile --headless --convert-to docx paged.fodt >/dev/null 2>&1",
                 dir_.string()));
  // One picture, and the same again for readers that know no PNG, as LibreOffice writes them.
  sh("convert-im6.q16 -size 2x2 xc:red dot.png && hex=$(od -An -tx1 dot.png | tr -d ' \\n') && "
     "printf '{\\\\rtf1\\\\ansi A dot: {\\\\*\\\\shppict{\\\\pict\\\\pngblip %s}}"
     "{\\\\nonshppict{\\\\pict\\\\pngblip %s}}\\\\par}' $hex $hex > pictured.rtf");
  for (const auto& [input, target] : {std::pair{"pictured.rtf", "docx"}, std::pair{"story.docx", "rtf"},
                                      std::pair{"story.doc", "docx"}, std::pair{"story.doc", "rtf"},
                                      std::pair{"paged.docx", "md"}, std::pair{"paged.docx", "odt"}}) {
    judge(input, target);
  }
}

// Spreadsheets: between xlsx, ods and Excel 97's xls a sheet's formula and comment stay, and
// nothing is said; a CSV holds neither, and says so.
TEST_F(InventoryTest, ASpreadsheetKeepsItsFormulasAndCommentsOrSaysWhatItsTargetCannotHold) {
  REQUIRE_TOOLS("soffice", "unzip");
  const std::string odf = flat_document_head();
  write_file(dir_ / "book.fods",
             odf + R"("application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>)"
                   R"(<table:table table:name="One"><table:table-row><table:table-cell office:value-type="float" )"
                   R"(office:value="2"><text:p>2</text:p><office:annotation><dc:creator>Ann</dc:creator><text:p>Check)"
                   R"(</text:p></office:annotation></table:table-cell><table:table-cell table:formula="of:=[.A1]*2" )"
                   R"(office:value-type="float" office:value="4"><text:p>4</text:p></table:table-cell></table:table-row>)"
                   R"(</table:table><table:table table:name="Two"><table:table-row><table:table-cell )"
                   R"(office:value-type="string"><text:p>x</text:p></table:table-cell></table:table-row></table:table>)"
                   R"(</office:spreadsheet></office:body></office:document>)");
  // The same first sheet alone.
  sh("sed 's|<table:table table:name=\"Two\">.*</table:table></office:spreadsheet>|</office:spreadsheet>|' book.fods "
     "> one.fods");
  sh(fmt::format("for t in xlsx ods xls; do soffice -env:UserInstallation=file://{0}/profile --headless --convert-to $t "
                 "book.fods >/dev/null 2>&1; done && soffice -env:UserInstallation=file://{0}/profile --headless "
                 "--convert-to xls one.fods >/dev/null 2>&1", dir_.string()));
  for (const auto& [input, target] : {std::pair{"book.xlsx", "ods"}, std::pair{"book.ods", "xlsx"},
                                      std::pair{"book.xls", "ods"}, std::pair{"book.xls", "xlsx"}}) {
    SCOPED_TRACE(std::string(input) + " to " + target);
    const std::string out = std::string("kept.") + target;
    const Outcome run = convert(input, target, out);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string content =
        sh(fmt::format("unzip -p {} {}", out, std::string(target) == "ods" ? "content.xml" : "'xl/*'"));
    EXPECT_THAT(content, HasSubstr("Check"));
    EXPECT_THAT(content, ::testing::ContainsRegex("A1\\]?\\*2"));
    EXPECT_THAT(notes_of(run), ::testing::IsEmpty());
  }
  const Outcome csv = convert("one.xls", "csv", "one.csv");
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(sh("cat one.csv"), "2,4");
  EXPECT_THAT(notes_of(csv), ::testing::UnorderedElementsAre(
                                 "note: kept the values of the 1 formula of `one.xls`, not the formulas: a .csv file "
                                 "holds values alone; pick xlsx or ods to keep them",
                                 "note: left out the 1 comment of `one.xls`: a .csv file holds none; pick xlsx or ods "
                                 "to keep them"));
}

// A presentation's speaker notes, in a frame of their own on the notes page, reach its PDF's
// notes pages, from pptx and PowerPoint 97's ppt alike; its slides past the first, which a PNG
// does not hold, are said. pdftotext and identify show it true.
TEST_F(InventoryTest, APresentationSaysWhatItsTargetCannotHold) {
  REQUIRE_TOOLS("soffice", "pdftotext", "identify");
  const std::string odf = flat_document_head();
  const auto slide = [](const std::string& text, const std::string& notes) {
    return R"(<draw:page draw:master-page-name="M"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" )"
           R"(svg:height="3cm"><draw:text-box><text:p>)" + text + "</text:p></draw:text-box></draw:frame>" +
           (notes.empty() ? "" : R"(<presentation:notes><draw:frame svg:x="2cm" svg:y="12cm" svg:width="17cm" )"
                                 R"(svg:height="10cm"><draw:text-box><text:p>)" + notes +
                                 "</text:p></draw:text-box></draw:frame></presentation:notes>") +
           "</draw:page>";
  };
  write_file(dir_ / "deck.fodp",
             odf + R"("application/vnd.oasis.opendocument.presentation"><office:master-styles>)"
                   R"(<style:master-page style:name="M"/></office:master-styles><office:body><office:presentation>)" +
                 slide("First slide", "Say hello first") + slide("Second slide", "") +
                 "</office:presentation></office:body></office:document>");
  sh(fmt::format("for t in pptx ppt; do soffice -env:UserInstallation=file://{}/profile --headless --convert-to $t "
                 "deck.fodp >/dev/null 2>&1; done", dir_.string()));
  for (const std::string input : {"deck.pptx", "deck.ppt"}) {
    SCOPED_TRACE(input);
    const Outcome pdf = convert(input, "pdf", input + ".pdf");
    ASSERT_EQ(pdf.status, 0) << pdf.err;
    EXPECT_EQ(sh("pdfinfo " + input + ".pdf | sed -n 's/^Pages: *//p'"), "4");
    EXPECT_THAT(sh("pdftotext -f 3 -l 3 " + input + ".pdf -"), HasSubstr("Say hello first"));
    EXPECT_THAT(notes_of(pdf), ::testing::IsEmpty());
    const Outcome png = convert(input, "png", input + ".png");
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(count("identify " + input + ".png | wc -l"), 1);
    EXPECT_THAT(notes_of(png), ::testing::Contains(HasSubstr("kept the first of 2 slides of `" + input + "`")));
  }
}

}  // namespace
}  // namespace real_engines
