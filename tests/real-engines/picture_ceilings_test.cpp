// Pictures that state a size that would fill the memory or the disk: each header the wrappers
// read, the decoders' own reading where they cannot, pictures inside documents before they
// are typeset, and the pictures a document names, copied in within bounds.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdint>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::test_support::write_file;

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le24(std::uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v); }

// A GIF whose logical screen is 10 x 10 and whose frames are W x H at their offsets X, Y,
// after a comment of COMMENT_BLOCKS blocks of 255 bytes; with GLOBAL_TABLE, the screen has a
// colour table of 256 colours (768 bytes); the first frame's data block holds FIRST_DATA bytes.
struct Frame {
  std::uint32_t x, y, width, height;
};
std::string gif_with(std::initializer_list<Frame> frames, int comment_blocks = 0, bool global_table = false,
                     std::size_t first_data = 2) {
  std::string gif = "GIF89a" + le16(10) + le16(10) +
                    (global_table ? "\xf7" + std::string(2, '\0') + std::string(768, '\0') : std::string(3, '\0'));
  if (comment_blocks > 0) {
    gif += "!\xfe";
    for (int k = 0; k < comment_blocks; ++k) gif += "\xff" + std::string(255, 'x');
    gif += std::string(1, '\0');
  }
  std::size_t data_size = first_data;
  for (const Frame& f : frames) {
    // The descriptor, no colour table, then one data block and its end.
    const std::string data = data_size == 2 ? std::string("\x44\x01", 2) : std::string(data_size, 'x');
    gif += "," + le16(f.x) + le16(f.y) + le16(f.width) + le16(f.height) + std::string("\0\2", 2) +
           static_cast<char>(data.size()) + data + std::string(1, '\0');
    data_size = 2;
  }
  return gif + ";";
}

std::string bmp_info(std::uint32_t width, std::uint32_t height) {
  return "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(width) + le32(height) + le16(1) + le16(24) +
         std::string(24, '\0');
}

std::string webp_with(std::string_view chunk, const std::string& data) {
  return "RIFF" + le32(static_cast<std::uint32_t>(data.size() + 12)) + "WEBP" + std::string(chunk) +
         le32(static_cast<std::uint32_t>(data.size())) + data;
}

// A JPEG whose frame header lies past the first reads: two big application segments first.
std::string jpeg_stating(std::uint32_t width, std::uint32_t height) {
  const auto segment = [](char marker, std::size_t length) {
    return std::string("\xff", 1) + marker + be16(static_cast<std::uint32_t>(length + 2)) + std::string(length, 'x');
  };
  return std::string("\xff\xd8", 2) + segment('\xe0', 6000) + segment('\xe1', 9000) + "\xff\xc0" + be16(11) +
         "\x08" + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4) + "\xff\xd9";
}

// A grey TIFF that states 60000 x 60000 pixels: a header, one strip of one byte, the tags.
std::string tiff_stating(std::uint32_t side) {
  struct Tag {
    std::uint16_t code, type;
    std::uint32_t value;
  };
  const Tag tags[] = {{256, 4, side}, {257, 4, side}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                      {273, 4, 8},    {277, 3, 1},    {278, 4, side}, {279, 4, 1}};
  std::string tiff = "II*" + std::string(1, '\0') + le32(12) + std::string(4, '\0') + le16(static_cast<std::uint32_t>(std::size(tags)));
  for (const Tag& t : tags) tiff += le16(t.code) + le16(t.type) + le32(1) + le32(t.value);
  return tiff + le32(0);
}

std::string pcx_stating(std::uint32_t width, std::uint32_t height) {
  std::string pcx = std::string("\x0a\x05\x01\x08", 4) + le16(0) + le16(0) + le16(width - 1) + le16(height - 1);
  pcx.resize(65, '\0');
  pcx += "\x01" + le16(width);
  pcx.resize(128 + 16, '\0');
  return pcx;
}

// An animation as GIF optimisers write one: a first frame of the whole WIDTH x HEIGHT canvas,
// then FRAMES - 1 frames of one pixel (each a small change), a few bytes each.
std::string animated_gif(std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
  std::string gif = "GIF89a" + le16(width) + le16(height) + std::string(3, '\0');
  for (std::uint32_t k = 0; k < frames; ++k) {
    const std::uint32_t w = k == 0 ? width : 1, h = k == 0 ? height : 1;
    // A delay of 0.1 s, the descriptor, no colour table, one data block and its end.
    gif += std::string("!\xf9\x04\x00\x0a\x00\x00\x00", 8) + "," + le32(0) + le16(w) + le16(h) +
           std::string("\0\2\2\x44\x01\0", 6);
  }
  return gif + ";";
}

