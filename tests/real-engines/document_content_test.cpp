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

// LibreOffice's PDF import anchors each page's text frames to their page, which a docx cannot
// hold: every page's text stacked on page 1. Each page of the PDF is its own page of the docx
// (read back by LibreOffice, page N holds page N's words), and the PDF's /Lang reaches docx
// and ODT, as it reaches the other targets from the sources that name one.
TEST_F(DocumentContentTest, PdfToDocxKeepsEveryPageAndTheLanguage) {
  REQUIRE_TOOLS("pandoc", "soffice", "pdfinfo", "pdftotext", "bsdtar");
  std::string markdown = "---\nlang: de-DE\n---\n\n";
  for (int page = 1; page <= 3; ++page) {
    markdown += fmt::format("# Seite{}\n\n", page);
    for (int line = 0; line < 60; ++line) markdown += fmt::format("Wort{} steht hier. ", page);
    markdown += "\n\n```{=openxml}\n<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>\n```\n\n";
  }
  std::ofstream(dir_ / "pages.md") << markdown;
  sh("pandoc -o pages.docx pages.md && soffice -env:UserInstallation=file://$PWD/profile --headless "
     "--convert-to pdf pages.docx >/dev/null 2>&1 && pdfinfo pages.pdf | grep -q '^Pages: *3$' && "
     "grep -a -q '/Lang(de-DE)' pages.pdf");
  convert("pages.pdf", "docx", "pages-out.docx");
  EXPECT_EQ(sh("bsdtar -xOf pages-out.docx word/document.xml | grep -o 'w:type=\"page\"\\|<w:pageBreakBefore/>' | wc -l"), "2");
  sh("mkdir back && soffice -env:UserInstallation=file://$PWD/profile --headless --convert-to pdf "
     "--outdir back pages-out.docx >/dev/null 2>&1");
  EXPECT_EQ(sh("pdfinfo back/pages-out.pdf | sed -n 's/^Pages: *//p'"), "3");
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    const std::string text = sh(fmt::format("pdftotext -f {0} -l {0} back/pages-out.pdf -", page));
    EXPECT_THAT(text, HasSubstr(fmt::format("Seite{}", page)));
    for (int other = 1; other <= 3; ++other) {
      if (other != page) {
        EXPECT_THAT(text, Not(HasSubstr(fmt::format("Wort{}", other))));
      }
    }
  }
  EXPECT_THAT(sh("bsdtar -xOf pages-out.docx word/styles.xml | tr -d '\\n' | grep -o '<w:docDefaults>.*</w:docDefaults>'"),
              HasSubstr(R"(w:val="de-DE")"));
  convert("pages.pdf", "odt", "pages-out.odt");
  EXPECT_THAT(sh("bsdtar -xOf pages-out.odt styles.xml | tr -d '\\n' | "
                 "grep -o '<style:default-style style:family=\"paragraph\">.*' | sed 's|</style:default-style>.*||'"),
              HasSubstr(R"(fo:language="de" fo:country="DE")"));
}

