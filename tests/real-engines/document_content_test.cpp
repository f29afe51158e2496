// What a document keeps on its way to another format: the language it names, and the
// pictures packed in it, judged by reading the output's own parts.
#include <gmock/gmock.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A Russian book; its language is named in title-info alone.
constexpr const char* kRussianFb2 = R"(<?xml version="1.0" encoding="UTF-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0" xmlns:l="http://www.w3.org/1999/xlink">
<description><title-info><genre>prose</genre><author><first-name>Анна</first-name>
<last-name>Петрова</last-name></author><book-title>Книга</book-title><lang>ru</lang></title-info>
</description>
<body><section><title><p>Глава первая</p></title><p>Привет, мир.</p></section></body></FictionBook>
)";

class DocumentContentTest : public RealEngineTest {
 protected:
  // Converts SOURCE to TARGET as OUT; fails the test when the conversion fails.
  void convert(const std::string& source, const std::string& target, const std::string& out) const {
    const Outcome run = vantorix({"convert", source, "--to", target, "--out", out, "--origin",
                                  origin_.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  // Markdown's metadata block: the text between the first line "---" and the next.
  static std::string metadata_block(const std::string& markdown) {
    if (markdown.rfind("---\n", 0) != 0) return "";
    const auto end = markdown.find("\n---\n", 3);
    return end == std::string::npos ? "" : markdown.substr(3, end - 2);
  }
};

// The language a source stores reaches the outputs that hold one: docx in its default text
// style, ODT in its default style, Markdown in its metadata block, RTF in its header. pandoc's readers of EPUB,
// FB2 and docx leave it out; LibreOffice's route (docx to ODT) keeps it itself.
TEST_F(DocumentContentTest, LanguageOfTheSourceReachesDocxOdtMarkdownAndRtf) {
  REQUIRE_TOOLS("pandoc", "soffice", "bsdtar");
  std::ofstream(dir_ / "french.md") << "---\ntitle: Livre\nlang: fr-FR\n---\n\n# Chapitre\n\nBonjour.\n";
  std::ofstream(dir_ / "german.md") << "---\ntitle: Buch\nlang: de-DE\n---\n\n# Kapitel\n\nHallo.\n";
  std::ofstream(dir_ / "russian.fb2") << kRussianFb2;
  sh("pandoc -o french.epub french.md && pandoc -o german.docx german.md && "
     "bsdtar -xOf french.epub EPUB/content.opf | grep -q '<dc:language>fr-FR</dc:language>'");
  struct Case {
    std::string source, target;
    std::string expected;  // in word/styles.xml, styles.xml or the metadata block
  };
  const Case cases[] = {
      {"french.epub", "docx", R"(<w:lang w:bidi="ar-SA" w:eastAsia="en-US" w:val="fr-FR" />)"},
      {"french.epub", "odt", R"(fo:language="fr")"},
      {"french.epub", "md", "\nlang: fr-FR\n"},
      {"russian.fb2", "docx", R"(w:val="ru")"},
      {"russian.fb2", "odt", R"(fo:language="ru")"},
      {"russian.fb2", "md", "\nlang: ru\n"},
      {"german.docx", "md", "\nlang: de-DE\n"},
      {"german.docx", "odt", R"(fo:language="de")"},
      // RTF by the language's Windows number, in its header.
      {"french.epub", "rtf", R"(\deflang1036\lang1036)"},
      {"russian.fb2", "rtf", R"(\deflang1049\lang1049)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string out = "out-" + fs::path(c.source).stem().string() + "." + c.target;
    convert(c.source, c.target, out);
    std::string found;
    if (c.target == "docx") {
      found = sh("bsdtar -xOf " + out + " word/styles.xml | tr -d '\\n' | grep -o '<w:docDefaults>.*</w:docDefaults>'");
    } else if (c.target == "odt") {
      found = sh("bsdtar -xOf " + out + " styles.xml | tr -d '\\n' | "
                 "grep -o '<style:default-style style:family=\"paragraph\">.*' | sed 's|</style:default-style>.*||'");
    } else if (c.target == "rtf") {
      const std::string text = read_file(dir_ / out);
      found = text.substr(0, text.find("{\\pard"));
    } else {
      found = metadata_block(read_file(dir_ / out));
    }
    EXPECT_THAT(found, HasSubstr(c.expected));
  }
}

// A docx's picture reaches Markdown and HTML inside the one file the conversion delivers, as
// a data: URL of the picture's own bytes: no link names a file that is not there.
TEST_F(DocumentContentTest, PicturesPackedInADocumentTravelInsideTextMarkup) {
  REQUIRE_TOOLS("pandoc", "ffmpeg", "bsdtar", "base64");
  sh("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=40x30 -frames:v 1 pic.png && "
     "printf '# Bild\\n\\n![Ein Bild](pic.png)\\n' > source.md && pandoc -o picture.docx source.md");
  const std::string picture = sh("sha256sum < pic.png | cut -c1-64");
  struct Case {
    std::string target;
    std::regex source;  // of the picture, in group 1
  };
  const Case cases[] = {
      {"md", std::regex(R"re(!\[Ein\s+Bild\]\(([^)\s]+)\))re")},
      {"html", std::regex(R"re(<img\s+src="([^"]+)")re")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string out = "picture." + c.target;
    convert("picture.docx", c.target, out);
    const std::string text = read_file(dir_ / out);
    std::vector<std::string> sources;
    for (std::sregex_iterator it(text.begin(), text.end(), c.source), end; it != end; ++it) {
      sources.push_back((*it)[1]);
    }
    ASSERT_EQ(sources.size(), 1u) << text;
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(sources[0].rfind(prefix, 0), 0u) << sources[0].substr(0, 80);
    std::ofstream(dir_ / "picture.b64") << sources[0].substr(prefix.size());
    EXPECT_EQ(sh("base64 -d picture.b64 | sha256sum | cut -c1-64"), picture);
  }
}

// A packed picture over 64 MiB (a stored run of zeros after a PNG's signature) is left out of
// Markdown, its description kept, and the conversion says so; the rest converts.
TEST_F(DocumentContentTest, APackedPictureOverItsBoundIsLeftOutAndSaid) {
  REQUIRE_TOOLS("pandoc", "bsdtar");
  sh("printf 'Vorher.\\n\\n![Riesig](huge.png)\\n\\nNachher.\\n' > huge.md && "
     "printf '\\211PNG\\r\\n\\032\\n' > huge.png && pandoc -o huge.docx huge.md && mkdir parts && cd parts && "
     "bsdtar -xf ../huge.docx && media=$(ls word/media/*) && printf '\\211PNG\\r\\n\\032\\n' > \"$media\" && "
     "head -c 67108864 /dev/zero >> \"$media\" && bsdtar --format zip -cf ../huge.docx *");
  const Outcome run = run_program((wrapper_dir() / "pandoc-convert").string(), {"huge.docx", "huge.md"},
                                  dir_, env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::MatchesRegex("note: left out `media/[^`]+`: a picture over 64 MiB\n"));
  const std::string text = read_file(dir_ / "huge.md");
  EXPECT_THAT(text, HasSubstr("Riesig"));
  EXPECT_THAT(text, HasSubstr("Nachher."));
  EXPECT_THAT(text, Not(HasSubstr("media/")));
  EXPECT_LT(text.size(), 4096u);
}

// LibreOffice writes a table's header row apart (table:table-header-rows), which pandoc's ODT
// reader leaves empty: the ODT's header cells reach every text target as its header.
TEST_F(DocumentContentTest, TableHeaderOfAnOdtReachesTextTargets) {
  REQUIRE_TOOLS("pandoc", "soffice", "bsdtar", "python3");
  std::ofstream(dir_ / "table.md") << "| Stadt | Einwohner |\n|---|---|\n| Köln | 1084831 |\n";
  sh("pandoc -o table.docx table.md");
  convert("table.docx", "odt", "table.odt");
  ASSERT_THAT(sh("bsdtar -xOf table.odt content.xml"), HasSubstr("<table:table-header-rows>"));
  struct Case {
    std::string target;
    std::regex header;
  };
  const Case cases[] = {
      {"md", std::regex(R"re((?:^|\n) *Stadt +Einwohner *\n *-+ +-+ *\n *Köln +1084831)re")},
      {"html", std::regex(R"re(<thead>\s*<tr[^>]*>\s*<th[^>]*>Stadt</th>\s*<th[^>]*>Einwohner</th>)re")},
      {"txt", std::regex(R"re((?:^|\n) *Stadt +Einwohner *\n *-+ +-+ *\n *Köln +1084831)re")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    convert("table.odt", c.target, "out." + c.target);
    const std::string text = read_file(dir_ / ("out." + c.target));
    EXPECT_TRUE(std::regex_search(text, c.header)) << text;
  }

  // Parts of more than 1 GiB in all are refused before anything copies them to mend the
  // header, or pandoc reads them.
  sh("python3 -c '\n"
     "import zipfile\n"
     "source = zipfile.ZipFile(\"table.odt\")\n"
     "with zipfile.ZipFile(\"padded.odt\", \"w\") as out:\n"
     "    for entry in source.infolist():\n"
     "        out.writestr(entry, source.read(entry))\n"
     "    part = zipfile.ZipInfo(\"Thumbnails/padding.bin\")\n"
     "    part.compress_type = zipfile.ZIP_DEFLATED\n"
     "    with out.open(part, \"w\") as padding:\n"
     "        for _ in range(1025): padding.write(bytes(1 << 20))\n"
     "'");
  const Outcome padded = vantorix({"convert", "padded.odt", "--to", "md", "--origin", origin_.string()});
  EXPECT_EQ(padded.status, 1);
  EXPECT_THAT(padded.err, HasSubstr("`padded.odt` is too large to convert"));
  EXPECT_FALSE(fs::exists(dir_ / "padded.md"));
}

// A docx's comments reach the text targets as footnotes by their author; its tracked changes
// are taken as accepted: an insertion stays, a deletion goes.
TEST_F(DocumentContentTest, CommentsOfADocxBecomeNotesAndChangesAreAccepted) {
  REQUIRE_TOOLS("pandoc", "bsdtar");
  std::ofstream(dir_ / "review.md")
      << "Der [Bitte prüfen]{.comment-start id=\"0\" author=\"Ada\" date=\"2024-01-01T00:00:00Z\"}"
         "Vertrag[]{.comment-end id=\"0\"} gilt [ab heute]{.insertion author=\"Bo\" "
         "date=\"2024-01-01T00:00:00Z\"}[ab morgen]{.deletion author=\"Bo\" "
         "date=\"2024-01-01T00:00:00Z\"}.\n";
  sh("pandoc -o review.docx review.md && bsdtar -xOf review.docx word/comments.xml | grep -q 'Bitte'");
  for (const std::string target : {"md", "html", "txt", "epub"}) {
    SCOPED_TRACE(target);
    const std::string out = "out." + target;
    convert("review.docx", target, out);
    const std::string text = target == "epub"
                                 ? sh("bsdtar -xOf " + out + " 'EPUB/text/*.xhtml'")
                                 : read_file(dir_ / out);
    EXPECT_THAT(text, HasSubstr("Bitte prüfen"));
    EXPECT_THAT(text, HasSubstr("Ada"));
    EXPECT_THAT(text, HasSubstr("ab heute"));
    EXPECT_THAT(text, Not(HasSubstr("ab morgen")));
  }
  EXPECT_THAT(read_file(dir_ / "out.md"), HasSubstr("[^1]: *Ada:* Bitte prüfen"));
}

// pandoc's docx and ODT readers leave out the text of text boxes: the conversion says how many
// it left out, for a docx's box and for the shape LibreOffice makes of it in an ODT.
TEST_F(DocumentContentTest, TextBoxesLeftOutAreSaid) {
  REQUIRE_TOOLS("pandoc", "soffice", "bsdtar");
  sh("printf 'Vor dem Kasten.\\n' > boxed.md && pandoc -o plain.docx boxed.md && mkdir parts && cd parts && "
     "bsdtar -xf ../plain.docx && sed -i 's|Vor dem Kasten.</w:t></w:r>|&<w:r><w:pict><v:rect "
     "style=\"width:100pt;height:40pt\"><v:textbox><w:txbxContent><w:p><w:r><w:t>Im Kasten</w:t></w:r>"
     "</w:p></w:txbxContent></v:textbox></v:rect></w:pict></w:r>|' word/document.xml && "
     "grep -q 'Im Kasten' word/document.xml && bsdtar --format zip -cf ../boxed.docx *");
  convert("boxed.docx", "odt", "boxed.odt");
  for (const std::string source : {"boxed.docx", "boxed.odt"}) {
    SCOPED_TRACE(source);
    const Outcome run = run_program((wrapper_dir() / "pandoc-convert").string(), {source, "out.md"},
                                    dir_, env());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "note: left out the text of 1 text box in `" + source + "`\n");
    EXPECT_THAT(read_file(dir_ / "out.md"), HasSubstr("Vor dem Kasten."));
    fs::remove(dir_ / "out.md");
  }

  // The count walks the part once: 100,000 drawings opened in a comment and never closed
  // cost no more than their bytes (a search from each to the end took minutes). A part whose
  // bytes do not match its checksum cannot be counted, which a note says.
  sh("python3 -c '\n"
     "import struct, zipfile\n"
     "for source, part, opened in ((\"boxed.docx\", \"word/document.xml\", b\"<mc:AlternateContent\"),\n"
     "                             (\"boxed.odt\", \"content.xml\", b\"<draw:rect x\")):\n"
     "    with zipfile.ZipFile(source) as z, zipfile.ZipFile(\"opened-\" + source, \"w\", zipfile.ZIP_DEFLATED) as out:\n"
     "        for entry in z.infolist():\n"
     "            data = z.read(entry)\n"
     "            if entry.filename == part:\n"
     "                at = data.rindex(b\"</\")\n"
     "                data = data[:at] + b\"<!-- \" + opened * 100000 + b\" -->\" + data[at:]\n"
     "            out.writestr(entry, data)\n"
     "data = bytearray(open(\"boxed.docx\", \"rb\").read())\n"
     "eocd = data.rindex(b\"PK\\x05\\x06\")\n"
     "size, offset = struct.unpack(\"<II\", data[eocd + 12:eocd + 20])\n"
     "at = offset\n"
     "while at < offset + size:\n"  // the directory's checksum of word/document.xml, flipped
     "    n, m, k = struct.unpack(\"<HHH\", data[at + 28:at + 34])\n"
     "    if data[at + 46:at + 46 + n] == b\"word/document.xml\": data[at + 16] ^= 1\n"
     "    at += 46 + n + m + k\n"
     "open(\"damaged.docx\", \"wb\").write(bytes(data))\n"
     "'");
  for (const std::string source : {"opened-boxed.docx", "opened-boxed.odt"}) {
    SCOPED_TRACE(source);
    const Outcome run = run_program((wrapper_dir() / "pandoc-convert").string(), {source, "out.md"},
                                    dir_, env());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "note: left out the text of 1 text box in `" + source + "`\n");
    fs::remove(dir_ / "out.md");
  }
  const Outcome damaged = run_program((wrapper_dir() / "pandoc-convert").string(), {"damaged.docx", "out.md"},
                                      dir_, env());
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(damaged.err,
            "note: could not read the text boxes of `damaged.docx` (a part of it is damaged): the text of any "
            "it holds is left out\n");
}

// Plain text keeps the document's title (an FB2's once, though its body repeats it) and the
// address of each link beside its text; a link whose text is its address shows it once.
TEST_F(DocumentContentTest, PlainTextKeepsTheTitleAndWhereLinksLead) {
  REQUIRE_TOOLS("pandoc");
  std::ofstream(dir_ / "report.md")
      << "---\ntitle: Jahresbericht\n---\n\nDer [Bericht](https://example.org/bericht), "
         "<https://example.org/direkt> und [oben](#kapitel).\n\n# Kapitel\n";
  std::ofstream(dir_ / "titled.fb2")
      << R"(<?xml version="1.0" encoding="UTF-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><description><title-info>
<book-title>Книга</book-title><lang>ru</lang></title-info></description>
<body><title><p>Книга</p></title><section><p>Текст.</p></section></body></FictionBook>
)";
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  convert("report.md", "txt", "report.txt");
  const std::string report = read_file(dir_ / "report.txt");
  EXPECT_EQ(count(report, "Jahresbericht"), 1u) << report;
  EXPECT_THAT(report, HasSubstr("Bericht <https://example.org/bericht>"));
  EXPECT_EQ(count(report, "https://example.org/direkt"), 1u) << report;
  EXPECT_THAT(report, Not(HasSubstr("#kapitel")));

  convert("titled.fb2", "txt", "titled.txt");
  const std::string book = read_file(dir_ / "titled.txt");
  EXPECT_EQ(count(book, "Книга"), 1u) << book;
  EXPECT_THAT(book, HasSubstr("Текст."));
}

// What a box writes for the wrapper to read is read within bounds: of the pictures' lines,
// the first 100 (each to its first 4 KiB) and a count of the rest, and of the text boxes'
// count, its first bytes (a line of 50 MB read whole took 93 s). Stand-ins for the two steps
// write the lines.
TEST_F(DocumentContentTest, WhatABoxWritesIsReadWithinBounds) {
  REQUIRE_TOOLS("pandoc", "python3");
  sh("cp -R '" + (wrapper_dir() / "..").string() + "' pack && printf 'Eine Zeile.\\n' > line.md && "
     "pandoc -o line.docx line.md");
  vantorix::test_support::write_file(dir_ / "pack/lib/packed-pictures.lua", R"(local file = io.open('left-out', 'w')
file:write('picture ', string.rep('A', 50 << 20), '\n')
for i = 1, 299 do file:write('total p', i, '\n') end
file:close()
return {}
)");
  vantorix::test_support::write_file(dir_ / "pack/lib/text-boxes.py", "import sys\nopen(sys.argv[3], 'w').write('7' * 50000000 + '\\n')\n");
  const Outcome run = run_program(dir_ / "pack/bin/pandoc-convert", {"line.docx", "out.md"}, dir_, env());
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
  const auto notes = lines_of(run.err);
  ASSERT_EQ(notes.size(), 101u);
  EXPECT_EQ(notes[0], "note: left out `" + std::string(4088, 'A') + "`: a picture over 64 MiB");
  EXPECT_EQ(notes[1], "note: left out `p1`: the pictures pass 256 MiB in all");
  EXPECT_EQ(notes[99], "note: left out `p99`: the pictures pass 256 MiB in all");
  EXPECT_EQ(notes[100], "note: left out 200 more pictures");
  EXPECT_THAT(read_file(dir_ / "out.md"), HasSubstr("Eine Zeile."));
}

}  // namespace
}  // namespace real_engines