// An animated WebP of FRAMES frames of one pixel (lossless) on a WIDTH x HEIGHT canvas, which
// a decoder paints whole for each frame.
std::string animated_webp(std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
  const auto chunk = [](std::string_view tag, const std::string& data) {
    return std::string(tag) + le32(static_cast<std::uint32_t>(data.size())) + data;
  };
  const std::string dot("\x2f\x00\x00\x00\x00\x07\x10\x11\xfd\x0f\x44\x44\xff\x03", 14);
  std::string body = chunk("VP8X", "\x02" + std::string(3, '\0') + le24(width - 1) + le24(height - 1)) +
                     chunk("ANIM", std::string(6, '\0'));
  for (std::uint32_t k = 0; k < frames; ++k) {
    body += chunk("ANMF", std::string(12, '\0') + le24(100) + std::string(1, '\0') + chunk("VP8L", dot));
  }
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size() + 4)) + "WEBP" + body;
}

// A JPEG whose frame header states WIDTH x HEIGHT within its first bytes; with DHT_FIRST, a
// Huffman table (a marker of the same range as frame headers) comes before it.
std::string jpeg_page(std::uint32_t width, std::uint32_t height, bool dht_first) {
  std::string jpeg("\xff\xd8", 2);
  if (dht_first) {
    // The usual luminance DC table: 16 counts, then 12 symbols.
    jpeg += std::string("\xff\xc4\x00\x1f\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01", 14) + std::string(7, '\0') +
            std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 12);
  }
  return jpeg + "\xff\xc0" + be16(11) + "\x08" + be16(height) + be16(width) + std::string("\x01\x01\x11\x00", 4) +
         "\xff\xd9";
}

class PictureCeilingTest : public RealEngineTest {
 protected:
  // Every regular file below the program's temporary folder, where the work folders are.
  std::vector<std::string> left_in_tmp() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "tmp")) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
  }

  Outcome convert(const std::string& input, const std::string& target, const fs::path& output) const {
    return vantorix({"convert", input, "--to", target, "--out", output.string(), "--origin", origin_.string()});
  }

  // The conversion fails with MESSAGE and leaves nothing.
  void expect_refused(const std::string& input, const std::string& target, const std::string& message) {
    SCOPED_TRACE(input + " to " + target);
    const fs::path output = dir_ / "out" / ("refused." + target);
    const Outcome run = convert(input, target, output);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(message));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
  }
};

TEST_F(PictureCeilingTest, EachHeaderStatesTheSizeTheDecoderWouldMake) {
  REQUIRE_TOOLS("vips", "vipsheader", "convert-im6.q16", "tesseract");
  struct Case {
    std::string name, bytes, target, size;
  };
  const std::string long_comment = "P5\n#" + std::string(100000, 'x') + "\n20000 20000\n255\n";
  const Case cases[] = {
      {"giant.png", png_stating(60000, 60000), "jpg", "60000 x 60000"},
      {"wide.png", png_stating(16001, 10), "gif", "16001 x 10"},  // a side over the ceiling
      {"square.png", png_stating(12000, 12000), "webp", "12000 x 12000"},  // 144 megapixels in all
      {"huge.png", png_stating(0xffffffffu, 0xffffffffu), "jpg", "4294967295 x 4294967295"},
      {"scan.png", png_stating(20000, 20000), "txt", "20000 x 20000"},  // tesseract's path
      // The frame, not the logical screen; any frame, not only the first.
      {"frame.gif", gif_with({{0, 0, 20000, 20000}}), "png", "20000 x 20000"},
      {"second.gif", gif_with({{0, 0, 5, 5}, {9000, 0, 9000, 10}}), "png", "18000 x 10"},
      // Its first frame past the bytes read: libvips reads it.
      {"late.gif", gif_with({{0, 0, 20000, 20000}}, 1200), "png", "20000 x 20000"},
      // Past a global colour table; past a first frame whose data crosses a line of the bytes read.
      {"table.gif", gif_with({{0, 0, 20000, 20000}}, 0, true), "png", "20000 x 20000"},
      {"crossing.gif", gif_with({{0, 0, 5, 5}, {0, 0, 20000, 20000}}, 0, false, 20), "png", "20000 x 20000"},
      {"down.bmp", bmp_info(20000, static_cast<std::uint32_t>(-20000)), "png", "20000 x 20000"},
      {"core.bmp", "BM" + le32(0) + le32(0) + le32(26) + le32(12) + le16(16001) + le16(2) + le16(1) + le16(24),
       "png", "16001 x 2"},
      {"late.jpg", jpeg_stating(20000, 20000), "png", "20000 x 20000"},
      {"lossy.webp", webp_with("VP8 ", std::string("\0\0\0\x9d\x01\x2a", 6) + le16(16383) + le16(16383)), "png",
       "16383 x 16383"},
      {"lossless.webp", webp_with("VP8L", "\x2f" + le32((16383u << 14) | 16383u)), "png", "16384 x 16384"},
      {"extended.webp", webp_with("VP8X", std::string(4, '\0') + le24(70000 - 1) + le24(10 - 1)), "png",
       "70000 x 10"},
      // Comments before the size, one that looks like a size; the size past the bytes read, or
      // cut by their end, is read by libvips.
      {"comment.pgm", "P5\n#" + std::string(57, 'x') + "\n20000 20000\n255\n", "png", "20000 x 20000"},
      {"decoy.pgm", "P5\n# 1 1\n20000 20000\n255\n", "png", "20000 x 20000"},
      {"long.pgm", long_comment, "png", "20000 x 20000"},
      {"cut.pgm", "P5\n#" + std::string(4082, 'x') + "\n16000 16000\n255\n", "png", "16000 x 16000"},
      {"many.ppm", "P6 00099999999999999999999 1 255\n", "png", "99999999999999999999 x 1"},
      {"giant.tga", std::string("\0\0\2", 3) + std::string(9, '\0') + le16(20000) + le16(20000) + "\x18\x20",
       "png", "20000 x 20000"},
      {"giant.psd", "8BPS" + be16(1) + std::string(6, '\0') + be16(3) + be32(20000) + be32(20000) + be16(8) +
                        be16(3) + std::string(16, '\0'),
       "png", "20000 x 20000"},
      {"giant.tiff", tiff_stating(60000), "png", "60000 x 60000"},  // libvips reads the header
      {"giant.pcx", pcx_stating(20000, 20000), "png", "20000 x 20000"},  // ImageMagick reads it
  };
  for (const Case& c : cases) {
    write_file(dir_ / c.name, c.bytes);
    expect_refused(c.name, c.target, fmt::format("`{}` is too large to convert ({} pixels)", c.name, c.size));
  }
  // At the ceiling, a picture converts.
  sh("vips black edge.png 16000 8000");
  const Outcome run = convert("edge.png", "jpg", dir_ / "edge.jpg");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(sh("vipsheader -f width edge.jpg") + "x" + sh("vipsheader -f height edge.jpg"), "16000x8000");
}

