// Office documents, workbooks and presentations through LibreOffice: what the check of a
// document's packed pictures may write, the numbers of a CSV, and the content of real
// workbooks and presentations, each judged by a tool of its own.
#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using vantorix::test_support::write_file;

class OfficeContentTest : public RealEngineTest {
 protected:
  // The bytes of the regular files under the test's TMPDIR, where the wrappers work.
  std::uintmax_t bytes_in_tmp() const {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_ / "tmp", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) bytes += it->file_size(size_ec) * !size_ec;
    }
    return bytes;
  }

  Outcome convert(const std::string& input, const std::string& target) const {
    return vantorix({"convert", input, "--to", target, "--origin", origin_.string()});
  }

  // The first sheet's cells, in order, as "A1=n:12.5" (a number) or "A1=s" (text), read from
  // the xlsx or ods PATH (a date is neither).
  std::vector<std::string> cells(const fs::path& path) const {
    std::vector<std::string> found;
    if (path.extension() == ".xlsx") {
      const std::string xml = sh(fmt::format("unzip -p '{}' xl/worksheets/sheet1.xml", path.string()));
      const std::regex cell(R"re(<c r="([A-Z]+[0-9]+)"([^>]*?)(/>|>(<f>[^<]*</f>)?(<v>([^<]*)</v>)?))re");
      for (std::sregex_iterator it(xml.begin(), xml.end(), cell), end; it != end; ++it) {
        const std::string attributes = (*it)[2];
        const bool text = attributes.find("t=\"s\"") != std::string::npos ||
                          attributes.find("t=\"str\"") != std::string::npos ||
                          attributes.find("t=\"inlineStr\"") != std::string::npos;
        if ((*it)[6].matched) found.push_back((*it)[1].str() + (text ? "=s" : "=n:" + (*it)[6].str()));
      }
    } else {
      std::string xml = sh(fmt::format("unzip -p '{}' content.xml", path.string()));
      xml = xml.substr(0, xml.find("</table:table>"));  // the first sheet
      int row = 0, column = 0;
      // Rows and cells in document order; repeated cells keep their columns.
      const std::regex token(R"re(<table:table-row[ >]|<table:table-cell([^>]*?)(/?)>)re");
      for (std::sregex_iterator it(xml.begin(), xml.end(), token), end; it != end; ++it) {
        const std::string match = (*it)[0];
        if (match.starts_with("<table:table-row")) {
          ++row;
          column = 0;
          continue;
        }
        const std::string attributes = (*it)[1];
        std::smatch repeated, value;
        int times = 1;
        if (std::regex_search(attributes, repeated, std::regex(R"re(columns-repeated="([0-9]+)")re"))) {
          times = std::stoi(repeated[1]);
        }
        const std::string name = std::string(1, static_cast<char>('A' + column)) + std::to_string(row);
        if (std::regex_search(attributes, value, std::regex(R"re(office:value-type="(float|percentage|currency)"[^>]*?office:value="([^"]*)")re"))) {
          found.push_back(name + "=n:" + value[2].str());
        } else if (attributes.find("office:value-type=\"string\"") != std::string::npos) {
          found.push_back(name + "=s");
        }
        column += times;
      }
    }
    return found;
  }
};

// A container whose entries overlap (one picture's bytes under 1,500 names), or whose
// pictures each inflate to a MiB, is refused before anything writes more than the bound of
// the headers' check (128 MiB); a JPEG whose frame header lies far past its first bytes is
// still found. The failure names the user's file, never the name of the output being made.
TEST_F(OfficeContentTest, PackedPicturesWriteNoMoreThanTheirBound) {
  REQUIRE_TOOLS("soffice", "python3");
  // forge.py OUTPUT KIND COPIES [distinct [PREFIX [ZEROS]]]: a docx, xlsx or epub of one line
  // and a picture entry inflating to PREFIX and a MiB of zeros (or ZEROS bytes): one entry named COPIES times in the
  // central directory, or COPIES entries of their own (distinct). PREFIX "jpeg" makes the
  // entry a JPEG stating 20000 x 20000 pixels past 200 KB of segments, "png" a PNG of 1 x 1.
  write_file(dir_ / "forge.py", R"(import io, struct, sys, zipfile, zlib
out, kind, copies = sys.argv[1], sys.argv[2], int(sys.argv[3])
distinct = len(sys.argv) > 4
prefix = sys.argv[5].encode() if len(sys.argv) > 5 else b""
if prefix == b"png":
    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    prefix = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + header + struct.pack(">I", zlib.crc32(b"IHDR" + header))
elif prefix == b"jpeg":
    segment = b"\xff\xe1" + struct.pack(">H", 65000) + bytes(64998)
    prefix = b"\xff\xd8" + segment * 4 + b"\xff\xc0\x00\x0b\x08" + struct.pack(">HH", 20000, 20000) + b"\x01\x01\x11\x00"
ns = "http://schemas.openxmlformats.org/"
rels = '<Relationships xmlns="%spackage/2006/relationships"><Relationship Id="r1" Type="%sofficeDocument/2006/relationships/officeDocument" Target="%%s"/></Relationships>' % (ns, ns)
types = '<Types xmlns="%spackage/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/%%s" ContentType="application/vnd.openxmlformats-officedocument.%%s"/></Types>' % ns
if kind == "docx":
    parts = [("[Content_Types].xml", types % ("word/document.xml", "wordprocessingml.document.main+xml")),
             ("_rels/.rels", rels % "word/document.xml"),
             ("word/document.xml", '<w:document xmlns:w="%swordprocessingml/2006/main"><w:body><w:p><w:r><w:t>One line</w:t></w:r></w:p></w:body></w:document>' % ns)]
    media = "word/media/i%05d.png"
elif kind == "xlsx":
    parts = [("[Content_Types].xml", types % ("xl/workbook.xml", "spreadsheetml.sheet.main+xml")),
             ("_rels/.rels", rels % "xl/workbook.xml"),
             ("xl/workbook.xml", '<workbook xmlns="%sspreadsheetml/2006/main" xmlns:r="%sofficeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>' % (ns, ns)),
             ("xl/_rels/workbook.xml.rels", '<Relationships xmlns="%spackage/2006/relationships"><Relationship Id="rId1" Type="%sofficeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>' % (ns, ns)),
             ("xl/worksheets/sheet1.xml", '<worksheet xmlns="%sspreadsheetml/2006/main"><sheetData><row r="1"><c r="A1"><v>7</v></c></row></sheetData></worksheet>' % ns)]
    media = "xl/media/i%05d.png"
else:
    parts = [("mimetype", "application/epub+zip"),
             ("META-INF/container.xml", '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>'),
             ("OEBPS/content.opf", '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">x</dc:identifier><dc:title>T</dc:title><dc:language>en</dc:language></metadata><manifest><item id="c" href="c.xhtml" media-type="application/xhtml+xml"/></manifest><spine><itemref idref="c"/></spine></package>'),
             ("OEBPS/c.xhtml", '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title></head><body><p>One line</p></body></html>')]
    media = "OEBPS/i%05d.png"
payload = prefix + bytes(int(sys.argv[6]) if len(sys.argv) > 6 else 1 << 20)
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in parts:
        z.writestr(name, text, zipfile.ZIP_STORED if name == "mimetype" else zipfile.ZIP_DEFLATED)
    for i in range(copies if distinct else 1):
        z.writestr(media % i, payload)
data = buf.getvalue()
if not distinct:
    # More directory records of the one picture entry, each under a name of its own.
    eocd = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[eocd + 10:eocd + 20])
    directory = data[offset:offset + size]
    record = directory[directory.rindex(b"PK\x01\x02"):]
    first = (media % 0).encode()
    directory += b"".join(record.replace(first, (media % i).encode()) for i in range(1, copies))
    total = count + copies - 1
    data = data[:offset] + directory + data[eocd:eocd + 8] + struct.pack("<HHII", total, total, len(directory), offset) + data[eocd + 20:]
open(out, "wb").write(data)
)");
  struct Case {
    std::string document, forge, message;
  };
  const std::string overlap = "is damaged: its parts overlap or repeat, so what it packs cannot be checked";
  const Case cases[] = {
      {"overlap.docx", "docx 1500", overlap},
      {"overlap.xlsx", "xlsx 1500", overlap},
      {"overlap.epub", "epub 1500", overlap},
      // 600 GIFs of a MiB each, of 1 KB each in the container: 150 MiB of their first bytes.
      {"gifs.docx", "docx 600 distinct GIF89a", "packs more picture data than can be checked before it is converted"},
      {"late.docx", "docx 1 distinct jpeg", "holds a picture that is too large to convert (20000 x 20000 pixels)"},
      {"count.docx", "docx 10001 distinct png 0",
       "packs more than 10000 pictures, more than can be checked before it is converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    sh(fmt::format("python3 forge.py {} {}", c.document, c.forge));
    // The size of TMPDIR, sampled while the conversion runs: a sample can miss the peak, never
    // pass it.
    auto run = std::async(std::launch::async, [&] { return convert(c.document, "pdf"); });
    std::uintmax_t peak = 0;
    while (run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) peak = std::max(peak, bytes_in_tmp());
    const Outcome outcome = run.get();
    EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(fmt::format("`{}` {}", c.document, c.message)));
    EXPECT_THAT(outcome.err, Not(HasSubstr(".part")));
    EXPECT_LT(peak, 160u << 20);
    EXPECT_FALSE(fs::exists(dir_ / (fs::path(c.document).stem().string() + ".pdf")));
  }
  // Many pictures that are small to check convert.
  sh("python3 forge.py many.docx docx 600 distinct png");
  const Outcome run = convert("many.docx", "pdf");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(sh("pdftotext many.pdf -"), HasSubstr("One line"));
}

// A document LibreOffice cannot read fails naming the user's file, not the output being made;
// a damaged workbook is not taken for text and converted to a sheet of its bytes.
TEST_F(OfficeContentTest, ALibreOfficeFailureNamesTheUsersFile) {
  REQUIRE_TOOLS("soffice");
  const std::string damaged = std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(600, '\x01');
  for (const auto& [input, target] : {std::pair{"broken.ppt", "odp"}, std::pair{"broken.xls", "ods"}}) {
    SCOPED_TRACE(input);
    write_file(dir_ / input, damaged);
    const Outcome run = convert(input, target);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(fmt::format("LibreOffice could not convert {} to {}", input, target)));
    EXPECT_THAT(run.err, Not(HasSubstr(".part")));
  }
}

