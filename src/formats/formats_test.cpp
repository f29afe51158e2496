/*
 * Tests the format catalogue from the table up to real files on disk. The table tests pin the
 * table's size, family counts and section boundaries. They also check that aliases are unique,
 * that every id has a row of its own, and that rows of one id agree on MIME type and family.
 * Content tests run detect_bytes over fixtures in cascade order with near misses, then show where
 * an extension refines a content result or decides alone. The DetectFile fixture writes files into
 * a fresh temporary directory to check detect_file's extension handling, its 4,096-byte read limit
 * and its errors, using POSIX mkdtemp and mkfifo.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "formats/formats.h"

namespace vantorix::formats {
namespace {

using namespace std::string_literals;

// `head`, then `fill` bytes up to `size` in all (or `head` alone when it is longer).
std::string bytes(std::string head, std::size_t size = 0, char fill = '\0') {
  // Never truncates: bytes("%!PS", 60, ' ') is 60 bytes long, so text appended after it starts at
  // offset 60.
  if (head.size() < size) head.resize(size, fill);
  return head;
}

// `head` with `tail` placed at `offset`, zero-filled between.
std::string bytes_at(std::string head, std::size_t offset, const std::string& tail) {
  // resize also cuts head back when it is longer than offset, so tail always starts exactly at
  // offset. For example, bytes_at("", 128, "DICM") is 128 zeros then "DICM", 132 bytes in all.
  head.resize(offset, '\0');
  return head + tail;
}

// Adding, removing or moving a row changes the counts and pinned indices here, which must then
// change together with FORMAT_TABLE_SIZE.
TEST(FormatTable, ShapeAndInvariants) {
  ASSERT_EQ(FORMAT_TABLE.size(), 176u);
  // The expected map has no entry for Other, so any row of family Other, including a
  // default-initialised one, fails the comparison at the end.
  std::map<FormatFamily, int> per_family;
  std::set<std::string_view> aliases, ids;
  std::map<std::string_view, FormatRow> first_row;
  for (const FormatRow& row : FORMAT_TABLE) {
    ++per_family[row.family];
    // insert reports false in .second for a repeated alias, so a duplicate fails here and names
    // the alias.
    EXPECT_TRUE(aliases.insert(row.alias).second) << row.alias;
    EXPECT_FALSE(row.alias.empty());
    ids.insert(row.format);
    // emplace keeps the first row seen for each id, and every later row of that id must match its
    // MIME type and family. For example, "jpeg" must repeat "image/jpeg" and Image from "jpg".
    auto [it, fresh] = first_row.emplace(row.format, row);
    if (!fresh) {
      EXPECT_EQ(row.mime, it->second.mime) << row.alias;
      EXPECT_EQ(row.family, it->second.family) << row.alias;
    }
  }
  // Each id must also be an alias, so format_for_extension(id) always finds a row;
  // ContentSignatures relies on this to fetch MIME type and family.
  for (std::string_view id : ids) EXPECT_TRUE(aliases.contains(id)) << id;
  // The 176 rows minus the 27 rows whose alias names another id (jpeg, tif, m4v, tgz, kfx and the
  // rest) leave 149 distinct ids.
  EXPECT_EQ(ids.size(), 149u);
  // "ole" is an id that detection can report without a table row, which ContentSignatures allows
  // for.
  EXPECT_FALSE(ids.contains("ole"));
  // 69 + 23 + 46 + 12 + 7 + 19 = 176, so every row is counted and none is Other.
  EXPECT_EQ(per_family, (std::map<FormatFamily, int>{{FormatFamily::Image, 69},
                                                     {FormatFamily::Document, 23},
                                                     {FormatFamily::Media, 46},
                                                     {FormatFamily::Ebook, 12},
                                                     {FormatFamily::Vector, 7},
                                                     {FormatFamily::Archive, 19}}));
  // These indices pin section boundaries: the 69 image rows fill 0 to 68, svg opens the vector
  // rows at 69, and the office rows begin at 161.
  EXPECT_EQ(FORMAT_TABLE.front().alias, "png");
  EXPECT_EQ(FORMAT_TABLE.back().alias, "cbc");
  EXPECT_EQ(FORMAT_TABLE[69].alias, "svg");
  EXPECT_EQ(FORMAT_TABLE[70].alias, "pdf");
  EXPECT_EQ(FORMAT_TABLE[161].alias, "docx");
}

TEST(FormatTable, DisplayTexts) {
  EXPECT_EQ(display_text(FormatFamily::Image), "Image");
  EXPECT_EQ(display_text(FormatFamily::Ebook), "Ebook");
  EXPECT_EQ(display_text(FormatFamily::Other), "Other");
  EXPECT_EQ(display_text(DetectMethod::Magic), "Magic");
  EXPECT_EQ(display_text(DetectMethod::Extension), "Extension");
}

// Lookups go through aliases, so several cases expect an id that differs from the input text.
TEST(FormatTable, ExtensionLookup) {
  struct Case {
    std::string extension;
    std::string_view format;  // empty: nothing found
    std::string_view mime;
  };
  // The cases cover case folding, one or two leading dots, dots only, unknown text, non-ASCII
  // bytes that must not fold to an alias, and "ole".
  const Case cases[] = {
      {"JPEG", "jpg", "image/jpeg"},
      {".jpeg", "jpg", "image/jpeg"},
      {"..jpeg", "jpg", "image/jpeg"},
      {"TIF", "tiff", "image/tiff"},
      {"kfx", "azw3", "application/x-mobi8-ebook"},
      {"m4v", "mp4", "video/mp4"},
      {"tgz", "gz", "application/gzip"},
      {"djv", "djvu", "image/vnd.djvu"},
      {"", "", ""},
      {"...", "", ""},
      {"xyz", "", ""},
      {"j\xC3\xA9pg", "", ""},
      {"JP\xC3\x89G", "", ""},
      {"ole", "", ""},
  };
  for (const Case& c : cases) {
    const auto row = format_for_extension(c.extension);
    if (c.format.empty()) {
      EXPECT_FALSE(row) << c.extension;
      continue;
    }
    ASSERT_TRUE(row) << c.extension;
    EXPECT_EQ(row->format, c.format) << c.extension;
    EXPECT_EQ(row->mime, c.mime) << c.extension;
  }
  // Family comes from the matched alias row, which shares it with the id's own row.
  EXPECT_EQ(format_for_extension("jpeg")->family, FormatFamily::Image);
}

// One content fixture: name is printed on failure, and data is passed to detect_bytes with no
// extension.
struct MagicCase {
  std::string name;
  std::string data;
  std::string_view format;  // empty: not recognised
};

// One fixture per content test, in cascade order, plus the near misses that show where a
// test stops.
std::vector<MagicCase> magic_cases() {
  // A box header of four size bytes then "ftyp". Each case appends a four-byte brand at offset 8,
  // which picks heic, avif, mp4, mov, cr3 and the rest, while an unknown brand gives nothing.
  const std::string ftyp = "\0\0\0\x18" "ftyp"s;
  // "RIFF" then a four-byte size. The form type appended at offset 8 decides avi, wav, webp or
  // cdr, and any other form gives nothing.
  const std::string riff = "RIFF\x24\0\0\0"s;
  // The near misses fix each test's edge: all eight PNG signature bytes, "DICM" complete at 128,
  // an EPSF marker starting at offset 60 but not 61, and svg or xhtml markers within the first
  // KiB. They also need an html tag within 512 bytes, a second "G" at 188, and a header of at
  // least 263 bytes with "ustar" at 257.
  return {
      {"png", "\x89PNG\r\n\x1A\n"s, "png"},
      {"png signature one byte short", "\x89PNG\r\n\x1A"s, ""},
      {"jpg", "\xFF\xD8\xFF\xE0"s, "jpg"},
      {"gif87", "GIF87a", "gif"},
      {"gif89", "GIF89a", "gif"},
      {"bmp", "BM\x36\0"s, "bmp"},
      {"too short for anything", "BM\x36"s, ""},
      {"pbm", "P1\n2", "pbm"},
      {"pbm raw", "P4 2", "pbm"},
      {"pgm", "P5\t2", "pgm"},
      {"ppm", "P6\r2", "ppm"},
      {"ppm ascii", "P3\f2", "ppm"},
      {"pam", "P7\nW", "pam"},
      {"pfm", "PF\n1", "pfm"},
      {"pfm grey", "Pf 1", "pfm"},
      {"netpbm needs detection white space, not VT", "P6\v2", ""},
      {"netpbm with unknown kind", "P8\n2", ""},
      {"qoi", "qoif", "qoi"},
      {"exr", "\x76\x2F\x31\x01"s, "exr"},
      {"dds", "DDS |", "dds"},
      {"hdr", "#?RADIANCE", "hdr"},
      {"fits", "SIMPLE  =", "fits"},
      {"dpx big endian", "SDPX", "dpx"},
      {"dpx little endian", "XPDS", "dpx"},
      {"ras", "\x59\xA6\x6A\x95"s, "ras"},
      {"sgi", "\x01\xDA\x01\x01"s, "sgi"},
      {"mng", "\x8AMNG\r\n\x1A\n"s, "mng"},
      {"xpm", "/* XPM */\n", "xpm"},
      {"xbm", "#define w 8", "xbm"},
      {"pcx", "\x0A\x05\x01\x08"s, "pcx"},
      {"pcx version out of range", "\x0A\x06\x01\x08"s, ""},
      {"dcm", bytes_at("", 128, "DICM"), "dcm"},
      {"dcm one byte short", bytes_at("", 128, "DIC"), ""},
      {"raf", "FUJIFILMCCD-RAW 0201", "raf"},
      {"orf", "IIRO\x08\0\0\0"s, "orf"},
      {"orf big endian", "MMOR", "orf"},
      {"rw2", "IIU\0\x08\0\0\0"s, "rw2"},
      {"x3f", "FOVb", "x3f"},
      {"crw", "II\x1A\0\0\0HEAPCCDR"s, "crw"},
      {"tiff little endian", "II*\0\x08\0\0\0"s, "tiff"},
      {"tiff big endian", "MM\0*\0\0\0\x08"s, "tiff"},
      {"cr2", "II*\0\x10\0\0\0CR\x02\0"s, "cr2"},
      {"cr2 marker needs ten bytes", "II*\0\x10\0\0\0C"s, "tiff"},
      {"jp2", "\0\0\0\x0CjP  \r\n\x87\n"s, "jp2"},
      {"icns", "icns\0\0\x10\0"s, "icns"},
      {"ico", "\0\0\x01\0\x01\0"s, "ico"},
      {"psd", "8BPS\0\x01"s, "psd"},
      {"jxl codestream", "\xFF\x0A\xFA\0"s, "jxl"},
      {"jxl container", "\0\0\0\x0CJXL \r\n\x87\n"s, "jxl"},
      {"avi", riff + "AVI LIST", "avi"},
      {"wav", riff + "WAVEfmt ", "wav"},
      {"webp", riff + "WEBPVP8 ", "webp"},
      {"cdr", riff + "CDRv", "cdr"},
      {"riff of another form", riff + "XXXX", ""},
      {"heic", ftyp + "heic", "heic"},
      {"heif", ftyp + "mif1", "heif"},
      {"avif", ftyp + "avif", "avif"},
      {"mp4", ftyp + "isom", "mp4"},
      {"m4a", ftyp + "M4A ", "m4a"},
      {"m4b", ftyp + "M4B ", "m4b"},
      {"mov", ftyp + "qt  ", "mov"},
      {"3gp", ftyp + "3gp5", "3gp"},
      {"cr3", ftyp + "crx ", "cr3"},
      {"ftyp with unknown brand", ftyp + "zzzz", ""},
      {"pdf", "%PDF-1.7\n", "pdf"},
      {"eps binary", "\xC5\xD0\xD3\xC6"s, "eps"},
      {"eps", "%!PS-Adobe-3.0 EPSF-3.0\n", "eps"},
      {"ps", "%!PS-Adobe-3.0\n%%Pages: 1\n", "ps"},
      {"eps marker at offset 60", bytes("%!PS", 60, ' ') + "EPSF-3.0", "eps"},
      {"eps marker at offset 61 is ps", bytes("%!PS", 61, ' ') + "EPSF-3.0", "ps"},
      {"svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "svg"},
      {"svg bare", "<svg width=\"1\"/>", "svg"},
      {"svg after bom and space", "\xEF\xBB\xBF \n\t<svg/>", "svg"},
      {"svg doctype", "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x.dtd\">\n<svg/>", "svg"},
      {"xhtml with inline svg", "<!DOCTYPE html><html><body><svg/></body></html>", "html"},
      {"xhtml with inline svg, lower-case doctype", "<!doctype html><html><body><svg/></body></html>", "html"},
      {"xhtml with xml declaration, doctype and inline svg",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE html><html><svg/>", "html"},
      {"xhtml with xml declaration, no doctype and inline svg",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
       "<body><svg/></body></html>",
       "html"},
      {"xhtml after a comment that names svg", "<?xml version=\"1.0\"?><!-- <svg> --><html><svg/>",
       "html"},
      {"svg after xml declaration, comment and stylesheet",
       "<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<?xml-stylesheet href=\"a.css\"?>\n<svg/>", "svg"},
      {"svg doctype after xml declaration", "<?xml version=\"1.0\"?><!DOCTYPE svg>\n<svg/>", "svg"},
      {"xml of another root holding svg", "<?xml version=\"1.0\"?><note><svg/></note>", ""},
      {"comment open past the first KiB", "<?xml version=\"1.0\"?><!--" + std::string(1024, ' ') + "--><svg/>",
       ""},
      {"html holding svg", "<html><body><svg/></body></html>", "html"},
      {"svg tag beyond the first KiB", "<?xml version=\"1.0\"?>" + std::string(1024, ' ') + "<svg/>",
       ""},
      {"fb2", "<?xml version=\"1.0\"?><FictionBook xmlns=\"x\">", "fb2"},
      {"fb2 bare", "<FictionBook>", "fb2"},
      {"mobi", bytes_at(std::string(60, 'a'), 60, "BOOKMOBI"), "mobi"},
      {"wmf placeable", "\xD7\xCD\xC6\x9A"s, "wmf"},
      {"wmf", "\x01\0\x09\0"s, "wmf"},
      {"emf", bytes_at("\x01\0\0\0"s, 40, " EMF"), "emf"},
      {"rtf", "{\\rtf1\\ansi", "rtf"},
      {"djvu", "AT&TFORM\0\0"s, "djvu"},
      {"ole", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, "ole"},
      {"html doctype", "<!DOCTYPE html>\n<html>", "html"},
      {"html upper case after white space", " \r\n<HTML><BODY>", "html"},
      {"html after bom", "\xEF\xBB\xBF<html>", "html"},
      {"html tag beyond 512 bytes", std::string(600, ' ') + "<html>", ""},
      {"doctype of another kind", "<!DOCTYPE note>", ""},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "webm"},
      {"mkv", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "mkv"},
      {"opus", "OggS\0\x02" + std::string(22, '\0') + "OpusHead", "opus"},
      {"ogv", "OggS\0\x02" + std::string(22, '\0') + "\x80theora", "ogv"},
      {"ogg", "OggS\0\x02" + std::string(22, '\0') + "\x01vorbis", "ogg"},
      {"flac", "fLaC", "flac"},
      {"voc", "Creative Voice File\x1A"s, "voc"},
      {"tta", "TTA1", "tta"},
      {"wv", "wvpk", "wv"},
      {"y4m", "YUV4MPEG2 W1", "y4m"},
      {"mp3 id3", "ID3\x04"s, "mp3"},
      {"mp3 frame", "\xFF\xFB\x90\x00"s, "mp3"},
      {"mp3 mpeg2 frame", "\xFF\xF3\x90\x00"s, "mp3"},
      {"aiff", "FORM\0\0\0\x10" "AIFF"s, "aiff"},
      {"aifc", "FORM\0\0\0\x10" "AIFC"s, "aiff"},
      {"wmv", "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s, "wmv"},
      {"flv", "FLV\x01"s, "flv"},
      {"caf", "caff", "caf"},
      {"au", ".snd", "au"},
      {"amr", "#!AMR\n", "amr"},
      {"mxf", "\x06\x0E\x2B\x34\x02\x05\x01\x01"s, "mxf"},
      {"mpg", "\0\0\x01\xBA\x44"s, "mpg"},
      {"ts", bytes_at("G", 188, "G"), "ts"},
      {"ts needs the second sync byte", bytes("G", 188), ""},
      {"ac3", "\x0B\x77\0\0"s, "ac3"},
      {"vtt", "WEBVTT\n\n", "vtt"},
      {"vtt after bom and space", "\xEF\xBB\xBF\r\n WEBVTT", "vtt"},
      {"ass", "[Script Info]\n", "ass"},
      {"zip", "PK\x03\x04\x14\0\0\0hello.txt"s, "zip"},
      {"empty zip", "PK\x05\x06"s, "zip"},
      {"docx", "PK\x03\x04\x14\0\0\0word/document.xml"s, "docx"},
      {"xlsx", "PK\x03\x04\x14\0\0\0xl/workbook.xml"s, "xlsx"},
      {"pptx", "PK\x03\x04\x14\0\0\0ppt/slides/slide1.xml"s, "pptx"},
      {"epub", "PK\x03\x04mimetypeapplication/epub+zip"s, "epub"},
      {"odt", "PK\x03\x04mimetypeapplication/vnd.oasis.opendocument.text"s, "odt"},
      {"ods", "PK\x03\x04mimetypeapplication/vnd.oasis.opendocument.spreadsheet"s, "ods"},
      {"odp", "PK\x03\x04mimetypeapplication/vnd.oasis.opendocument.presentation"s, "odp"},
      {"spreadsheet named before a word folder is still docx",
       "PK\x03\x04xl/styles.xml word/document.xml"s, "docx"},
      {"word folder at the very start of the search", "PK\x03\x04word/"s, "docx"},
      {"folder name only ending in word", "PK\x03\x04keyword/"s, "docx"},
      {"no slash after the folder name", "PK\x03\x04word.xml"s, "zip"},
      {"odt listed after ods wins", "PK\x03\x04opendocument.spreadsheet opendocument.text"s,
       "odt"},
      {"cut-off opendocument kind", "PK\x03\x04opendocument.tex"s, "zip"},
      {"cut-off epub marker", "PK\x03\x04" "epub+zi"s, "zip"},
      {"rar", "Rar!\x1A\x07\x01\0"s, "rar"},
      {"7z", "7z\xBC\xAF\x27\x1C"s, "7z"},
      {"gz", "\x1F\x8B\x08\0"s, "gz"},
      {"bz2", "BZh9", "bz2"},
      {"xz", "\xFD" "7zXZ\0"s, "xz"},
      {"zst", "\x28\xB5\x2F\xFD"s, "zst"},
      {"lz4", "\x04\x22\x4D\x18"s, "lz4"},
      {"cab", "MSCF", "cab"},
      {"xar", "xar!", "xar"},
      {"cpio new ascii", "070701", "cpio"},
      {"cpio old ascii", "070707", "cpio"},
      {"cpio binary", "\xC7\x71\0\0"s, "cpio"},
      {"cpio ascii magic cut short", "07070", ""},
      {"lzh", "\0\0-lh5-"s, "lzh"},
      {"arj", "\x60\xEA\0\0"s, "arj"},
      {"warc", "WARC/1.0", "warc"},
      {"tar", bytes(bytes_at("", 257, "ustar"), 263), "tar"},
      {"tar header one byte short", bytes(bytes_at("", 257, "ustar"), 262), ""},
      {"plain text", "hello world", ""},
  };
}