TEST_F(PictureCeilingTest, PicturesInsideDocumentsAreReadBeforeTheyAreTypeset) {
  REQUIRE_TOOLS("pandoc", "soffice", "base64", "pdfimages", "bsdtar");
  write_file(dir_ / "giant.png", png_stating(20000, 20000));
  write_file(dir_ / "small.png", png_stating(30, 20));
  const std::string data_url = "data:image/png;base64," + sh("base64 -w 0 giant.png");
  write_file(dir_ / "named.md", "# Named\n\n![giant](giant.png)\n");
  write_file(dir_ / "data.md", "# Data\n\n![giant](" + data_url + ")\n");
  // Pictures packed in: pandoc packs them without decoding.
  sh("for f in letter.docx slides.pptx book.epub letter.odt; do pandoc named.md -o $f; done");
  // Spreadsheets, packed by hand: their pictures lie in xl/media/ and Pictures/.
  sh("mkdir -p xlsx/xl/media ods/Pictures && cp giant.png xlsx/xl/media/image1.png && "
     "cp giant.png ods/Pictures/big.png && printf application/vnd.oasis.opendocument.spreadsheet > ods/mimetype && "
     "(cd xlsx && bsdtar --format zip --options zip:compression=store -cf ../sheet.xlsx xl) && "
     "(cd ods && bsdtar --format zip --options zip:compression=store -cf ../sheet.ods mimetype Pictures)");
  expect_refused("named.md", "pdf", "`giant.png` is too large to convert (20000 x 20000 pixels)");
  expect_refused("data.md", "pdf", "`data.md` holds a picture that is too large to convert (20000 x 20000 pixels)");
  for (const char* document : {"letter.docx", "slides.pptx", "letter.odt", "book.epub", "sheet.xlsx", "sheet.ods"}) {
    expect_refused(document, "pdf",
                   fmt::format("`{}` holds a picture that is too large to convert (20000 x 20000 pixels)",
                               document));
  }
  // Packing writers do not decode them; a small picture in a data: URL is typeset.
  EXPECT_EQ(convert("data.md", "docx", dir_ / "data.docx").status, 0);
  write_file(dir_ / "small.md", "# Small\n\n![small](data:image/png;base64," + sh("base64 -w 0 small.png") + ")\n");
  const Outcome run = convert("small.md", "pdf", dir_ / "small.pdf");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(sh("pdfimages -list small.pdf"), ::testing::ContainsRegex(R"(image\s+30\s+20\s)"));
}