// LibreOffice's RTF reader gives a link a character style the document lacks, and its PDF
// export writes no such link: the link reaches the PDF, whether the RTF styles it or not.
TEST_F(DocumentContentTest, RtfLinksReachThePdf) {
  REQUIRE_TOOLS("soffice", "pdfinfo", "pdftotext");
  struct Case {
    std::string name, result;
  };
  const Case cases[] = {
      {"plain", R"({\fldrslt{\ul Beispiel}})"},
      {"styled", R"({\fldrslt{\cs15\ul\cf1 Beispiel}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / (c.name + ".rtf"))
        << "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}{\\colortbl;\\red0\\green0\\blue255;}\n"
           "{\\stylesheet{\\s0 Normal;}{\\*\\cs15 \\ul\\cf1 Hyperlink;}}\n"
           "\\pard Siehe {\\field{\\*\\fldinst{HYPERLINK \"https://example.org/seite\"}}"
        << c.result << "} heute.\\par\n}\n";
    convert(c.name + ".rtf", "pdf", c.name + ".pdf");
    EXPECT_THAT(sh("pdfinfo -url " + c.name + ".pdf"), HasSubstr("https://example.org/seite"));
    EXPECT_THAT(sh("pdftotext " + c.name + ".pdf -"), HasSubstr("Siehe Beispiel heute."));
  }
}

// pandoc's EPUB reader turns a book's notes into a numbered list of items ending in "↩︎" and
// drops the references. The notes stay notes in docx, ODT and Markdown, the book gets a table
// of contents there, and its links inside lead to their places.
TEST_F(DocumentContentTest, EpubNotesStayNotesWithATableOfContents) {
  REQUIRE_TOOLS("pandoc", "bsdtar", "python3");
  std::ofstream(dir_ / "notes.md")
      << "---\ntitle: Buch\nlang: de\n---\n\n# Erstes Kapitel\n\nEin Satz.[^a] Noch einer.[^b]\n\n"
         "[^a]: Erste Anmerkung mit [Link](https://example.org).\n[^b]: Zweite.\n\n    Zweiter Absatz.\n\n"
         "# Zweites Kapitel\n\nSiehe [oben](#erstes-kapitel). Dritter.[^c]\n\n[^c]: Dritte Anmerkung.\n";
  sh("pandoc -o notes.epub notes.md && bsdtar -xOf notes.epub EPUB/text/ch001.xhtml | grep -q 'footnote-back'");
  struct Case {
    std::string target, part;   // the part holding the text, for a zip
    std::string reference;      // one for each note
    std::string contents;       // the table of contents
  };
  const Case cases[] = {
      {"docx", "word/document.xml", "<w:footnoteReference ", R"(TOC \o)"},
      {"odt", "content.xml", "<text:note ", "<text:table-of-content>"},
      {"md", "", "[^", "](#erstes-kapitel)"},
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string out = "out." + c.target;
    convert("notes.epub", c.target, out);
    const std::string text = c.part.empty() ? read_file(dir_ / out) : sh("bsdtar -xOf " + out + " " + c.part);
    const std::string all = c.target == "docx" ? text + sh("bsdtar -xOf " + out + " word/footnotes.xml") : text;
    EXPECT_EQ(count(text, c.reference), c.target == "md" ? 6u : 3u) << text;
    EXPECT_THAT(text, HasSubstr(c.contents));
    EXPECT_THAT(all, HasSubstr("Erste Anmerkung mit"));
    EXPECT_THAT(all, HasSubstr("Zweiter Absatz."));
    EXPECT_THAT(all, Not(HasSubstr("↩")));
    EXPECT_THAT(all, Not(HasSubstr(".xhtml#")));
  }
  EXPECT_THAT(read_file(dir_ / "out.md"), HasSubstr("[^1]: Erste Anmerkung mit [Link](https://example.org)."));
  EXPECT_THAT(read_file(dir_ / "out.md"), HasSubstr("Siehe [oben](#erstes-kapitel)."));

  // Notes kept apart, as <aside> elements of a part of their own that link back by number.
  std::ofstream(dir_ / "apart.py") << R"(import re, zipfile
source = zipfile.ZipFile("notes.epub")
notes = ('<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">'
         '<head><title>N</title></head><body><aside epub:type="footnote" id="n1"><p><a href="ch001.xhtml#fnref1">1.</a>'
         ' Abseits eins.</p></aside><aside epub:type="footnote" id="n2"><p>Abseits zwei.</p></aside></body></html>')
with zipfile.ZipFile("apart.epub", "w") as out:
    for entry in source.infolist():
        data = source.read(entry).decode()
        if entry.filename.endswith("ch001.xhtml"):
            data = re.sub('<section class="footnotes.*?</section>', "", data, flags=re.S)
            data = data.replace('href="#fn', 'href="notes.xhtml#n')
        if entry.filename.endswith(".opf"):
            data = data.replace("</manifest>", '<item id="n" href="text/notes.xhtml" media-type="application/xhtml+xml"/></manifest>')
            data = data.replace("</spine>", '<itemref idref="n"/></spine>')
        out.writestr(entry, data)
    out.writestr("EPUB/text/notes.xhtml", notes)
)";
  sh("python3 apart.py");
  convert("apart.epub", "md", "apart.md");
  const std::string apart = read_file(dir_ / "apart.md");
  EXPECT_THAT(apart, HasSubstr("Ein Satz.[^1] Noch einer.[^2]")) << apart;
  EXPECT_THAT(apart, HasSubstr("[^1]: Abseits eins.")) << apart;
  EXPECT_THAT(apart, HasSubstr("[^2]: Abseits zwei.")) << apart;
}

