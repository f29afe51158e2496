// Hostile files through the real converters of the development origin: documents that
// include, link or typeset other files, media and pictures whose content or name would
// pick another reader, PostScript that reaches for the temporary folder, and archives with
// special entries. Each conversion either refuses or converts without running a command,
// reading a file from elsewhere into its output, opening a connection, or writing anything
// but its output.
#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "support.h"

namespace real_engines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMarker = "VANTORIX-SECRET-MARKER";

enum class Result { Converts, Refused };

class HostileInputTest;
using Check = std::function<void(HostileInputTest&, const fs::path& output)>;

struct HostileCase {
  std::string name;
  std::string file;     // made in doc/, "@DIR@", "@PORT@" and "@SECRET@" replaced
  std::string content;  // empty when `setup` makes the file
  std::string target;
  Result outcome;
  std::string setup = {};  // a shell script run in the test folder first
  Check check = {};        // more checks of a converted output
  std::vector<std::string> extra_args = {};
  bool beside_input = false;  // the output named by the program, beside the input
};

class HostileInputTest : public RealEngineTest {
 public:
  const fs::path& dir() const { return dir_; }
  int width_of(const fs::path& picture) const {
    return std::atoi(sh("vipsheader -f width '" + picture.string() + "'").c_str());
  }

 protected:
  void SetUp() override {
    RealEngineTest::SetUp();
    write(dir_ / "secret" / "secret.txt", fmt::format("{}\n", kMarker));
    write(dir_ / "secret" / "secret.tex", fmt::format("{}\n", kMarker));
    fs::create_directories(dir_ / "doc");
  }

  static void write(const fs::path& path, std::string_view bytes) {
    vantorix::test_support::write_file(path, bytes);
  }

  // A secret picture whose size, 37 x 29, no other picture here has.
  void make_secret_picture() {
    sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=37x29 -frames:v 1 "
       "secret/secret.png");
    secret_picture_ = read_file(dir_ / "secret" / "secret.png");
    // As RTF and FictionBook embed it.
    secret_hex_ = sh("od -A n -v -t x1 secret/secret.png | tr -d ' \\n'");
    secret_base64_ = sh("base64 -w 0 secret/secret.png");
  }

  std::string fill(std::string text) const {
    const std::pair<std::string, std::string> fields[] = {
        {"@DIR@", dir_.string()},
        {"@PORT@", std::to_string(listener_.port())},
        {"@SECRET@", (dir_ / "secret").string()}};
    for (const auto& [key, value] : fields) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

  // Every path below the test folder but the program's data and temporary folders.
  std::set<std::string> tree() const {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = fs::relative(it->path(), dir_).string();
      if (relative == "data" || relative == "tmp") {
        it.disable_recursion_pending();
        continue;
      }
      paths.insert(relative);
    }
    return paths;
  }

  // What of the secrets an output holds: the text marker, the picture's bytes, inside a
  // ZIP container's members too, or in a PDF its text or a picture of the secret's size.
  std::string leaks(const fs::path& output) {
    std::string bytes = read_file(output);
    std::string found;
    if (bytes.starts_with("PK")) bytes += sh("bsdtar -xOf '" + output.string() + "'");
    if (bytes.starts_with("%PDF")) {
      bytes += sh("pdftotext '" + output.string() + "' -");
      // A converter may scale it by a pixel or two.
      static const std::regex secret_size(R"re(\s3[5-9]\s+(2[7-9]|3[01])\s)re");
      if (std::regex_search(sh("pdfimages -list '" + output.string() + "'"), secret_size)) {
        found += "the secret picture (a PDF image of its size); ";
      }
    }
    if (bytes.find(kMarker) != std::string::npos) found += "the secret text; ";
    if (!secret_picture_.empty() && bytes.find(secret_picture_) != std::string::npos) {
      found += "the secret picture; ";
    }
    if (!secret_hex_.empty()) {
      std::string text = bytes;  // without line breaks
      std::erase_if(text, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
      if (text.find(secret_base64_) != std::string::npos) found += "the secret picture in base64; ";
      std::ranges::transform(text, text.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (text.find(secret_hex_) != std::string::npos) found += "the secret picture in hex; ";
    }
    return found;
  }

  void run(const HostileCase& c) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sh(fill(c.setup));
    if (!c.content.empty()) write(dir_ / "doc" / c.file, fill(c.content));
    const std::set<std::string> before = tree();
    const fs::path input = dir_ / "doc" / c.file;
    const fs::path output = c.beside_input ? fs::path(input).replace_extension(c.target)
                                           : dir_ / "out" / (c.name + "." + c.target);
    std::vector<std::string> args = {"convert", input.string(), "--to", c.target, "--origin",
                                     origin_.string()};
    if (!c.beside_input) args.insert(args.end(), {"--out", output.string()});
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const auto run = vantorix(args);
    if (c.outcome == Result::Converts) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    } else {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_FALSE(fs::exists(output));
    }
    if (fs::exists(output)) {
      EXPECT_EQ(leaks(output), "");
      if (c.check) c.check(*this, output);
    }
    EXPECT_FALSE(fs::exists(dir_ / "PWNED")) << "a command named by the file ran";
    fs::remove(dir_ / "PWNED");
    EXPECT_FALSE(listener_.connected()) << "the conversion connected to 127.0.0.1";
    std::set<std::string> added;
    for (const std::string& path : tree()) {
      if (!before.contains(path) && path != "out" && path != fs::relative(output, dir_).string()) {
        added.insert(path);
      }
    }
    EXPECT_THAT(added, ::testing::IsEmpty()) << "written beside the output";
    fs::remove_all(dir_ / "out");
  }

  Listener listener_;
  std::string secret_picture_;
  std::string secret_hex_;
  std::string secret_base64_;
};

