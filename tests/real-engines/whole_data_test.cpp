// What a conversion carries over whole: the text of a CSV in and out of LibreOffice, every
// sheet of a workbook or a refusal that names them, every frame of an animation, a comic's
// pages in an EPUB in formats every reader shows, an FB2's tables, and an EPUB's language tag.
#include <gmock/gmock.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct CsvCase {
  std::string name;
  std::string text;                // of the CSV converted
  std::vector<std::string> lines;  // that the CSV written back from the xlsx holds
};

void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.name; }

class CsvTest : public RealEngineTest, public ::testing::WithParamInterface<CsvCase> {};

// To xlsx and back to CSV: the text as it was, each field in a column of its own.
TEST_P(CsvTest, TextAndColumnsSurviveTheSpreadsheet) {
  REQUIRE_TOOLS("soffice");
  const CsvCase& c = GetParam();
  std::ofstream(dir_ / "table.csv", std::ios::binary) << c.text;
  Outcome run = vantorix({"convert", "table.csv", "--to", "xlsx", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  run = vantorix({"convert", "table.xlsx", "--to", "csv", "--out", "back.csv", "--origin",
                  origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto lines = lines_of(read_file(dir_ / "back.csv"));
  for (const std::string& line : c.lines) EXPECT_THAT(lines, ::testing::Contains(line));
}

// TEXT with a byte-order mark, as UTF-16 (WIDTH 2) or UTF-32 (4) of the byte order given
// (code points of the Basic Multilingual Plane alone).
std::string with_mark(std::u32string_view text, int width, bool big_endian) {
  std::string out;
  for (char32_t c : U"\uFEFF" + std::u32string(text)) {
    for (int k = 0; k < width; ++k) {
      const int shift = 8 * (big_endian ? width - 1 - k : k);
      out.push_back(static_cast<char>((c >> shift) & 0xff));
    }
  }
  return out;
}

const CsvCase kCsvCases[] = {
    {"utf8_commas",
     "country,capital\nCôte d’Ivoire,Yamoussoukro\n日本,東京\nРоссия,Москва\n",
     {R"("Côte d’Ivoire","Yamoussoukro")", R"("日本","東京")", R"("Россия","Москва")"}},
    // Decimal commas inside the fields of a semicolon-separated file are no separators.
    {"semicolons",
     "name;price\n\"a;b\";1,5\nÅland;2,25\n",
     {R"("a;b",1.5)", R"("Åland",2.25)"}},
    {"tabs", "name\tzone\nTucumán\tAmerica/Argentina\n", {R"("Tucumán","America/Argentina")"}},
    // Not UTF-8: read as the legacy 8-bit encoding, the letters written back as UTF-8.
    {"latin1", "name,value\nC\xF4te,1\nTucum\xE1n,2\n", {R"("Côte",1)", R"("Tucumán",2)"}},
    // Decimal commas in every field, as spreadsheets in most of Europe write them: numbers,
    // written back with points.
    {"decimal_commas", "12,50;3,20;7,00\n1,00;2,00;3,00\n", {"12.5,3.2,7", "1,2,3"}},
    // A spreadsheet's "Unicode text": the mark names the encoding and its byte order.
    {"utf16_mark", with_mark(U"Имя;Город\r\nАнна;Москва\r\n", 2, false),
     {R"("Имя","Город")", R"("Анна","Москва")"}},
    {"utf32_mark", with_mark(U"Имя\tГород\nАнна\tМосква\n", 4, true),
     {R"("Имя","Город")", R"("Анна","Москва")"}},
    // Numbers whose reading as numbers would change them (a leading zero, more than 15
    // digits, a telephone number's plus) keep their columns as text; other numbers stay numbers.
    {"identifiers", "zip,card,phone,amount\n01234,4111111111111111,+4915112345678,12.5\n",
     {R"("01234","4111111111111111","+4915112345678",12.5)"}},
    // The mark is no text of the first cell.
    {"utf8_mark", "\xEF\xBB\xBFname,city\nAnna,Oslo\n", {R"("name","city")", R"("Anna","Oslo")"}},
};

INSTANTIATE_TEST_SUITE_P(RealEngines, CsvTest, ::testing::ValuesIn(kCsvCases),
                         [](const auto& info) { return info.param.name; });

class WholeDataTest : public RealEngineTest {
 protected:
  std::string header(const fs::path& path, const std::string& field) const {
    return sh(fmt::format("vipsheader -f {} '{}'", field, path.string()));
  }
};

// A CSV file holds one sheet. A workbook whose cells lie in one sheet (the others empty)
// converts; one with cells in two sheets fails, naming both, and writes nothing.
TEST_F(WholeDataTest, WorkbookToCsvLosesNoSheet) {
  REQUIRE_TOOLS("soffice", "bsdtar");
  const auto sheet = [](const std::string& cells) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet )"
           R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           cells + "</sheetData></worksheet>";
  };
  const auto cell = [](const std::string& text) {
    return R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" + text + R"(</t></is></c><c r="B1"><v>7</v></c></row>)";
  };
  const std::string ns = "http://schemas.openxmlformats.org/";
  const auto workbook = [&](const std::string& name, const std::string& second) {
    const fs::path folder = dir_ / (name + ".parts");
    fs::create_directories(folder / "_rels");
    fs::create_directories(folder / "xl" / "_rels");
    fs::create_directories(folder / "xl" / "worksheets");
    std::ofstream(folder / "[Content_Types].xml")
        << R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns=")" << ns << R"(package/2006/content-types">)"
        << R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        << R"(<Default Extension="xml" ContentType="application/xml"/>)"
        << R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
        << R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
        << R"(<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
        << "</Types>";
    std::ofstream(folder / "_rels" / ".rels")
        << R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns=")" << ns << R"(package/2006/relationships">)"
        << R"(<Relationship Id="rId1" Type=")" << ns << R"(officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
        << "</Relationships>";
    std::ofstream(folder / "xl" / "workbook.xml")
        << R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns=")" << ns << R"(spreadsheetml/2006/main" )"
        << R"(xmlns:r=")" << ns << R"(officeDocument/2006/relationships"><sheets>)"
        << R"(<sheet name="First" sheetId="1" r:id="rId1"/><sheet name="Second" sheetId="2" r:id="rId2"/>)"
        << "</sheets></workbook>";
    std::ofstream(folder / "xl" / "_rels" / "workbook.xml.rels")
        << R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns=")" << ns << R"(package/2006/relationships">)"
        << R"(<Relationship Id="rId1" Type=")" << ns << R"(officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
        << R"(<Relationship Id="rId2" Type=")" << ns << R"(officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/>)"
        << "</Relationships>";
    std::ofstream(folder / "xl" / "worksheets" / "sheet1.xml") << sheet(cell("north"));
    std::ofstream(folder / "xl" / "worksheets" / "sheet2.xml") << sheet(second);
    sh(fmt::format("cd '{}' && bsdtar --format zip -cf ../{}.xlsx '[Content_Types].xml' _rels xl",
                   folder.string(), name));
  };
  workbook("one", "");
  workbook("two", cell("south"));

  Outcome run = vantorix({"convert", "one.xlsx", "--to", "csv", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(lines_of(read_file(dir_ / "one.csv")), ::testing::ElementsAre(R"("north",7)"));

  run = vantorix({"convert", "two.xlsx", "--to", "csv", "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("has cells in 2 sheets (`First`, `Second`)"));
  EXPECT_FALSE(fs::exists(dir_ / "two.csv"));
}

// Three frames of three delays; to WebP and GIF every frame and delay stays, to PNG the first
// frame alone.
TEST_F(WholeDataTest, AnimationKeepsEveryFrameWhereTheTargetHoldsOne) {
  REQUIRE_TOOLS("convert-im6.q16", "vips", "vipsheader");
  sh("for c in red green blue; do convert-im6.q16 -size 40x30 xc:$c $c.png || exit 1; done && "
     "convert-im6.q16 -delay 10 red.png -delay 50 green.png -delay 120 blue.png -loop 0 moving.gif");
  struct Case {
    std::string source, target, pages, delays;
  };
  const Case cases[] = {
      {"moving.gif", "webp", "3", "100 500 1200"},
      {"moving.webp", "gif", "3", "100 500 1200"},  // the WebP the first case wrote
      {"moving.gif", "png", "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const fs::path out = dir_ / ("out-" + fs::path(c.source).stem().string() + "." + c.target);
    const Outcome run = vantorix({"convert", c.source, "--to", c.target, "--out", out.string(),
                                  "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    if (c.target == "webp") fs::copy_file(out, dir_ / "moving.webp");
    EXPECT_EQ(sh(fmt::format("vipsheader -f n-pages '{}' 2>/dev/null || echo 1", out.string())),
              c.pages);
    EXPECT_EQ(header(out, "height"), "30");  // a frame's height, not the frames' together
    if (!c.delays.empty()) {
      EXPECT_EQ(header(out, "delay"), c.delays);
    }
  }
}

// A TIFF and a BMP page reach the EPUB as PNG pictures of the same pixels; the JPEG page as it
// was. The package names each picture's type and a language tag.
TEST_F(WholeDataTest, ComicEpubCarriesPagesEveryReaderShows) {
  REQUIRE_TOOLS("ffmpeg", "bsdtar", "pandoc", "vips", "convert-im6.q16");
  sh("mkdir pages && "
     "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=120x90 -frames:v 1 -pix_fmt rgb24 pages/1.tif && "
     "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=110x90 -frames:v 1 pages/2.bmp && "
     "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=100x90 -frames:v 1 pages/3.jpg && "
     "(cd pages && bsdtar --format zip -cf ../book.cbz 1.tif 2.bmp 3.jpg)");
  const Outcome run = vantorix({"convert", "book.cbz", "--to", "epub", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string package = sh("mkdir book && cd book && bsdtar -xf ../book.epub && cat EPUB/content.opf");
  static const std::regex media_type(R"re(media-type="(image/[^"]+)")re");
  std::vector<std::string> types;
  for (std::sregex_iterator it(package.begin(), package.end(), media_type), end; it != end; ++it) {
    types.push_back((*it)[1]);
  }
  EXPECT_THAT(types, ::testing::UnorderedElementsAre("image/png", "image/png", "image/jpeg"));
  // The pixels of each converted page, against those of its original.
  const auto pixels = [&](const std::string& picture) {
    return sh("ffmpeg -nostdin -loglevel error -i '" + picture +
              "' -f rawvideo -pix_fmt rgb24 - | sha256sum | cut -c1-64");
  };
  for (const std::string original : {"pages/1.tif", "pages/2.bmp"}) {
    const std::string width = sh("ffprobe -v error -show_entries stream=width -of csv=p=0 " + original);
    const std::string converted = sh(
        "for f in book/EPUB/media/*.png; do [ \"$(ffprobe -v error -show_entries stream=width -of "
        "csv=p=0 \"$f\")\" = " + width + " ] && echo \"$f\"; done; true");
    ASSERT_FALSE(converted.empty()) << "no PNG page " << width << " pixels wide";
    EXPECT_EQ(pixels(converted), pixels(original)) << original;
  }
  static const std::regex language(R"re(<dc:language>(und|[a-z]{2,3}(-[A-Z]{2}|-[0-9]{3})?)</dc:language>)re");
  EXPECT_TRUE(std::regex_search(package, language)) << package;
}

// A German book whose title is also its body's title, with a table of a header row, a
// right-aligned column and a cell that spans both columns.
constexpr const char* kBookFb2 = R"(<?xml version="1.0" encoding="UTF-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">
<description><title-info><genre>prose</genre><author><first-name>Anna</first-name>
<last-name>Schreiber</last-name></author><book-title>Das Tabellenbuch</book-title><lang>de</lang>
</title-info></description>
<body><title><p>Das Tabellenbuch</p></title>
<section><title><p>Erstes Kapitel</p></title><p>Vor der Tabelle.</p>
<table><tr><th>Name</th><th align="right">Alter</th></tr>
<tr><td><emphasis>Jutta</emphasis></td><td>31</td></tr><tr><td colspan="2">Bernd und Maria</td></tr></table>
<p>Nach der Tabelle.</p></section></body></FictionBook>
)";

// The FB2 reader passes tables over: they reach every output, and the book's title shows
// once.
TEST_F(WholeDataTest, FictionBookKeepsItsTablesAndShowsItsTitleOnce) {
  REQUIRE_TOOLS("pandoc", "soffice", "pdftotext", "bsdtar");
  std::ofstream(dir_ / "book.fb2") << kBookFb2;
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const std::string target : {"docx", "epub", "pdf"}) {
    SCOPED_TRACE(target);
    const Outcome run = vantorix({"convert", "book.fb2", "--to", target, "--origin", origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string out = "book." + target;
    if (target == "docx") {
      const std::string body = sh("bsdtar -xOf " + out + " word/document.xml");
      EXPECT_EQ(count(body, "<w:tbl>"), 1u);
      EXPECT_EQ(count(body, "<w:gridSpan w:val=\"2\""), 1u) << body;
      for (const std::string cell : {"Alter", "Jutta", "31", "Bernd und Maria"}) {
        EXPECT_THAT(body, HasSubstr(">" + cell + "</w:t>"));
      }
    } else if (target == "epub") {
      const std::string chapters = sh("bsdtar -xOf " + out + " 'EPUB/text/ch*.xhtml'");
      EXPECT_THAT(chapters, HasSubstr("<td><em>Jutta</em></td>"));
      EXPECT_THAT(chapters, HasSubstr(R"(<td colspan="2">Bernd und Maria</td>)"));
    } else {
      const std::string text = sh("pdftotext " + out + " -");
      for (const std::string cell : {"Alter", "Jutta", "31", "Bernd und Maria"}) {
        EXPECT_THAT(text, HasSubstr(cell));
      }
      EXPECT_EQ(count(text, "Das Tabellenbuch"), 1u) << text;
    }
  }
}

// The EPUB's language: the document's own, where its format names one; else the locale's,
// "und" when the locale names none. What is no language tag ("C") names none.
TEST_F(WholeDataTest, EpubLanguageIsATagFromTheDocumentOrTheLocale) {
  REQUIRE_TOOLS("pandoc", "bsdtar");
  std::ofstream(dir_ / "plain.md") << "# Notes\n\nWords.\n";
  std::ofstream(dir_ / "french.md") << "---\nlang: fr-CA\n---\n\nMots.\n";
  std::ofstream(dir_ / "posix.md") << "---\nlang: C\n---\n\nWords.\n";
  std::ofstream(dir_ / "german.md") << "---\nlang: de-DE\n---\n\n# Kapitel\n\nWorte.\n";
  std::ofstream(dir_ / "german.fb2") << kBookFb2;
  // pandoc's writers name the language in the places other programs do: the ODT's meta.xml,
  // the docx's core properties and the default language of its text (styles.xml); the second
  // docx names it in its styles alone.
  sh("pandoc -o german.odt german.md && pandoc -o german.docx german.md && mkdir parts && cd parts && "
     "bsdtar -xf ../german.docx && sed -i 's|<dc:language>[^<]*</dc:language>||' docProps/core.xml && "
     "grep -q 'w:val=\"de-DE\"' word/styles.xml && bsdtar --format zip -cf ../styled.docx *");
  struct Case {
    std::string document;
    std::map<std::string, std::string> locale;
    std::string tag;
  };
  const Case cases[] = {
      {"plain.md", {{"LANG", "C"}}, "und"},
      {"plain.md", {{"LANG", "POSIX"}, {"LC_MESSAGES", ""}}, "und"},
      {"plain.md", {{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
      {"plain.md", {{"LANG", "C"}, {"LC_ALL", "de_DE@euro"}}, "de-DE"},
      {"plain.md", {{"LANG", "es_419.UTF-8"}}, "es-419"},
      {"french.md", {{"LANG", "de_DE.UTF-8"}}, "fr-CA"},
      {"german.odt", {{"LANG", "C"}}, "de-DE"},
      {"german.docx", {{"LANG", "C"}}, "de-DE"},
      {"styled.docx", {{"LANG", "C"}}, "de-DE"},
      {"german.fb2", {{"LANG", "C"}}, "de"},
      {"posix.md", {{"LANG", "C"}}, "und"},
      {"posix.md", {{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " " + c.tag);
    auto environment = env();
    // An empty variable is one the locale does not set.
    environment["LC_ALL"] = "";
    environment["LC_MESSAGES"] = "";
    for (const auto& [name, value] : c.locale) environment[name] = value;
    const fs::path out = dir_ / "out.epub";
    fs::remove(out);
    const Outcome run = run_program(wrapper_dir() / "pandoc-convert", {c.document, out.string()},
                                    dir_, environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(sh("bsdtar -xOf out.epub EPUB/content.opf"),
                HasSubstr("<dc:language>" + c.tag + "</dc:language>"));
  }
}

}  // namespace
}  // namespace real_engines