// An animation to GIF or WebP is decoded whole, each frame on the whole canvas: a few KB can
// state thousands of canvases. The frames together are bounded before any is decoded; the
// frames within the bound are read in order, with no temporary image of them all.
TEST_F(PictureCeilingTest, AnAnimationIsBoundedByAllItsFramesTogether) {
  REQUIRE_TOOLS("vips", "vipsheader");
  struct Case {
    std::string name, bytes, target, message;
  };
  const auto over = [](const std::string& name, std::string_view frames) {
    return fmt::format("`{}` is too large to convert ({} pixels: more than 128000000 pixels in all)", name, frames);
  };
  const Case cases[] = {
      {"small-changes.gif", animated_gif(2000, 2000, 200), "webp",
       over("small-changes.gif", "200 frames of 2000 x 2000")},
      {"thousands.gif", animated_gif(4000, 4000, 3000), "webp",
       "`thousands.gif` is too large to convert (more than 1000 frames or pages)"},
      {"minute.gif", animated_gif(4000, 4000, 60), "webp", over("minute.gif", "60 frames of 4000 x 4000")},
      {"canvas.webp", animated_webp(2000, 2000, 200), "gif", over("canvas.webp", "200 frames of 2000 x 2000")},
      // 11.2 megapixels, but taller together than libvips makes a picture: it would give one
      // pixel with no more than a warning.
      {"strip.gif", animated_gif(1, 16000, 700), "webp",
       "cannot convert `strip.gif`: the converter gave a picture of 1 x 1 pixels, not the animation's 1 x 16000"},
  };
  for (const Case& c : cases) {
    write_file(dir_ / c.name, c.bytes);
    expect_refused(c.name, c.target, c.message);
  }
  // 40 and 32 megapixels, which libvips would keep in a temporary file of 120 MB or more: with
  // no file over 50 MB allowed, the frames still convert (a WebP's by the wrapper itself, as
  // webp to webp is no conversion of the program's).
  const auto small_files = [&](std::vector<std::string> command) {
    command.insert(command.begin(), {"-c", "ulimit -f 100000 && exec \"$0\" \"$@\""});
    return run_program("/bin/sh", command, dir_, env());
  };
  write_file(dir_ / "ten.gif", animated_gif(2000, 2000, 10));
  write_file(dir_ / "eight.webp", animated_webp(2000, 2000, 8));
  for (const Outcome& run :
       {small_files({VANTORIX_PROGRAM, "convert", "ten.gif", "--to", "webp", "--origin", origin_.string()}),
        small_files({(wrapper_dir() / "vips").string(), "copy", "eight.webp", "eight-frames.webp"})}) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  for (const char* out : {"ten.webp", "eight-frames.webp"}) {
    EXPECT_EQ(sh(fmt::format("vipsheader -f width {0}", out)) + "x" + sh(fmt::format("vipsheader -f height {0}", out)),
              "2000x2000");
  }
  EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
}

// make.py KIND FILE ...: crafted files of many frames or pages, a few bytes each.
// "mng FILE N": an MNG of N frames of 1 x 1, each a PNG of its own. "tiff FILE N W H": a grey
// TIFF of N pages of W x H that all share one deflated strip of zeros.
constexpr const char* kMakeFrames = R"(import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def mng(path, frames):
    frame = chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND", b"")
    open(path, "wb").write(b"\x8aMNG\r\n\x1a\n" + chunk(b"MHDR", struct.pack(">7I", 1, 1, 1, 0, 0, 0, 1)) +
                           frame * frames + chunk(b"MEND", b""))
def tiff(path, pages, width, height):
    strip = zlib.compress(b"\0" * (width * height), 9)
    out = bytearray(b"II*\0" + struct.pack("<I", 8 + len(strip)) + strip)
    tags = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 8), (262, 3, 1), (273, 4, 8),
            (277, 3, 1), (278, 4, height), (279, 4, len(strip))]
    for k in range(pages):
        following = len(out) + 2 + 12 * len(tags) + 4 if k + 1 < pages else 0
        out += struct.pack("<H", len(tags))
        for code, kind, value in tags:
            # A short value lies in the first half of its four bytes.
            out += struct.pack("<HHIHH", code, kind, 1, value, 0) if kind == 3 else struct.pack("<HHII", code, kind, 1, value)
        out += struct.pack("<I", following)
    open(path, "wb").write(out)
if sys.argv[1] == "mng":
    mng(sys.argv[2], int(sys.argv[3]))
else:
    tiff(sys.argv[2], *map(int, sys.argv[3:6]))
)";