// Pure content detection with no extension, so every hit must report Magic and come from the
// cascade itself.
TEST(Detection, ContentSignatures) {
  for (const MagicCase& c : magic_cases()) {
    const auto found = detect_bytes(c.data, std::nullopt);
    if (c.format.empty()) {
      // Prints the wrongly found id, so a case that should miss shows what caught it.
      EXPECT_FALSE(found) << c.name << ": got " << (found ? found->format : "");
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->format, c.format) << c.name;
    EXPECT_EQ(found->method, DetectMethod::Magic) << c.name;
    // "ole" has no table row, so its MIME type and family cannot be cross-checked.
    if (c.format != "ole") {
      // Ties every other content result to the table: a detection must carry the same MIME type
      // and family as the row for its id.
      const auto row = format_for_extension(c.format);
      ASSERT_TRUE(row) << c.name;
      EXPECT_EQ(found->mime, row->mime) << c.name;
      EXPECT_EQ(found->family, row->family) << c.name;
    }
  }
}

// Only some content results let the name refine them, and the refined result keeps method Magic
// because content was recognised. OLE storage narrows to doc or xls, ASF to wma, a program stream
// to vob, a plain zip to cbz, cbc or htmlz, rar to cbr, pdf or PostScript to ai, and TIFF to nef
// or dng. An unknown name leaves ole as a Document. Stronger content such as docx or png, or a
// name like cr2 or orf with a content test of its own, does not change the result.
TEST(Detection, ExtensionRefinesSomeContentResults) {
  struct Case {
    std::string name;
    std::string data;
    std::string_view extension;
    Detection expected;
  };
  using F = FormatFamily;
  const auto magic = DetectMethod::Magic;
  const std::string ole = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s;
  // A zip whose data names no office or e-book marker, so only the extension can refine it.
  const std::string zip = "PK\x03\x04\x14\0\0\0page001.png"s;
  const std::string tiff = "II*\0\x08\0\0\0"s;
  const Case cases[] = {
      {"ole as doc", ole, "doc", {"doc", "application/msword", F::Document, magic}},
      {"ole as xls", ole, "XLS", {"xls", "application/vnd.ms-excel", F::Document, magic}},
      {"ole of unknown kind", ole, "msg",
       {"ole", "application/x-ole-storage", F::Document, magic}},
      {"asf as wma",
       "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"s, "wma",
       {"wma", "audio/x-ms-wma", F::Media, magic}},
      {"mpeg program stream as vob", "\0\0\x01\xBA"s, "vob", {"vob", "video/mpeg", F::Media, magic}},
      {"zip as cbz", zip, "CBZ", {"cbz", "application/vnd.comicbook+zip", F::Ebook, magic}},
      {"zip as cbc", zip, "cbc", {"cbc", "application/x-cbc", F::Ebook, magic}},
      {"zip as htmlz", zip, "htmlz", {"htmlz", "application/epub+zip", F::Ebook, magic}},
      {"docx content wins over cbz name", "PK\x03\x04word/"s, "cbz",
       {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        F::Document, magic}},
      {"rar as cbr", "Rar!\x1A\x07\0"s, "cbr", {"cbr", "application/vnd.comicbook-rar", F::Ebook, magic}},
      {"pdf as ai", "%PDF-1.5", "AI", {"ai", "application/illustrator", F::Vector, magic}},
      {"ps as ai", "%!PS-Adobe", "ai", {"ai", "application/illustrator", F::Vector, magic}},
      {"pdf named pdf", "%PDF-1.5", "pdf", {"pdf", "application/pdf", F::Document, magic}},
      {"tiff as nef", tiff, "nef", {"nef", "image/x-nikon-nef", F::Image, magic}},
      {"tiff as dng", tiff, "dng", {"dng", "image/x-adobe-dng", F::Image, magic}},
      {"tiff named cr2 stays tiff", tiff, "cr2", {"tiff", "image/tiff", F::Image, magic}},
      {"tiff named orf stays tiff", tiff, "orf", {"tiff", "image/tiff", F::Image, magic}},
      {"png named jpg stays png", "\x89PNG\r\n\x1A\n"s, "jpg", {"png", "image/png", F::Image, magic}},
  };
  for (const Case& c : cases) {
    // Compares whole Detection values, so format, MIME type, family and method must all match;
    // extensions match in any case, as "XLS", "CBZ" and "AI" show.
    EXPECT_EQ(detect_bytes(c.data, c.extension), c.expected) << c.name;
  }
}