// Real documents, presentations and workbooks made by LibreOffice from flat files, each output
// judged by a tool of its own: a document's comment stays in its PDF as an annotation, a
// presentation's hidden slide is a page of its PDF, a CSV's sheet takes the file's name, and
// a workbook of several sheets keeps its sheets, formulas, merged cells, dates and
// percentages between xlsx and ods.
TEST_F(OfficeContentTest, WhatTheSourceHoldsReachesTheTarget) {
  REQUIRE_TOOLS("soffice", "pdfinfo", "pdftotext", "unzip");
  const std::string odf = R"(<?xml version="1.0" encoding="UTF-8"?><office:document )"
      R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
      R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" )"
      R"(xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" )"
      R"(xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" )"
      R"(xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" )"
      R"(xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" )"
      R"(xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" )"
      R"(xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" )"
      R"(xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" )"
      R"(xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.3" office:mimetype=)";
  write_file(dir_ / "letter.fodt",
             odf + R"("application/vnd.oasis.opendocument.text"><office:body><office:text><text:p>Body text)"
                   R"(<office:annotation><dc:creator>Ann</dc:creator><text:p>A reviewer comment</text:p>)"
                   R"(</office:annotation> goes on.</text:p></office:text></office:body></office:document>)");
  const auto slide = [](const std::string& name, const std::string& style, const std::string& text) {
    return R"(<draw:page draw:name=")" + name + R"(" draw:master-page-name="M")" + style +
           R"(><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>)" + text +
           "</text:p></draw:text-box></draw:frame></draw:page>";
  };
  write_file(dir_ / "deck.fodp",
             odf + R"("application/vnd.oasis.opendocument.presentation"><office:automatic-styles>)"
                   R"(<style:style style:name="hidden" style:family="drawing-page"><style:drawing-page-properties )"
                   R"(presentation:visibility="hidden"/></style:style></office:automatic-styles><office:master-styles>)"
                   R"(<style:master-page style:name="M"/></office:master-styles><office:body><office:presentation>)" +
                 slide("One", "", "First slide") + slide("Two", R"( draw:style-name="hidden")", "Hidden slide") +
                 slide("Three", "", "Third slide") + "</office:presentation></office:body></office:document>");
  const auto cell = [](const std::string& attributes, const std::string& text) {
    return "<table:table-cell " + attributes + "><text:p>" + text + "</text:p></table:table-cell>";
  };
  write_file(dir_ / "book.fods",
             odf + R"("application/vnd.oasis.opendocument.spreadsheet"><office:automatic-styles>)"
                   R"(<number:percentage-style style:name="P0"><number:number number:decimal-places="1" )"
                   R"(number:min-integer-digits="1"/><number:text>%</number:text></number:percentage-style>)"
                   R"(<style:style style:name="percent" style:family="table-cell" style:data-style-name="P0"/>)"
                   R"(<number:date-style style:name="D0"><number:year number:style="long"/><number:text>-</number:text>)"
                   R"(<number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/>)"
                   R"(</number:date-style><style:style style:name="date" style:family="table-cell" )"
                   R"(style:data-style-name="D0"/>)"
                   R"(</office:automatic-styles><office:body><office:spreadsheet><table:table table:name="Übersicht">)"
                   R"(<table:table-row>)" + cell(R"(table:number-columns-spanned="2" office:value-type="string")", "Quartal") +
                 R"(<table:covered-table-cell/></table:table-row><table:table-row>)" +
                 cell(R"(office:value-type="float" office:value="12.5")", "12.5") +
                 cell(R"(table:formula="of:=[.A2]*2" office:value-type="float" office:value="25")", "25") +
                 "</table:table-row><table:table-row>" +
                 cell(R"(table:style-name="date" office:value-type="date" office:date-value="2024-03-15")", "2024-03-15") +
                 cell(R"(table:style-name="percent" office:value-type="percentage" office:value="0.125")", "12.5%") +
                 R"(</table:table-row></table:table><table:table table:name="Данные"><table:table-row>)" +
                 cell(R"(office:value-type="string")", "Привет") +
                 "</table:table-row></table:table></office:spreadsheet></office:body></office:document>");
  sh(fmt::format("soffice -env:UserInstallation=file://{}/profile --headless --convert-to docx letter.fodt >/dev/null 2>&1 && "
                 "soffice -env:UserInstallation=file://{}/profile --headless --convert-to pptx deck.fodp >/dev/null 2>&1 && "
                 "soffice -env:UserInstallation=file://{}/profile --headless --convert-to xlsx book.fods >/dev/null 2>&1 && "
                 "printf '12,5;3\n' > 'Quartal Übersicht.csv'",
                 dir_.string(), dir_.string(), dir_.string()));
  for (const auto& [input, target] : {std::pair{"letter.docx", "pdf"}, std::pair{"deck.pptx", "pdf"},
                                      std::pair{"book.xlsx", "ods"}, std::pair{"book.ods", "xlsx"},
                                      std::pair{"Quartal Übersicht.csv", "xlsx"}}) {
    SCOPED_TRACE(input);
    const Outcome run = vantorix({"convert", input, "--to", target, "--out", fmt::format("{}.{}", input, target),
                                  "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (std::string(input) == "book.xlsx") fs::rename(dir_ / "book.xlsx.ods", dir_ / "book.ods");
  }
  // The comment, as the text of an annotation (UTF-16 in hexadecimal).
  std::string hex;
  for (char c : std::string("A reviewer comment")) hex += fmt::format("00{:02X}", c);
  EXPECT_THAT(read_file(dir_ / "letter.docx.pdf"), HasSubstr("<FEFF" + hex + ">"));
  EXPECT_THAT(sh("pdfinfo deck.pptx.pdf"), HasSubstr("Pages:           3"));
  EXPECT_THAT(sh("pdftotext deck.pptx.pdf -"), HasSubstr("Hidden slide"));
  EXPECT_THAT(sh("unzip -p 'Quartal Übersicht.csv.xlsx' xl/workbook.xml"), HasSubstr(R"(<sheet name="Quartal Übersicht")"));
  // The workbook, through ods and back to xlsx.
  const std::string workbook = sh("unzip -p book.ods.xlsx xl/workbook.xml");
  EXPECT_THAT(workbook, HasSubstr(R"(<sheet name="Übersicht")"));
  EXPECT_THAT(workbook, HasSubstr(R"(<sheet name="Данные")"));
  const std::string sheet = sh("unzip -p book.ods.xlsx xl/worksheets/sheet1.xml");
  EXPECT_THAT(sheet, HasSubstr(R"(<mergeCell ref="A1:B1"/>)"));
  EXPECT_THAT(sheet, ::testing::ContainsRegex("<f[^>]*>A2\\*2</f><v>25</v>"));
  EXPECT_THAT(cells(dir_ / "book.ods"), ElementsAreArray({"A1=s", "A2=n:12.5", "B2=n:25", "B3=n:0.125"}));
  EXPECT_THAT(sh("unzip -p book.ods content.xml"), HasSubstr(R"(office:date-value="2024-03-15")"));
  EXPECT_THAT(sh("unzip -p book.ods.xlsx xl/styles.xml"), HasSubstr(R"(formatCode="0.0%")"));
}

// A presentation's speaker notes reach its PDF as notes pages after the slides, from pptx, odp
// and ppt; one without notes keeps a page a slide.
TEST_F(OfficeContentTest, SpeakerNotesReachThePdf) {
  REQUIRE_TOOLS("soffice", "pandoc", "pdfinfo", "pdftotext");
  write_file(dir_ / "noted.md", "# Eins\n\nA\n\n::: notes\nNotiz eins\n:::\n\n# Zwei\n\nB\n\n::: notes\nNotiz zwei\n:::\n");
  write_file(dir_ / "plain.md", "# Eins\n\nA\n\n# Zwei\n\nB\n");
  // One start of LibreOffice converts both (a start takes far longer than a conversion).
  sh(fmt::format("pandoc -o noted.pptx noted.md && pandoc -o plain.pptx plain.md && "
                 "soffice -env:UserInstallation=file://{0}/profile --headless --convert-to odp noted.pptx plain.pptx "
                 ">/dev/null 2>&1 && "
                 "soffice -env:UserInstallation=file://{0}/profile --headless --convert-to ppt noted.pptx >/dev/null 2>&1",
                 dir_.string()));
  struct Case {
    std::string input, pages;
    bool notes;
  };
  const Case cases[] = {
      {"noted.pptx", "4", true}, {"noted.odp", "4", true}, {"noted.ppt", "4", true},
      {"plain.pptx", "2", false}, {"plain.odp", "2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome run = vantorix({"convert", c.input, "--to", "pdf", "--out", c.input + ".pdf", "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(sh("pdfinfo " + c.input + ".pdf | sed -n 's/^Pages: *//p'"), c.pages);
    const std::string text = sh("pdftotext " + c.input + ".pdf -");
    if (c.notes) {
      EXPECT_THAT(text, HasSubstr("Notiz eins"));
      EXPECT_THAT(text, HasSubstr("Notiz zwei"));
    }
    EXPECT_THAT(sh("pdftotext -f 1 -l 2 " + c.input + ".pdf -"), Not(HasSubstr("Notiz")));
  }
}

struct NumbersCase {
  std::string name;
  std::string text;                // of the CSV converted
  std::vector<std::string> cells;  // of the sheet: "A1=n:12.5" a number, "A1=s" text
  std::string lang = "";           // the locale the program runs in, when set
};

void PrintTo(const NumbersCase& c, std::ostream* os) { *os << c.name; }

class CsvNumbersTest : public OfficeContentTest, public ::testing::WithParamInterface<NumbersCase> {};

// The numbers of a CSV are numbers in xlsx and ods, whether its decimals are written with
// commas (any encoding) or points, and whatever the locale the program runs in.
TEST_P(CsvNumbersTest, NumbersStayNumbers) {
  REQUIRE_TOOLS("soffice", "unzip");
  const NumbersCase& c = GetParam();
  write_file(dir_ / "table.csv", c.text);
  for (const char* target : {"xlsx", "ods"}) {
    SCOPED_TRACE(target);
    std::map<std::string, std::string> environment = env();
    if (!c.lang.empty()) environment["LANG"] = c.lang;
    const Outcome run = run_program(VANTORIX_PROGRAM, {"convert", "table.csv", "--to", target, "--origin", origin_.string()},
                                    dir_, environment);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(cells(dir_ / (std::string("table.") + target)), ElementsAreArray(c.cells));
  }
}

// A UTF-16 text with a byte-order mark, little-endian (code points of the Basic Multilingual
// Plane alone).
std::string utf16(std::u16string_view text) {
  std::string out("\xff\xfe", 2);
  for (char16_t c : text) out += std::string{static_cast<char>(c & 0xff), static_cast<char>(c >> 8)};
  return out;
}

const NumbersCase kNumbersCases[] = {
    // A space groups thousands; "1.234" may be a thousand or a decimal, so it stays as written.
    {"decimal_commas", "12,50;3,20;7,00\n-1,5;1 234,5;1.234\n",
     {"A1=n:12.5", "B1=n:3.2", "C1=n:7", "A2=n:-1.5", "B2=n:1234.5", "C2=s"}},
    {"windows_1252", "Pr\xE9sent;Co\xFBt\nA;12,50\n", {"A1=s", "B1=s", "A2=s", "B2=n:12.5"}},
    {"utf16", utf16(u"Имя;Сумма\r\nАнна;12,50\r\n"), {"A1=s", "B1=s", "A2=s", "B2=n:12.5"}},
    {"tabs_and_decimal_commas", "12,50\t3,20\n1,5\t2\n", {"A1=n:12.5", "B1=n:3.2", "A2=n:1.5", "B2=n:2"}},
    {"identifiers", "zip;amount\n01234;12,50\n", {"A1=s", "B1=s", "A2=s", "B2=n:12.5"}},
    {"points", "name,price\nA,12.50\nB,3\n", {"A1=s", "B1=s", "A2=s", "B2=n:12.5", "A3=s", "B3=n:3"}},
    // A German locale reads "12.50" as text unless the import is told otherwise.
    {"points_in_a_german_locale", "name,price\nA,12.50\n", {"A1=s", "B1=s", "A2=s", "B2=n:12.5"}, "de_DE.UTF-8"},
};

INSTANTIATE_TEST_SUITE_P(RealEngines, CsvNumbersTest, ::testing::ValuesIn(kNumbersCases),
                         [](const auto& info) { return info.param.name; });

// Sizes a document declares are held before any reader acts on them, each run measured on its
// largest process: a picture is a picture by its first bytes, whatever its name or folder
// (a 20000 x 20000 PNG moved out of the media folder made LibreOffice take 1.3 GB), and a part
// of text inflates to 64 MiB at most, those of a document pandoc reads to 64 MiB in all and
// those LibreOffice reads to 256 MiB, however small the container's list says they are (a
// document.xml of 250 MB in a file of 600 KB made pandoc take 1.2 GB).
TEST_F(OfficeContentTest, SizesADocumentDeclaresAreHeldBeforeAnyReaderActs) {
  REQUIRE_TOOLS("pandoc", "soffice", "python3");
  write_file(dir_ / "giant.png", png_stating(20000, 20000));
  write_file(dir_ / "picture.md", "# Picture\n\n![giant](giant.png)\n");
  // craft.py hidden SOURCE OUT: SOURCE with each packed picture moved out of its media folder
  // to BLOB (no suffix), the references to it changed to match. craft.py text OUT MIB PARTS
  // [lie]: a docx of one line and PARTS parts of MIB MiB of blanks each, document.xml the
  // first; with "lie" the list states a KiB for each.
  write_file(dir_ / "craft.py", R"(import struct, sys, zipfile
kind, out = sys.argv[1], sys.argv[2]
if kind == "hidden":
    source = zipfile.ZipFile(sys.argv[3])
    entries = [(entry, source.read(entry)) for entry in source.infolist()]
    moved = {}
    for entry, data in entries:
        folders = entry.filename.split("/")
        if data.startswith(b"\x89PNG") and len(folders) >= 2:
            moved[entry.filename] = ("/".join(folders[-2:]), "/".join(folders[:-2] + ["blob%d" % len(moved)]))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in entries:
            if entry.filename in moved:
                z.writestr(moved[entry.filename][1], data)
                continue
            for relative, new in moved.values():
                data = data.replace(relative.encode(), new.rsplit("/", 1)[-1].encode())
            z.writestr(entry.filename, data, zipfile.ZIP_STORED if entry.filename == "mimetype" else zipfile.ZIP_DEFLATED)
    sys.exit(0)
mib, parts, lie = int(sys.argv[3]), int(sys.argv[4]), len(sys.argv) > 5
ns = "http://schemas.openxmlformats.org/"
names = ["word/document.xml"] + ["word/extra%d.xml" % i for i in range(1, parts)]
overrides = "".join('<Override PartName="/%s" ContentType="application/xml"/>' % name for name in names[1:])
files = [("[Content_Types].xml", ('<Types xmlns="%spackage/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>%s</Types>' % (ns, overrides)).encode()),
         ("_rels/.rels", ('<Relationships xmlns="%spackage/2006/relationships"><Relationship Id="r1" Type="%sofficeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>' % (ns, ns)).encode())]
blanks = b" " * (mib << 20)
for name in names:
    body = b'<w:document xmlns:w="%swordprocessingml/2006/main"><w:body><w:p><w:r><w:t>One line</w:t></w:r></w:p>' % ns.encode()
    files.append((name, body + blanks + b"</w:body></w:document>"))
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in files:
        z.writestr(name, data)
if lie:
    # Each size field, in the local headers and the directory, states a KiB.
    data = bytearray(open(out, "rb").read())
    for info in zipfile.ZipFile(out).infolist():
        data[info.header_offset + 22:info.header_offset + 26] = struct.pack("<I", 1024)
    eocd = data.rindex(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[eocd + 12:eocd + 20])
    at = offset
    while at < offset + size:
        data[at + 24:at + 28] = struct.pack("<I", 1024)
        n, m, k = struct.unpack("<HHH", data[at + 28:at + 34])
        at += 46 + n + m + k
    open(out, "wb").write(bytes(data))
)");
  sh("pandoc picture.md -o picture.docx && pandoc picture.md -o picture.odt && pandoc picture.md -o picture.epub && "
     "pandoc picture.md -o picture.pptx");
  struct Case {
    std::string document, craft, target, message;  // message empty: converts
  };
  const std::string hidden = "holds a picture that is too large to convert (20000 x 20000 pixels)";
  const std::string part = "is too large to convert: a part of it holds more than 64 MiB of text unpacked";
  const std::string pandoc_all = "is too large to convert: its parts hold more than 64 MiB of text unpacked in all";
  const Case cases[] = {
      {"hidden.docx", "hidden hidden.docx picture.docx", "png", hidden},
      {"hidden.odt", "hidden hidden.odt picture.odt", "pdf", hidden},
      {"hidden.pptx", "hidden hidden.pptx picture.pptx", "pdf", hidden},
      {"hidden.epub", "hidden hidden.epub picture.epub", "pdf", hidden},
      {"hidden-docx.docx", "hidden hidden-docx.docx picture.docx", "md", hidden},  // through pandoc
      {"long.docx", "text long.docx 100 1", "md", part},
      {"long-pdf.docx", "text long-pdf.docx 100 1", "pdf", part},
      {"lying.docx", "text lying.docx 100 1 lie", "md", part},
      {"parts.docx", "text parts.docx 30 3", "md", pandoc_all},
      // LibreOffice holds each part as it reads it: 90 MiB of text in all converts.
      {"parts-pdf.docx", "text parts-pdf.docx 30 3", "pdf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    sh("python3 craft.py " + c.craft);
    const auto [run, peak] =
        measured_vantorix({"convert", c.document, "--to", c.target, "--origin", origin_.string()});
    const fs::path output = dir_ / (fs::path(c.document).stem().string() + "." + c.target);
    if (c.message.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(fs::exists(output));
    } else {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_THAT(run.err, HasSubstr(fmt::format("`{}` {}", c.document, c.message)));
      EXPECT_FALSE(fs::exists(output));
    }
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 1024 * 1024) << "KiB at the peak";
  }
}

}  // namespace
}  // namespace real_engines