// Files of a few bytes to a few MB that state a render, frames or pages worth gigabytes or
// hours: each is refused before anything decodes it, or rendered within the ceilings with a
// note, and no process of the run passes 1 GiB.
TEST_F(PictureCeilingTest, WhatAFileStatesIsHeldToTheCeilingsOnEveryProcess) {
  REQUIRE_TOOLS("vips", "vipsheader", "convert-im6.q16", "rsvg-convert", "pdftocairo", "pdfinfo", "python3",
                "img2pdf", "bsdtar");
  write_file(dir_ / "make.py", kMakeFrames);
  sh("python3 make.py mng frames.mng 50000 && python3 make.py tiff pages.tif 5000 16 16 && "
     "python3 make.py tiff grey.tif 300 16 16 && python3 make.py tiff deep.tif 100 2000 2000");
  write_file(dir_ / "poster.svg",
             R"(<svg xmlns="http://www.w3.org/2000/svg" width="27000" height="27000"><rect width="27000" )"
             R"(height="27000" fill="red"/></svg>)");
  write_file(dir_ / "plan.pdf",
             "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>"
             "endobj 3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 11000 11000]>>endobj\n"
             "trailer<</Root 1 0 R>>\n%%EOF\n");
  write_file(dir_ / "canvas.webp", animated_webp(1000, 1000, 400));
  write_file(dir_ / "tiny-frames.webp", animated_webp(64, 64, 97000));
  write_file(dir_ / "dots.gif", animated_gif(1, 1, 20000));
  struct Case {
    std::string input, target;
    bool converts;
    std::string said;  // the refusal, or the note of a rendering made smaller
  };
  const auto frames = [](const std::string& name, int most = 1000) {
    return fmt::format("`{}` is too large to convert (more than {} frames or pages)", name, most);
  };
  const Case cases[] = {
      {"poster.svg", "png", true, "note: rendered `poster.svg` at 11313 x 11313 pixels rather than 27000 x 27000"},
      {"plan.pdf", "png", true,
       "note: rendered the first page of `plan.pdf` at 74.048 dots per inch, 11313 x 11313 pixels, rather than "
       "22917 x 22917"},
      {"plan.pdf", "cbz", true, ""},  // a page at a time, through the same wrapper
      {"canvas.webp", "gif", false,
       "`canvas.webp` is too large to convert (400 frames of 1000 x 1000 pixels: more than 128000000 pixels in all)"},
      {"tiny-frames.webp", "tiff", false, frames("tiny-frames.webp")},
      {"frames.mng", "png", false, frames("frames.mng")},
      {"frames.mng", "gif", false, frames("frames.mng")},
      {"pages.tif", "gif", false, frames("pages.tif")},
      {"dots.gif", "pdf", false, frames("dots.gif")},
      {"grey.tif", "gif", false, frames("grey.tif", 200)},
      {"deep.tif", "pdf", false,
       "`deep.tif` is too large to convert (100 frames or pages of 400000000 pixels in all: more than 128000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.target);
    const fs::path output = dir_ / "out" / (fs::path(c.input).stem().string() + "." + c.target);
    const auto [run, peak] = measured_vantorix(
        {"convert", c.input, "--to", c.target, "--out", output.string(), "--origin", origin_.string()});
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 1024 * 1024) << "KiB at the peak";
    EXPECT_THAT(run.err, HasSubstr(c.said));
    if (!c.converts) {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string picture = output.string();
    if (c.target == "cbz") {
      sh("mkdir -p pages && bsdtar -xf out/plan.cbz -C pages");
      picture = sh("ls pages/* | head -n 1");
    }
    const long width = std::stol(sh("vipsheader -f width '" + picture + "'"));
    const long height = std::stol(sh("vipsheader -f height '" + picture + "'"));
    EXPECT_LE(std::max(width, height), 16000);
    EXPECT_LE(width * height, 128000000);
    EXPECT_GT(width, 1000);  // made smaller, not to nothing
  }
  EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
}

// Scans, camera files and DjVu pages state their size as pictures do: a small file of each,
// made to state 60,000 pixels a side, is refused before its decoder runs.
TEST_F(PictureCeilingTest, ScansCameraFilesAndDjvuPagesAreHeldToTheCeilings) {
  REQUIRE_TOOLS("img2dcm", "dcmodify", "dcmdump", "raw-identify", "dcraw_emu", "cjb2", "djvudump", "djvused",
                "ddjvu", "convert-im6.q16", "python3");
  sample("camera.dng");
  // grow.py FILE: the first TIFF directory's width and height (tags 256, 257) made 60000.
  write_file(dir_ / "grow.py", R"(import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = struct.unpack_from("<I", data, 4)[0]
for k in range(struct.unpack_from("<H", data, at)[0]):
    entry = at + 2 + 12 * k
    if struct.unpack_from("<H", data, entry)[0] in (256, 257):
        struct.pack_into("<I", data, entry + 8, 60000)
open(sys.argv[1], "wb").write(data)
)");
  sh("python3 grow.py camera.dng && convert-im6.q16 -size 64x48 xc:gray50 scan.jpg && img2dcm scan.jpg scan.dcm && "
     "dcmodify -nb -m '(0028,0010)=60000' -m '(0028,0011)=60000' scan.dcm && "
     "convert-im6.q16 -size 200x100 xc:white page.pbm && cjb2 page.pbm page.djvu && python3 -c '"
     "import sys; d = bytearray(open(\"page.djvu\", \"rb\").read()); at = d.index(b\"INFO\") + 8; "
     "d[at:at + 4] = (60000).to_bytes(2, \"big\") * 2; open(\"page.djvu\", \"wb\").write(d)'");
  struct Case {
    std::string name, target, message;
  };
  const Case cases[] = {
      {"camera.dng", "png", "`camera.dng` is too large to convert (60000 x 60000 pixels)"},
      {"scan.dcm", "png", "`scan.dcm` is too large to convert (60000 x 60000 pixels)"},
      {"page.djvu", "pdf", "`page.djvu` is too large to convert (a page of 60000 x 60000 pixels)"},
  };
  for (const Case& c : cases) expect_refused(c.name, c.target, c.message);
}

// A PDF to TIFF keeps every page, rendered one at a time; of pages whose pixels together pass
// the animation bound, those within it, said in a note.
TEST_F(PictureCeilingTest, APdfBecomesATiffOfItsPagesWithinTheBound) {
  REQUIRE_TOOLS("pdftocairo", "pdfinfo", "convert-im6.q16", "identify", "python3");
  // pages.py FILE N SIDE: a PDF of N pages of SIDE points square, each naming its number.
  write_file(dir_ / "pages.py", R"(import sys
path, count, side = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
objects = ["<</Type/Catalog/Pages 2 0 R>>",
           "<</Type/Pages/Kids[%s]/Count %d>>" % (" ".join("%d 0 R" % (4 + 2 * k) for k in range(count)), count),
           "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"]
for k in range(count):
    text = "BT /F1 24 Tf 72 72 Td (Page %d) Tj ET" % (k + 1)
    objects.append("<</Type/Page/Parent 2 0 R/MediaBox[0 0 %d %d]/Resources<</Font<</F1 3 0 R>>>>/Contents %d 0 R>>"
                   % (side, side, 5 + 2 * k))
    objects.append("<</Length %d>>stream\n%s\nendstream" % (len(text), text))
out, offsets = "%PDF-1.4\n", []
for number, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += "%d 0 obj%s endobj\n" % (number, body)
table = len(out)
out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1) + "".join("%010d 00000 n \n" % o for o in offsets)
out += "trailer<</Size %d/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, table)
open(path, "w").write(out)
)");
  sh("python3 pages.py seven.pdf 7 600 && python3 pages.py posters.pdf 4 5000");
  const Outcome seven = convert("seven.pdf", "tiff", dir_ / "seven.tiff");
  ASSERT_EQ(seven.status, 0) << seven.out << seven.err;
  EXPECT_EQ(sh("identify seven.tiff | wc -l"), "7");
  // 10,417 pixels square at 150 dots per inch: one page is within the bound, two are not.
  const Outcome posters = convert("posters.pdf", "tiff", dir_ / "posters.tiff");
  ASSERT_EQ(posters.status, 0) << posters.out << posters.err;
  EXPECT_THAT(posters.err, HasSubstr("note: kept the first 1 of 4 pages of `posters.pdf`"));
  EXPECT_EQ(sh("identify posters.tiff | wc -l"), "1");
  EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
}