// Text markup names pictures and files by paths relative to its document: written to another
// folder, each still leads to the file (written beside the document, unchanged).
TEST_F(DocumentContentTest, RelativeLinksOfTextMarkupLeadToTheirFilesFromAnotherFolder) {
  REQUIRE_TOOLS("pandoc", "ffmpeg");
  sh("mkdir -p 'book/pics' 'elsewhere/deep' && ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=40x30 "
     "-frames:v 1 'book/pics/ein bild.png' && printf 'Bericht\\n' > book/bericht.txt");
  std::ofstream(dir_ / "book" / "doc.md")
      << "# Titel\n\n![Bild](pics/ein%20bild.png)\n\n[Bericht](bericht.txt), [oben](#titel), "
         "[Netz](https://example.org/a.png)\n";
  struct Case {
    std::string out;
    std::string picture, report;  // as the output names them
  };
  const Case cases[] = {
      {"elsewhere/deep/doc.html", "../../book/pics/ein%20bild.png", "../../book/bericht.txt"},
      {"book/doc.html", "pics/ein%20bild.png", "bericht.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    convert("book/doc.md", "html", c.out);
    const std::string html = read_file(dir_ / c.out);
    EXPECT_THAT(html, HasSubstr("src=\"" + c.picture + "\""));
    EXPECT_THAT(html, HasSubstr("href=\"" + c.report + "\""));
    EXPECT_THAT(html, HasSubstr("href=\"#titel\""));
    EXPECT_THAT(html, HasSubstr("href=\"https://example.org/a.png\""));
    fs::path picture = c.picture;
    EXPECT_TRUE(fs::exists((dir_ / c.out).parent_path() / picture.replace_filename("ein bild.png")));
  }
}

// pandoc's FB2 reader keeps a book's cover as metadata that only EPUB shows: the other targets
// that hold pictures get it as the first picture, the EPUB as its cover, once.
TEST_F(DocumentContentTest, Fb2CoverReachesEveryTargetThatHoldsPictures) {
  REQUIRE_TOOLS("pandoc", "soffice", "ffmpeg", "base64", "bsdtar", "pdfimages");
  sh("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=60x80 -frames:v 1 cover.png && "
     "printf '%s' '<?xml version=\"1.0\" encoding=\"UTF-8\"?><FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\" "
     "xmlns:l=\"http://www.w3.org/1999/xlink\"><description><title-info><book-title>Märchen</book-title><coverpage>"
     "<image l:href=\"#cover.png\"/></coverpage><lang>de</lang></title-info></description><body><section><p>Es war einmal."
     "</p></section></body><binary id=\"cover.png\" content-type=\"image/png\">' > tale.fb2 && base64 -w0 cover.png >> tale.fb2 && "
     "printf '</binary></FictionBook>\\n' >> tale.fb2");
  struct Case {
    std::string target, pictures;  // a command that prints a line for each picture
  };
  const Case cases[] = {
      {"docx", "bsdtar -tf out.docx | grep '^word/media/'"},
      {"odt", "bsdtar -tf out.odt | grep '^Pictures/'"},
      {"pdf", "pdfimages -list out.pdf | tail -n +3"},
      {"md", "grep -o 'data:image/png;base64' out.md"},
      {"epub", "bsdtar -tf out.epub | grep -i 'png$'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    convert("tale.fb2", c.target, "out." + c.target);
    EXPECT_EQ(sh(c.pictures + " | wc -l"), "1");
  }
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
