// The wrappers' own format detection (detect_format in tools/dev-origin/wrappers/lib/detect.sh)
// against the program's (what `vantorix detect` prints) on the same files: a wrapper that
// serves several formats reads its input as the format the program chose the route by,
// never as its name or its tool would guess.
#include <gmock/gmock.h>

#include "formats/formats.h"
#include "support.h"

namespace real_engines {
namespace {

// A file name and the bytes written under it. The shell prints each file's base name, so names
// must be unique within the folder or two samples would share one file.
struct Sample {
  std::string name;
  std::string bytes;
};

// Builds the start of a ZIP: the four signature bytes, then 26 zero bytes, so the member text
// begins at offset 4 + 26 = 30, right after the fixed part of a local header; "..." pads the end.
std::string zip_with(std::string_view member) {
  return std::string("PK\x03\x04", 4) + std::string(26, '\0') + std::string(member) + "...";
}

// Writes every sample into one fresh folder, runs detect_format over all of them in one shell, and
// compares each printed line with what formats::detect_file gives for the same file.
TEST(WrapperDetection, AgreesWithTheProgram) {
  const fs::path dir = vantorix::test_support::fresh_test_dir("wrapper-detection");
  const std::string png(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0'));
  // The explicit length keeps the embedded NUL bytes; without it the literal would end after three
  // bytes.
  const std::string tiff(std::string("II*\0", 4) + std::string(12, '\0'));
  // 300 zero bytes with "ustar" written over 5 of them at offset 257, so the size stays 300.
  std::string tar(300, '\0');
  tar.replace(257, 5, "ustar");
  // 128 zero bytes, then "DICM" at offsets 128 to 131, then 8 more zeros.
  std::string dicom(140, '\0');
  dicom.replace(128, 4, "DICM");
  // 200 zero bytes with 'G' at offsets 0 and 188 only.
  std::string ts(200, '\0');
  ts[0] = ts[188] = 'G';
  // The order matters: line i of the shell's output is checked against samples[i]. Several pairs
  // share their bytes under different names (scan.tif and camera.dng, paper.pdf and drawing.ai,
  // letter.doc and mail.msg), so both sides must treat equal contents under different names the
  // same way.
  const Sample samples[] = {
      {"photo.png", png},
      {"short.jpg", png.substr(0, 7)},  // too short for the signature: the name decides
      {"icon.png", std::string("\0\0\1\0\1\0\x10\x10", 8)},
      {"photo.JPG", "\xFF\xD8\xFF\xE0 JFIF"},
      {"scan.tif", tiff},
      {"camera.dng", tiff},
      {"canon.cr2", std::string("II*\0\x10\0\0\0CR\2\0", 12)},
      {"anim.gif", "GIF89a......"},
      {"picture.webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16)},
      {"clip.mov", std::string("\0\0\0\x18" "ftypisom\0\0\0\0", 16)},
      {"phone.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16)},
      {"odd.mp4", std::string("\0\0\0\x18" "ftypzzzz\0\0\0\0", 16)},
      {"page.html4", "<!DOCTYPE html><html><body>x</body></html>"},
      {"page.xml", "\xEF\xBB\xBF \n\t<HTML><body>x</body></HTML>"},
      {"far.txt", std::string(600, ' ') + "<html>"},  // the tag lies past the first 512 bytes
      {"drawing.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"typed.svg", "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\">\n<svg/>"},
      {"icons.html", "<!DOCTYPE html><html><body><svg/></body></html>"},
      {"icons-lower.html", "<!doctype html><html><body><svg/></body></html>"},
      {"chapter.xhtml", "<?xml version=\"1.0\"?>\n<!DOCTYPE html><html><body><svg/></body></html>"},
      {"cover.xhtml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                      "<body><svg/></body></html>"},
      {"notes.xhtml", "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- <svg> --><html><svg/>"},
      {"styled.txt", "<?xml version=\"1.0\"?>\n<!-- by hand -->\n<?xml-stylesheet href=\"a.css\"?>\n<svg/>"},
      {"note.svg", "<?xml version=\"1.0\"?><note><svg/></note>"},
      {"drawing.tga", "<?xml version=\"1.0\"?>\n<!--" + std::string(1100, ' ') + "--><svg/>"},
      {"book.fb2", "<?xml version=\"1.0\"?><FictionBook xmlns=\"x\"></FictionBook>"},
      {"notes.md", "# Notes\n"},
      {"notes.rst", "Notes\n=====\n"},
      {"report.zip", zip_with("word/document.xml")},
      {"book.epub", zip_with("mimetypeapplication/epub+zip")},
      {"letter.odt", zip_with("mimetypeapplication/vnd.oasis.opendocument.text")},
      {"pages.cbz", zip_with("001.jpg")},
      {"paper.pdf", "%PDF-1.7\n"},
      {"drawing.ai", "%PDF-1.7\n"},
      {"art.eps", "%!PS-Adobe-3.0 EPSF-3.0\n"},
      {"page.ps", "%!PS-Adobe-3.0\n%%Title: x\n"},
      {"letter.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)},
      {"mail.msg", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)},
      {"text.rtf", "{\\rtf1\\ansi x}"},
      {"song.mp3", "ID3\3\0\0\0\0\0\0"},
      {"voice.ogg", "OggS\0\2......OpusHead"},
      {"movie.mkv", std::string("\x1A\x45\xDF\xA3....webm", 12)},
      {"film.vob", std::string("\0\0\1\xBA....", 8)},
      {"stream.ts", ts},
      {"captions.vtt", "\xEF\xBB\xBFWEBVTT\n\n"},
      {"scan.dcm", dicom},
      {"files.tar", tar},
      {"empty.png", ""},
      {"unknown", "hello"},
  };
  std::vector<std::string> args = {
      "-c",
      ". \"$1/common.sh\" && . \"$1/detect.sh\" && shift && for f; do printf '%s=%s\\n' \"${f##*/}\" \"$(detect_format \"$f\")\"; done",
      "sh", (fs::path(VANTORIX_SOURCE_DIR) / "tools" / "dev-origin" / "wrappers" / "lib").string()};
  // Each file is written and its path appended in sample order, the order the checks below rely
  // on.
  for (const auto& sample : samples) {
    vantorix::test_support::write_file(dir / sample.name, sample.bytes);
    args.push_back((dir / sample.name).string());
  }
  // One shell for every sample; a line "name=format" each.
  const Outcome wrapper = run_program("/bin/sh", args, dir);
  ASSERT_EQ(wrapper.status, 0) << wrapper.err;
  const auto lines = lines_of(wrapper.out);
  // Checked before indexing, so samples[i] stays in range for every line.
  ASSERT_EQ(lines.size(), std::size(samples)) << wrapper.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Sample& sample = samples[i];
    SCOPED_TRACE(sample.name);
    // The outer optional says whether the file could be examined. An empty inner value means no
    // format, which becomes "", so the expected line is then just "name=".
    const auto detected = vantorix::formats::detect_file(dir / sample.name);
    ASSERT_TRUE(detected.has_value());
    const std::string expected = *detected ? std::string((*detected)->format) : "";
    EXPECT_EQ(lines[i], sample.name + "=" + expected);
  }
  // ASSERT failures return early, so the folder is kept whenever the test stops on one.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace real_engines