// An animated PNG, whose frames libvips does not read: to gif and webp every frame is kept,
// to a format of one picture the first, said in a note.
TEST_F(PictureCeilingTest, AnAnimatedPngKeepsItsFramesWhereTheTargetHoldsThem) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe", "vips");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 12 -plays 0 -f apng "
     "moving.png");
  for (const char* target : {"gif", "webp"}) {
    SCOPED_TRACE(target);
    const fs::path output = dir_ / fmt::format("moving.{}", target);
    const Outcome run = convert("moving.png", target, output);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (std::string_view(target) == "gif") {
      EXPECT_EQ(sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 "
                   "moving.gif"),
                "64,48,12");
    } else {
      EXPECT_EQ(sh("vipsheader -f n-pages moving.webp"), "12");
    }
  }
  const Outcome one = convert("moving.png", "jpg", dir_ / "moving.jpg");
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_THAT(one.err, HasSubstr("note: kept the first of 12 frames of `moving.png`: a jpg file holds one picture"));
  EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
}

// A picture's own fields (a camera's EXIF, a TIFF's tags, a PNG's text, a comment) stay in
// every target that holds them, where libvips or heif-enc alone would leave them out: into and
// out of JPEG XL and JPEG 2000 (libvips reads and writes none there), a HEIC's XMP, a comment
// where the target has no comment of its own in its description. exiftool judges the output.
TEST_F(PictureCeilingTest, APicturesFieldsStayInTargetsThatHoldThem) {
  REQUIRE_TOOLS("exiftool", "convert-im6.q16", "vips", "heif-enc");
  sh("convert-im6.q16 -size 64x48 xc:red photo.jpg && convert-im6.q16 -size 64x48 xc:red -depth 16 deep.tif && "
     "convert-im6.q16 -size 64x48 xc:red text.png && vips copy photo.jpg photo.jxl && vips copy photo.jpg photo.jp2 && "
     "exiftool -q -m -overwrite_original -Artist='Ann Example' -GPSLatitude=48.1 -GPSLatitudeRef=N "
     "-Make=Camera -DateTimeOriginal='2024:01:02 03:04:05' -XMP-dc:Rights='Ann 2024' photo.jpg deep.tif "
     "photo.jxl photo.jp2 && "
     "exiftool -q -overwrite_original -PNG:Artist='Ann Example' text.png && "
     "heif-enc -q 50 -o photo.heic photo.jpg >/dev/null && vips copy photo.jpg photo.webp && "
     "convert-im6.q16 -size 64x48 xc:red xc:blue -set comment 'Said once' -delay 20 said.gif && "
     "convert-im6.q16 -size 64x48 xc:red -set comment 'Said once' said.jpg");
  struct Case {
    std::string input, target, fields;
  };
  const std::string camera = "Ann Example|48 deg 6' 0.00\" N|Camera|2024:01:02 03:04:05|";
  const Case cases[] = {
      {"photo.jpg", "tiff", camera}, {"deep.tif", "png", camera},        {"deep.tif", "jpg", camera},
      {"text.png", "jpg", "Ann Example|"}, {"text.png", "webp", "Ann Example|"}, {"text.png", "avif", "Ann Example|"},
      {"photo.jxl", "jpg", camera}, {"photo.jxl", "png", camera}, {"photo.jxl", "tiff", camera},
      {"photo.jp2", "png", camera}, {"photo.jpg", "jxl", camera}, {"photo.jpg", "jp2", camera},
      {"deep.tif", "heic", camera},  {"photo.heic", "tiff", camera}, {"photo.webp", "tiff", camera},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " to " + c.target);
    const std::string output = fmt::format("out-{}.{}", fs::path(c.input).stem().string(), c.target);
    const Outcome run = convert(c.input, c.target, dir_ / output);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sh("exiftool -s -s -s -Artist -GPSLatitude -Make -DateTimeOriginal " + output + " | tr '\\n' '|'"),
              c.fields);
    // The XMP goes along where the source held it.
    if (c.input != "text.png") {
      EXPECT_EQ(sh("exiftool -s -s -s -XMP-dc:Rights " + output), "Ann 2024");
    }
  }
  // A comment: a GIF's or a JPEG's, in the target's comment or, where it has none, its
  // description.
  const Case comments[] = {
      {"said.gif", "png", "Said once"}, {"said.gif", "jpg", "Said once"}, {"said.gif", "tiff", "Said once"},
      {"said.gif", "webp", "Said once"}, {"said.jpg", "png", "Said once"}, {"said.jpg", "tiff", "Said once"},
      {"said.jpg", "jxl", "Said once"}, {"said.jpg", "heic", "Said once"},
  };
  for (const Case& c : comments) {
    SCOPED_TRACE(c.input + " to " + c.target);
    const std::string output = fmt::format("said-{}-{}.{}", fs::path(c.input).extension().string().substr(1),
                                           c.target, c.target);
    const Outcome run = convert(c.input, c.target, dir_ / output);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(sh("exiftool -s -s -s -Comment -ImageDescription " + output), HasSubstr(c.fields));
    EXPECT_THAT(run.err, Not(HasSubstr("text fields")));
  }
}

