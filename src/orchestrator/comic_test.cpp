/*
 * Checks the comic flow's outward behaviour without running any wrapper program: which format
 * pairs it serves, the exact "comic.md" text built from a file name, ComicInfo.xml fields and page
 * paths, and how `convert_comic` fails before any work starts. The text tests compare whole
 * strings, so every quoting, escaping and fallback rule shows up literally. The dispatch tests use
 * a fresh temporary folder per test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orchestrator/comic_flow.h"

namespace vantorix::orchestrator {
namespace {

namespace fs = std::filesystem;

// Besides the six served pairs, the cases cover near misses: the same format on both sides, a
// reversed pair, upper-case ids, and an empty target.
TEST(ComicRoute, ServesExactlyTheSixPairs) {
  struct Case {
    const char* source;
    const char* target;
    bool served;
  };
  const Case cases[] = {
      {"cbz", "pdf", true},   {"cbr", "pdf", true},  {"cbz", "epub", true},
      {"cbr", "epub", true},  {"cbr", "cbz", true},  {"pdf", "cbz", true},
      {"cbz", "cbr", false},  {"cbz", "cbz", false}, {"pdf", "epub", false},
      {"CBZ", "pdf", false},  {"cbr", "PDF", false}, {"epub", "cbz", false},
      {"cbz", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_comic_route(c.source, c.target), c.served) << c.source << " -> " << c.target;
  }
}

// Pages under `scratch` are written relative to it. A name with a space is wrapped in angle
// brackets, and a path outside `scratch` stays absolute. Only the last extension is dropped from
// the title, so "My Comic.v2.cbz" gives "My Comic.v2".
TEST(ComicPageList, FrontMatterThenOneImageLinePerPage) {
  const fs::path scratch = "/tmp/mc-comic-1-0";
  const std::vector<fs::path> pages = {scratch / "in" / "1.jpg", scratch / "in" / "ch 1" / "2.png",
                                       "/elsewhere/3.png"};
  EXPECT_EQ(comic_page_list("/books/My Comic.v2.cbz", pages, scratch),
            "---\n"
            "title: \"My Comic.v2\"\n"
            "---\n"
            "\n"
            "![](in/1.jpg)\n"
            "\n"
            "![](<in/ch 1/2.png>)\n"
            "\n"
            "![](/elsewhere/3.png)\n"
            "\n");
}

// Double quotes in a name become single quotes. A leading-dot name is kept whole. A name that is
// not UTF-8, or is empty, falls back to "Comic".
TEST(ComicPageList, Titles) {
  struct Case {
    std::string input;
    std::string title_line;
  };
  const Case cases[] = {
      {"say \"hi\".cbz", "title: \"say 'hi'\""},
      {"/x/.hidden", "title: \".hidden\""},
      {std::string("bad\xff.cbz"), "title: \"Comic\""},
      {"/x/", "title: \"Comic\""},
      // A POSIX name may hold what would break the YAML string.
      {"AC\\DC.cbz", "title: \"AC\\\\DC\""},
      {"two\nlines.cbz", "title: \"two\\x0Alines\""},
  };
  for (const Case& c : cases) {
    // With no pages, the expected text is only the front matter and a blank line.
    const std::string text = comic_page_list(c.input, {}, "/s");
    EXPECT_EQ(text, "---\n" + c.title_line + "\n---\n\n") << c.input;
  }
}

// A comic's own title, writer and summary reach the front matter, as one YAML string each
// whatever the XML holds.
TEST(ComicPageList, ComicInfoFields) {
  // This shows entities being decoded and surrounding whitespace trimmed. Series is read but not
  // written. Writer becomes "author" and Summary becomes "description", each escaped like the
  // title.
  const ComicInfo info = comic_info_from_xml(
      "<?xml version=\"1.0\"?>\n<ComicInfo>\n  <Title>\n    Tom &amp; \"Jerry\"\n  </Title>\n"
      "  <Series>S</Series><Writer>Ann\\Bo</Writer><Summary>Line one\nline two</Summary>\n</ComicInfo>\n");
  EXPECT_EQ(comic_page_list("b.cbz", {}, "/s", info),
            "---\ntitle: \"Tom & 'Jerry'\"\nauthor: \"Ann\\\\Bo\"\n"
            "description: \"Line one\\x0Aline two\"\n---\n\n");
  struct Case {
    std::string xml, title;
  };
  // Every case but the last yields an empty title, so the page list falls back to the input's
  // name, as the check after the loop shows.
  const Case cases[] = {
      {"<ComicInfo/>", ""},                                  // none: the file's name is the title
      {"<Title><b>x</b></Title>", ""},                       // not plain text
      {"<Title>open", ""},                                   // never closed
      {"<Title>   </Title>", ""},                            // blank
      {std::string("<Title>bad\xff</Title>"), ""},          // not UTF-8
      {"<Title>&lt;3 &gt; &apos;a&apos;</Title>", "<3 > 'a'"},
  };
  for (const Case& c : cases) EXPECT_EQ(comic_info_from_xml(c.xml).title, c.title) << c.xml;
  EXPECT_EQ(comic_page_list("b.cbz", {}, "/s", comic_info_from_xml("<ComicInfo/>")), "---\ntitle: \"b\"\n---\n\n");
}

// Page names come from the archive: none may end the link, add a line or reference another
// file.
TEST(ComicPageList, HostilePageNamesStayOneReference) {
  const fs::path scratch = "/s";
  struct Case {
    std::string name;
    std::string line;
  };
  // Brackets and line breaks force the angle-bracket form. Inside it, '<', '>' and backslash get a
  // backslash, and CR, LF and U+2028 are percent-encoded bytes. Names of plain characters stay
  // bare.
  const Case cases[] = {
      {"a)b.png", "![](<in/a)b.png>)"},
      {"x.png)\n\n![](/etc/passwd", "![](<in/x.png)%0A%0A![](/etc/passwd>)"},
      {"a<b>.png", "![](<in/a\\<b\\>.png>)"},
      {"back\\slash.png", "![](<in/back\\\\slash.png>)"},
      {"cr\r.png", "![](<in/cr%0D.png>)"},
      {"sep\u2028.png", "![](<in/sep%E2%80%A8.png>)"},
      {"ok_[1]-(2).png", "![](<in/ok_[1]-(2).png>)"},
      {"Plain-01_x.png", "![](in/Plain-01_x.png)"},
  };
  for (const Case& c : cases) {
    const std::string text = comic_page_list("b.cbz", {scratch / "in" / c.name}, scratch);
    EXPECT_EQ(text, "---\ntitle: \"b\"\n---\n\n" + c.line + "\n\n") << c.name;
  }
}

class ComicDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. Removing the folder first clears what
    // an interrupted run left behind.
    root_ = fs::temp_directory_path() /
            ("vantorix-comic-dispatch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The input `root_/book.cbz` is never created, and every sink event is only counted.
  ConvertOutcome convert(std::string_view source, std::string_view target,
                         const fs::path& output) {
    const common::ConvertOptions options;
    const auto cancel = scheduler::new_cancel_flag();
    // The origin is never reached: these calls fail before any pack is needed.
    return convert_comic(source, target, root_ / "book.cbz", output,
                         common::CollisionPolicy::Suffix, options, root_ / "no-origin", cancel,
                         [this](ArchiveEvent) { ++events_; });
  }

  fs::path root_;
  // Both dispatch tests expect zero here, meaning they fail before reporting any progress.
  int events_ = 0;
};

TEST_F(ComicDispatch, UnservedPairCreatesNothing) {
  auto outcome = convert("cbz", "cbr", root_ / "out" / "book.cbr");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "no comic route for cbz \u2192 cbr");
  // An unserved pair is refused before the output's folder is made.
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_EQ(events_, 0);
}

TEST_F(ComicDispatch, OutputFolderThatCannotBeMadeFailsStaging) {
  // A regular file stands where the output's parent folder must be created, so staging fails with
  // an error that starts "staging <output>: ".
  std::ofstream(root_ / "file") << "x";
  const fs::path output = root_ / "file" / "book.pdf";
  auto outcome = convert("cbz", "pdf", output);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("staging " + output.string() + ": ")) << outcome.error();
  EXPECT_EQ(events_, 0);
}

}  // namespace
}  // namespace vantorix::orchestrator