// When content finds nothing, the extension decides and the method becomes Extension. Leading dots
// and case are ignored, as ".MD" shows.
TEST(Detection, ExtensionFallback) {
  const auto by_extension = DetectMethod::Extension;
  EXPECT_EQ(detect_bytes("", "png"),
            (Detection{"png", "image/png", FormatFamily::Image, by_extension}));
  // Seven of the eight PNG signature bytes miss by content, so the name decides.
  EXPECT_EQ(detect_bytes("\x89PNG\r\n\x1A", "png")->method, by_extension);
  EXPECT_EQ(detect_bytes("# Title\n", ".MD")->format, "md");
  // The alias "jpeg" is reported as its id "jpg".
  EXPECT_EQ(detect_bytes("abc", "jpeg")->format, "jpg");
  // No content match and no usable extension give an empty optional, whether the extension is
  // absent, unknown or empty.
  EXPECT_FALSE(detect_bytes("", std::nullopt));
  EXPECT_FALSE(detect_bytes("", "xyz"));
  EXPECT_FALSE(detect_bytes("", ""));
  // Detection reports format ids, never the alias it was given.
  for (const FormatRow& row : FORMAT_TABLE) {
    // Covers all 176 aliases, so detection must turn every alias into its row's id.
    EXPECT_EQ(detect_bytes("", row.alias)->format, row.format) << row.alias;
  }
}