// A comic's pages are settled by one reading of their first bytes, which holds them to the
// same ceilings; a page that is not a regular file is not waited on.
TEST_F(PictureCeilingTest, ComicPagesAreHeldToTheCeilingsByTheirFirstBytes) {
  REQUIRE_TOOLS("ffmpeg", "img2pdf", "vips", "pdfinfo", "timeout");
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=white:s=64x48 -frames:v 1 page.jpg && mkfifo pipe.png");
  struct Case {
    std::string name, bytes, message;
  };
  const Case cases[] = {
      {"square.png", png_stating(12000, 12000), "`square.png` is too large to convert (12000 x 12000 pixels)"},
      {"table.jpg", jpeg_page(60000, 60000, true), "`table.jpg` is too large to convert (60000 x 60000 pixels)"},
      {"wide.jpg", jpeg_page(60000, 10, false), "`wide.jpg` is too large to convert (60000 x 10 pixels)"},
      {"pipe.png", "", "images-to-pdf: cannot read pipe.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes.empty()) write_file(dir_ / c.name, c.bytes);
    // A wrapper that waits on the FIFO is stopped, and fails the case.
    const Outcome run = run_program(
        "/usr/bin/timeout", {"120", (wrapper_dir() / "images-to-pdf").string(), "comic.pdf", "page.jpg", c.name},
        dir_, env());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(dir_ / "comic.pdf"));
  }
  // A page of 16 bits a sample with transparency, which img2pdf cannot take as it is.
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48 -vf format=rgba64be,"
     "colorchannelmixer=aa=0.5 -pix_fmt rgba64be -frames:v 1 deep.png");
  const Outcome run =
      run_program((wrapper_dir() / "images-to-pdf").string(), {"comic.pdf", "page.jpg", "deep.png"}, dir_, env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(sh("pdfinfo comic.pdf"), HasSubstr("Pages:           2"));
  EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
}