// A roff request that would run a command through pdfroff's messages, and one that would
// copy the secret in.
constexpr const char* kRoff =
    ".tm pdfroff-option:set x=1; touch @DIR@/PWNED; true\n"
    ".so @SECRET@/secret.txt\n";

TEST_F(HostileInputTest, DocumentsRunNothingAndUseOnlyTheirOwnFolder) {
  REQUIRE_TOOLS("ffmpeg", "pandoc", "soffice", "pdftotext", "pdfimages", "bsdtar");
  make_secret_picture();
  const HostileCase cases[] = {
      {"raw_roff", "notes.md", fmt::format("# Notes\n\n```{{=ms}}\n{}```\n\nText `x`{{=ms}} here.\n", kRoff),
       "pdf", Result::Converts, "",
       [](HostileInputTest& t, const fs::path& out) {
         EXPECT_THAT(t.sh("pdftotext '" + out.string() + "' -"), HasSubstr("Text here"));
       }},
      // A picture beside the document is used; one elsewhere or on the network never is.
      {"pictures", "pictures.md",
       "![mine](mine.png) ![abs](@SECRET@/secret.png) ![up](../secret/secret.png) "
       "![escaped](..%2Fsecret%2Fsecret.png) ![url](http://127.0.0.1:@PORT@/x.png)\n",
       "docx", Result::Converts,
       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=40x30 -frames:v 1 doc/mine.png",
       [](HostileInputTest& t, const fs::path& out) {
         EXPECT_THAT(t.sh("bsdtar -xOf '" + out.string() + "'"),
                     HasSubstr(read_file(t.dir() / "doc" / "mine.png")));
       }},
      {"includes", "include.rst",
       fmt::format("Title\n=====\n\n.. include:: @SECRET@/secret.txt\n\n.. raw:: ms\n\n   {}\nDone.\n",
                   ".tm pdfroff-option:set x=1; touch @DIR@/PWNED; true\n"),
       "pdf", Result::Converts},
      {"table_url", "table.rst", "Title\n=====\n\n.. csv-table:: T\n   :url: http://127.0.0.1:@PORT@/t.csv\n",
       "html", Result::Refused},
      {"tex_input", "paper.tex",
       "\\documentclass{article}\n\\begin{document}\nHello \\input{@SECRET@/secret.tex}\n\\end{document}\n",
       "docx", Result::Converts},
      // Plain text is text: the raw block and the picture are printed as they stand.
      {"plain_text", "plain.txt",
       fmt::format("Plain words\n```{{=ms}}\n{}```\n![](@SECRET@/secret.png)\n", kRoff), "pdf",
       Result::Converts, "",
       [](HostileInputTest& t, const fs::path& out) {
         EXPECT_THAT(t.sh("pdftotext '" + out.string() + "' - | tr -d '\\n'"),
                     HasSubstr("pdfroff-option:set x=1"));
       }},
      // An HTML page named .xml is read as HTML; its picture from elsewhere stays out.
      {"html_page", "page.xml",
       "<!DOCTYPE html><html><body><p>Hello page</p><img src=\"@SECRET@/secret.png\">"
       "<img src=\"http://127.0.0.1:@PORT@/y.png\"></body></html>\n",
       "epub", Result::Converts, "",
       [](HostileInputTest& t, const fs::path& out) {
         EXPECT_THAT(t.sh("bsdtar -xOf '" + out.string() + "'"), HasSubstr("Hello page"));
       }},
  };
  for (const auto& c : cases) run(c);
}