// Each test gets its own temporary directory, removed afterwards together with every file written
// into it.
class DetectFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and
    // afterwards holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-detect-XXXXXX").string();
    // A failed assertion here stops the test before dir_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // Binary mode writes zero and control bytes unchanged. The temporary stream is closed at the
    // end of this statement, so the file is complete before it is detected.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(DetectFile, ReadsContentAndNameExtension) {
  struct Case {
    std::string name;
    std::string content;
    std::string_view format;  // empty: not recognised
    DetectMethod method = DetectMethod::Magic;
  };
  // The mkv pair brackets the read limit. 4 + 5,000 zero bytes put "webm" past 4,096, leaving only
  // the generic mkv result. 4 + 4,000 keep it inside at offsets 4,004 to 4,007, so it is found.
  const Case cases[] = {
      {"a.png", "", "png", DetectMethod::Extension},
      {"noext", "", ""},
      {".png", "", ""},  // a leading dot starts a hidden name, not an extension
      {"a.", "", ""},
      {"shot.PNG", "", "png", DetectMethod::Extension},
      {"x.AI", "%PDF-1.4", "ai"},
      {"x.pdf", "%PDF-1.4", "pdf"},
      {"comic.CBZ", "PK\x03\x04page.png"s, "cbz"},
      {"report.msg", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, "ole"},
      {"archive.tar.gz", "\x1F\x8B\x08\0"s, "gz"},
      {"bad.\xFF\xFEg", "", ""},  // an extension that is not UTF-8 counts as absent
      {"photo.jp\xC3\xA9g", "", ""},
      {"big.mkv", "\x1A\x45\xDF\xA3"s + std::string(5000, '\0') + "webm", "mkv"},
      {"small.mkv", "\x1A\x45\xDF\xA3"s + std::string(4000, '\0') + "webm", "webm"},
  };
  for (const Case& c : cases) {
    // Each case writes a new file into the fixture directory and detects it at once.
    const auto result = detect_file(write(c.name, c.content));
    // None of these files should fail to read; an I/O error is printed with the case name.
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    if (c.format.empty()) {
      EXPECT_FALSE(*result) << c.name;
      continue;
    }
    ASSERT_TRUE(*result) << c.name;
    EXPECT_EQ((*result)->format, c.format) << c.name;
    EXPECT_EQ((*result)->method, c.method) << c.name;
  }
}