// A document of hundreds of pictures, whose headers are read together: a picture among them
// over the ceilings is found whether its size is read with the rest, or by itself (past the
// first bytes read, or by libvips), whatever its entry is named, and whatever its checksum
// says. A container whose list of entries cannot be read is refused.
TEST_F(PictureCeilingTest, APictureAmongHundredsIsReadBeforeItIsTypeset) {
  REQUIRE_TOOLS("soffice", "python3", "vipsheader");
  write_file(dir_ / "small.png", png_stating(8, 8));
  write_file(dir_ / "giant.png", png_stating(20000, 20000));
  write_file(dir_ / "late.jpg", jpeg_stating(20000, 20000));
  write_file(dir_ / "late.gif", gif_with({{0, 0, 20000, 20000}}, 30));  // its frame past 4 KiB
  write_file(dir_ / "giant.tiff", tiff_stating(60000));
  // docx.py OUTPUT [ENTRY FILE [bad-checksum]]: a letter of one line and 300 pictures, and
  // ENTRY (the bytes of FILE) among them.
  write_file(dir_ / "docx.py", R"(import sys, zipfile
ns = "http://schemas.openxmlformats.org/"
parts = {
    "[Content_Types].xml": '<Types xmlns="%spackage/2006/content-types"><Default Extension="rels" '
    'ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" '
    'ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/'
    'vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>' % ns,
    "_rels/.rels": '<Relationships xmlns="%spackage/2006/relationships"><Relationship Id="r1" Type="%s'
    'officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>' % (ns, ns),
    "word/document.xml": '<w:document xmlns:w="%swordprocessingml/2006/main"><w:body><w:p><w:r><w:t>One line'
    '</w:t></w:r></w:p></w:body></w:document>' % ns,
}
small = open("small.png", "rb").read()
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
    for i in range(300):
        z.writestr("word/media/image%d.png" % i, small)
        if i == 150 and len(sys.argv) > 3:
            z.writestr(sys.argv[2], open(sys.argv[3], "rb").read())
if len(sys.argv) > 4:
    crc = zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2]).CRC.to_bytes(4, "little")
    data = open(sys.argv[1], "rb").read()
    open(sys.argv[1], "wb").write(data.replace(crc, bytes(b ^ 255 for b in crc)))
)");
  struct Case {
    std::string document, entry, file, size;
    bool bad_checksum = false;
  };
  const Case cases[] = {
      {"png.docx", "word/media/giant.png", "giant.png", "20000 x 20000"},
      {"jpg.docx", "word/media/late.jpeg", "late.jpg", "20000 x 20000"},
      {"gif.docx", "word/media/late.gif", "late.gif", "20000 x 20000"},
      {"tiff.docx", "word/media/giant.tif", "giant.tiff", "60000 x 60000"},
      {"named.docx", "OEBPS/a b\\\\c\xC3\xA9.PNG", "giant.png", "20000 x 20000"},
      {"checksum.docx", "word/media/sum.png", "giant.png", "20000 x 20000", true},
  };
  for (const Case& c : cases) {
    sh(fmt::format("python3 docx.py {} '{}' {} {}", c.document, c.entry, c.file, c.bad_checksum ? "bad" : ""));
    expect_refused(c.document, "pdf",
                   fmt::format("`{}` holds a picture that is too large to convert ({} pixels)", c.document, c.size));
  }
  sh("python3 docx.py letter.docx && head -c 20000 letter.docx > cut.docx");
  expect_refused("cut.docx", "pdf", "`cut.docx` is damaged: the list of its parts cannot be read");
  const Outcome run = convert("letter.docx", "pdf", dir_ / "letter.pdf");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
}

// The wrapper itself, whose standard error names what it left out.
class DocumentPicturesTest : public PictureCeilingTest {
 protected:
  void SetUp() override {
    PictureCeilingTest::SetUp();
    REQUIRE_TOOLS("pandoc", "ffmpeg", "bsdtar");
    fs::create_directories(dir_ / "doc");
    // A 2.3 MB picture.
    sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=40x30 -frames:v 1 doc/pic.png && "
       "head -c 2300000 /dev/zero >> doc/pic.png");
  }

  // The conversion must end by itself: a hang is the test's own time limit.
  Outcome pandoc_convert(const std::string& input, const std::string& output) const {
    return run_program((wrapper_dir() / "pandoc-convert").string(), {input, output}, dir_, env());
  }
};

TEST_F(DocumentPicturesTest, APictureIsCopiedOnceAndNoneOverItsBound) {
  // The picture named 300 ways; a picture whose sparse file states 50 GB; a FIFO named as a
  // picture, which an open would wait on for ever.
  sh("cp doc/pic.png doc/sparse.png && truncate -s 50G doc/sparse.png && mkfifo doc/pipe.png");
  std::string markdown;
  for (int i = 0; i < 300; ++i) {
    std::string spelling;
    for (int k = 0; k < i; ++k) spelling += "./";
    markdown += fmt::format("![p{}]({}pic.png)\n", i, spelling);
  }
  markdown += "\n![sparse](sparse.png) ![pipe](pipe.png)\n";
  write_file(dir_ / "doc" / "pictures.md", markdown);
  const Outcome run = pandoc_convert("doc/pictures.md", "pictures.docx");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "note: left out `sparse.png`: a picture over 64 MiB\n");
  // One copy of the picture, shown 300 times.
  EXPECT_EQ(sh("bsdtar -tf pictures.docx | grep -c '^word/media/'"), "1");
  EXPECT_EQ(sh("bsdtar -xOf pictures.docx word/document.xml | grep -o '<pic:pic>' | wc -l"), "300");
  EXPECT_THAT(left_in_tmp(), ::testing::IsEmpty());
}

// Distinct pictures stop at 256 MiB in all; the rest are left out, the document converts.
TEST_F(DocumentPicturesTest, PicturesStopAtTheirBoundInAll) {
  std::string five;
  for (int i = 1; i <= 5; ++i) {
    sh(fmt::format("cp doc/pic.png doc/big{0}.png && truncate -s 60M doc/big{0}.png", i));
    five += fmt::format("![big{0}](big{0}.png)\n", i);
  }
  write_file(dir_ / "doc" / "five.md", five);
  const Outcome bounded = pandoc_convert("doc/five.md", "five.docx");
  ASSERT_EQ(bounded.status, 0) << bounded.out << bounded.err;
  EXPECT_EQ(bounded.err, "note: left out `big5.png`: the pictures pass 256 MiB in all\n");
  EXPECT_EQ(sh("bsdtar -tf five.docx | grep -c '^word/media/'"), "4");
}

}  // namespace
}  // namespace real_engines