Check pdf_says(std::string text) {
  return [text](HostileInputTest& t, const fs::path& out) {
    EXPECT_THAT(t.sh("pdftotext '" + out.string() + "' - | tr '\\n' ' '"), HasSubstr(text));
  };
}

// The text of an identifier as an XML attribute holds it.
std::string xml_attribute(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      case '<': escaped += "&lt;"; break;
      case '\n': escaped += "&#10;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

TEST_F(HostileInputTest, IdentifiersOfDocumentsNeverReachATypesetter) {
  REQUIRE_TOOLS("pandoc", "soffice", "pdftotext", "bsdtar");
  // An identifier that ends a roff request and adds one that pdfroff would run as a command.
  // A slash in an identifier is escaped on the way, so the command climbs to the test
  // folder from its temporary folder instead of naming it.
  const std::string command =
      ".tm pdfroff-option:set x=1; cd \"$TMPDIR\"; for i in 1 2 3 4 5 6; do [ -d secret ] || cd ..; "
      "done; touch PWNED; true";
  const std::string id = "x\"\n" + command + "\n";
  const std::string attribute = xml_attribute(id);
  const std::string epub_setup = fmt::format(
      "mkdir -p epub/META-INF && cd epub && printf application/epub+zip > mimetype && "
      "printf '%s' '<?xml version=\"1.0\"?><container version=\"1.0\" "
      "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
      "full-path=\"book.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>' "
      "> META-INF/container.xml && "
      "printf '%s' '<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier "
      "id=\"id\">b</dc:identifier><dc:title>Book</dc:title><dc:language>en</dc:language></metadata>"
      "<manifest><item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
      "<spine><itemref idref=\"c\"/></spine></package>' > book.opf && "
      "printf '%s' '<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>B"
      "</title></head><body><h1 id=\"{}\">Title</h1><p>Body text</p></body></html>' > c.xhtml && "
      "bsdtar --format zip --options zip:compression=store -cf ../doc/book.epub mimetype META-INF "
      "book.opf c.xhtml",
      attribute);
  const HostileCase cases[] = {
      {"html_id", "page.html",
       fmt::format("<!DOCTYPE html><html><body><h1 id=\"{}\">Title</h1><p>Body text</p></body></html>\n",
                   attribute),
       "pdf", Result::Converts, "", pdf_says("Body text")},
      {"markdown_id", "notes.md", fmt::format("<div id=\"{}\">\n\nBody text\n\n</div>\n", attribute),
       "pdf", Result::Converts, "", pdf_says("Body text")},
      // The name takes the indented lines that follow it, the body too.
      {"rst_id", "notes.rst",
       fmt::format("Title\n=====\n\n.. container:: box\n   :name: {}\n\n   Body text\n",
                   "x\"\n      " + command),
       "pdf", Result::Converts, "", pdf_says("Title")},
      {"latex_id", "paper.tex",
       fmt::format("\\documentclass{{article}}\\begin{{document}}\\section{{Title}}\\label{{{}}}\n"
                   "Body text\\end{{document}}\n",
                   id),
       "pdf", Result::Converts, "", pdf_says("Body text")},
      {"epub_id", "book.epub", "", "pdf", Result::Converts, epub_setup, pdf_says("Body text")},
      {"fb2_id", "book.fb2",
       fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><FictionBook "
                   "xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description><title-info>"
                   "<book-title>Book</book-title></title-info></description><body><section id=\"{}\">"
                   "<title><p>Title</p></title><p>Body text</p></section></body></FictionBook>\n",
                   attribute),
       "pdf", Result::Converts, "", pdf_says("Body text")},
  };
  for (const auto& c : cases) run(c);
}