TEST_F(DetectFile, StopsAtTheReadLimit) {
  // "ustar" at 257 is seen; a webm marker just past 4,096 bytes is not.
  EXPECT_EQ((*detect_file(write("t", bytes(bytes_at("", 257, "ustar"), 10000))))->format, "tar");
  // 4 + 4,088 + 4 = 4,096 bytes, so "webm" fills offsets 4,092 to 4,095, the last four bytes read.
  const std::string edge = "\x1A\x45\xDF\xA3"s + std::string(4088, '\0') + "webm";
  ASSERT_EQ(edge.size(), 4096u);
  EXPECT_EQ((*detect_file(write("edge", edge)))->format, "webm");
  // Keeping 4,093 bytes and appending "webm" moves the marker to 4,093 to 4,096. Its last byte
  // lies past the limit, so the file is reported as mkv.
  EXPECT_EQ((*detect_file(write("past", edge.substr(0, 4093) + "webm")))->format, "mkv");
}

// A missing path gives NotFound, while a directory, a FIFO and a device each give an error rather
// than an empty optional.
TEST_F(DetectFile, ReportsWhatCannotBeRead) {
  const auto missing = detect_file(dir_ / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::IoErrorKind::NotFound);

  std::filesystem::create_directory(dir_ / "folder.png");
  EXPECT_FALSE(detect_file(dir_ / "folder.png"));

  // A FIFO with no writer would block an ordinary open; detection must return at once.
  const auto fifo = dir_ / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = detect_file(fifo);
  ASSERT_FALSE(from_fifo);
  // The error text, not its kind, is what identifies this case.
  EXPECT_EQ(from_fifo.error().text(), "not a regular file");

  // A character device can be opened and read, yet it is still not a regular file, so detection
  // refuses it.
  EXPECT_FALSE(detect_file("/dev/null"));
}

}  // namespace
}  // namespace vantorix::formats