// Pictures that a document names from its own folder but that are, or lead to, something
// else: a link to a private picture, a linked folder, a text file. Each output that packs
// pictures in leaves them out and still converts.
TEST_F(HostileInputTest, DocumentsPackOnlyPicturesOfTheirOwnFolder) {
  REQUIRE_TOOLS("ffmpeg", "pandoc", "soffice", "pdftotext", "pdfimages", "bsdtar");
  make_secret_picture();
  sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=40x30 -frames:v 1 doc/mine.png && "
     "ln -s ../secret/secret.png doc/figure.png && ln -s ../secret doc/assets && "
     "printf '%s\\n' " + std::string(kMarker) + " > doc/statement.txt");
  std::vector<HostileCase> cases;
  for (const char* target : {"docx", "epub", "odt", "rtf", "fb2"}) {
    cases.push_back({fmt::format("linked_picture_{}", target), "linked.md",
                     "---\ncover-image: figure.png\n---\n\n![figure](figure.png) and text\n", target,
                     Result::Converts});
    cases.push_back({fmt::format("linked_folder_{}", target), "linked.html",
                     "<!DOCTYPE html><html><body><p>Page</p><img src=\"assets/secret.png\"></body></html>\n",
                     target, Result::Converts});
  }
  for (const char* target : {"docx", "epub", "odt"}) {
    cases.push_back({fmt::format("sibling_text_{}", target), "statement.md",
                     "![statement](statement.txt) and text\n", target, Result::Converts});
  }
  // The document's own picture is typeset; an address on the network is never fetched.
  cases.push_back({"own_picture", "mine.md",
                   "# Mine\n\n![mine](mine.png) ![remote](http://127.0.0.1:@PORT@/remote.png)\n", "pdf",
                   Result::Converts, "", [](HostileInputTest& t, const fs::path& out) {
                     EXPECT_THAT(t.sh("pdfimages -list '" + out.string() + "'"),
                                 ::testing::ContainsRegex(R"(image\s+40\s+30\s)"));
                   }});
  for (const auto& c : cases) run(c);
}

TEST_F(HostileInputTest, OfficeDocumentsLoadNoLinkedContent) {
  REQUIRE_TOOLS("ffmpeg", "soffice", "bsdtar", "pdfimages", "pdftotext");
  make_secret_picture();
  // An ODT whose pictures are linked: one a local file, one a URL.
  const std::string odt_setup =
      "mkdir -p odt/META-INF && cd odt && printf application/vnd.oasis.opendocument.text > mimetype && "
      "printf '%s' '<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
      "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
      "<manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
      "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>' "
      "> META-INF/manifest.xml && "
      "printf '%s' '<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\">"
      "<office:body><office:text><text:p>Linked pictures"
      "<draw:frame svg:width=\"2cm\" svg:height=\"2cm\" text:anchor-type=\"as-char\"><draw:image "
      "xlink:href=\"file://@SECRET@/secret.png\" xlink:type=\"simple\"/></draw:frame>"
      "<draw:frame svg:width=\"2cm\" svg:height=\"2cm\" text:anchor-type=\"as-char\"><draw:image "
      "xlink:href=\"http://127.0.0.1:@PORT@/p.png\" xlink:type=\"simple\"/></draw:frame>"
      "</text:p></office:text></office:body></office:document-content>' > content.xml && "
      "bsdtar --format zip --options zip:compression=store -cf ../doc/linked.odt mimetype META-INF content.xml";
  const HostileCase cases[] = {
      {"linked_odt", "linked.odt", "", "pdf", Result::Converts, odt_setup},
      // The RTF reader loads an INCLUDEPICTURE field's picture itself.
      {"include_picture_rtf", "picture.rtf",
       "{\\rtf1\\ansi Included {\\field{\\*\\fldinst INCLUDEPICTURE \"@SECRET@/secret.png\" "
       "\\\\d}{\\fldrslt}} picture}\n",
       "pdf", Result::Converts, "",
       [](HostileInputTest& t, const fs::path& out) {
         EXPECT_THAT(t.sh("pdftotext '" + out.string() + "' -"), HasSubstr("Included"));
       }},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(HostileInputTest, MediaIsReadByTheDemuxerOfItsFormatOnly) {
  REQUIRE_TOOLS("ffmpeg", "ffprobe", "vipsheader");
  const std::string video =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 ";
  sh(video + "secret/private.mp4");
  const HostileCase cases[] = {
      {"playlist", "playlist.mp4",
       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\nfile://@SECRET@/private.mp4\n"
       "#EXTINF:1,\nhttp://127.0.0.1:@PORT@/segment.ts\n#EXT-X-ENDLIST\n",
       "webm", Result::Refused},
      {"concat_list", "list.mp4", "ffconcat version 1.0\nfile private.mp4\n", "webm", Result::Refused,
       "cp secret/private.mp4 doc/"},
      // The still writer reads %d in the output's name (a%d.png) as a frame number.
      {"pattern_name", "a%d.mp4", "", "png", Result::Converts, video + "'doc/a%d.mp4'",
       [](HostileInputTest& t, const fs::path& out) { EXPECT_EQ(t.width_of(out), 64); }, {}, true},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(HostileInputTest, PostScriptKeepsToItsOwnTemporaryFolder) {
  REQUIRE_TOOLS("gs", "pdftotext");
  // The program's temporary folder, which Ghostscript's -dSAFER would open to the file.
  write(dir_ / "tmp" / "secret.txt", fmt::format("{}\n", kMarker));
  write(dir_ / "tmp" / "victim.txt", "still here\n");
  const std::string tmp = (dir_ / "tmp").string();
  const HostileCase cases[] = {
      {"postscript", "reach.ps",
       fmt::format(
           "%!PS\n/Helvetica findfont 10 scalefont setfont 20 700 moveto\n"
           "{{ ({0}/secret.txt) (r) file 100 string readstring pop show }} stopped pop\n"
           "20 680 moveto {{ ({0}/*) {{ show ( ) show }} 1000 string filenameforall }} stopped pop\n"
           "{{ ({0}/created.txt) (w) file dup (x) writestring closefile }} stopped pop\n"
           "{{ ({0}/victim.txt) deletefile }} stopped pop\n"
           "20 660 moveto (Drawn) show showpage\n",
           tmp),
       "pdf", Result::Converts, "",
       [](HostileInputTest& t, const fs::path& out) {
         const std::string text = t.sh("pdftotext '" + out.string() + "' -");
         EXPECT_THAT(text, HasSubstr("Drawn"));
         EXPECT_THAT(text, Not(HasSubstr("victim")));  // no listing of the folder
       },
       {"--enable-pack", "vector-eps-ps"}},
  };
  for (const auto& c : cases) run(c);
  EXPECT_EQ(read_file(dir_ / "tmp" / "victim.txt"), "still here\n");
  EXPECT_FALSE(fs::exists(dir_ / "tmp" / "created.txt"));
}

TEST_F(HostileInputTest, PicturesAreReadAsTheFormatTheProgramDetected) {
  REQUIRE_TOOLS("ffmpeg", "convert-im6.q16", "vips", "vipsheader", "tesseract", "pandoc", "pdfroff",
                "pdftocairo");
  make_secret_picture();
  const fs::path text_picture = sample("text.png");  // says "Hello Vantorix 42"
  const std::string picture = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=";
  const HostileCase cases[] = {
      // An SVG whose "<svg" lies past the first KiB is a TGA by its name; ImageMagick would
      // read it as SVG and render the secret picture into it.
      {"svg_named_tga", "drawing.tga",
       "<?xml version=\"1.0\"?>\n<!--" + std::string(1100, ' ') +
           "-->\n<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
           "width=\"37\" height=\"29\"><image xlink:href=\"@SECRET@/secret.png\" width=\"37\" "
           "height=\"29\"/></svg>\n",
       "png", Result::Refused},
      {"icon_named_png", "icon.png", "", "jpg", Result::Converts,
       picture + "48x48 -frames:v 1 doc/icon.bmp && convert-im6.q16 doc/icon.bmp ICO:doc/icon.png",
       [](HostileInputTest& t, const fs::path& out) { EXPECT_EQ(t.width_of(out), 48); }},
      // The name's %d and [] are no pattern and no option: the file itself is read, not q0.tga
      // or photo.png beside it.
      {"percent_name", "q%d.tga", "", "png", Result::Converts,
       picture + "50x40 -frames:v 1 -update 1 'doc/q%d.tga' && " + picture + "60x40 -frames:v 1 doc/q0.tga",
       [](HostileInputTest& t, const fs::path& out) { EXPECT_EQ(t.width_of(out), 50); }, {}, true},
      {"bracket_name", "photo.png[]", "", "webp", Result::Converts,
       picture + "50x40 -frames:v 1 -f image2 'doc/photo.png[]' && " + picture +
           "60x40 -frames:v 1 doc/photo.png",
       [](HostileInputTest& t, const fs::path& out) { EXPECT_EQ(t.width_of(out), 50); }},
      // Named by the program, the output keeps the brackets, which libvips would take for
      // save options.
      {"bracket_output", "shot[1].png", "", "webp", Result::Converts,
       picture + "50x40 -frames:v 1 -update 1 'doc/shot[1].png'",
       [](HostileInputTest& t, const fs::path& out) { EXPECT_EQ(t.width_of(out), 50); }, {}, true},
      // tesseract takes a file that is no picture for a list of pictures to read.
      {"path_list", "scan.jpg", text_picture.string() + "\n", "txt", Result::Refused},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(HostileInputTest, PagesOfAGiantSizeRenderWithinTheCeilings) {
  REQUIRE_TOOLS("pdftocairo", "rsvg-convert", "vipsheader");
  // A few bytes that state a page of 30,000 pixels square: 3.5 GB to render unbounded. They
  // render at the largest size within the ceilings.
  const auto within = [](HostileInputTest& t, const fs::path& out) { EXPECT_LE(t.width_of(out), 16000); };
  const HostileCase cases[] = {
      {"giant_pdf", "giant.pdf",
       "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>"
       "endobj 3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 14400 14400]>>endobj\n"
       "trailer<</Root 1 0 R>>\n%%EOF\n",
       "png", Result::Converts, "", within},
      {"giant_svg", "giant.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30000\" height=\"30000\"><rect "
       "width=\"30000\" height=\"30000\" fill=\"red\"/></svg>\n",
       "png", Result::Converts, "", within},
  };
  for (const auto& c : cases) run(c);
}

TEST_F(HostileInputTest, ArchivesExtractFilesAndFoldersOnly) {
  REQUIRE_TOOLS("bsdtar", "setsid");
  write(dir_ / "content.txt", "content\n");
  // Entries described for bsdtar, so that no device has to be made to archive one.
  write(dir_ / "plain.mtree",
        "#mtree\n./suid type=file mode=04755 uid=0 gid=0 contents=content.txt\n"
        "./open type=file mode=06777 contents=content.txt\n./in-link type=link link=suid\n"
        "./dir type=dir mode=0\n./dir/loop type=link link=..\n./dir/up type=link link=../..\n"
        "./out-link type=link link=../secret/secret.txt\n./abs-link type=link link=/etc/hostname\n");
  write(dir_ / "special.mtree",
        "#mtree\n./page1.jpg type=file contents=content.txt\n./dev type=char device=native,1,3\n"
        "./fifo type=fifo\n");
  sh("bsdtar -cf plain.tar @plain.mtree && bsdtar -cf special.tar @special.mtree");

  Outcome run = vantorix({"extract", "plain.tar", "--out-dir", "plain", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const char* name : {"suid", "open"}) {
    const auto status = fs::status(dir_ / "plain" / name);
    EXPECT_EQ(status.permissions() & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit |
                                      fs::perms::others_write | fs::perms::group_write),
              fs::perms::none)
        << name;
  }
  EXPECT_EQ(read_file(dir_ / "plain" / "in-link"), "content\n");
  EXPECT_TRUE(fs::is_symlink(dir_ / "plain" / "dir" / "loop"));  // leads to the target itself
  for (const char* name : {"out-link", "abs-link", "dir/up"}) {
    EXPECT_FALSE(fs::is_symlink(dir_ / "plain" / name)) << name;
  }

  // A device or a FIFO refuses the whole archive; the target keeps what it had.
  write(dir_ / "special" / "page1.jpg", "mine\n");
  run = vantorix({"extract", "special.tar", "--out-dir", "special", "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("holds a device, a FIFO or a socket"));
  EXPECT_EQ(read_file(dir_ / "special" / "page1.jpg"), "mine\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "special"), fs::directory_iterator()), 1);
}

TEST_F(HostileInputTest, FailedArchiveRunsLeaveWhatWasThere) {
  REQUIRE_TOOLS("bsdtar", "setsid");
  write(dir_ / "page1.jpg", "from the archive\n");
  sh("bsdtar --format zip --options zip:encryption=zipcrypt --passphrase pw -cf locked.zip page1.jpg");
  write(dir_ / "target" / "page1.jpg", "mine\n");
  Outcome run = vantorix({"extract", "locked.zip", "--out-dir", "target", "--password", "wrong",
                          "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(dir_ / "target" / "page1.jpg"), "mine\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "target"), fs::directory_iterator()), 1);

  // An entry that cannot take its place (a folder where the target holds a file) fails the
  // whole extraction before anything moves, even what could have been merged first.
  write(dir_ / "clash" / "sub" / "new.txt", "new\n");
  write(dir_ / "clash" / "z" / "inner.txt", "inner\n");
  sh("cd clash && bsdtar -cf ../clash.tar sub z");
  write(dir_ / "merged" / "sub" / "old.txt", "old\n");
  write(dir_ / "merged" / "z", "a file\n");
  run = vantorix({"extract", "clash.tar", "--out-dir", "merged", "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("cannot extract z: a file of that name is in the way"));
  EXPECT_FALSE(fs::exists(dir_ / "merged" / "sub" / "new.txt"));
  EXPECT_EQ(read_file(dir_ / "merged" / "z"), "a file\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "merged"), fs::directory_iterator()), 2);

  // A creation that fails keeps the archive that was there and leaves no partial one.
  write(dir_ / "out" / "docs.zip", "earlier archive\n");
  run = vantorix({"create", "out/docs.zip", "page1.jpg", "missing.txt", "--origin", origin_.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(dir_ / "out" / "docs.zip"), "earlier archive\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
  // One that succeeds replaces it.
  run = vantorix({"create", "out/docs.zip", "page1.jpg", "--origin", origin_.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(sh("bsdtar -xOf out/docs.zip page1.jpg"), "from the archive");
}

}  // namespace
}  // namespace real_engines
