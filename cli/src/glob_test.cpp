/*
 * Checks syntax errors with their positions, matching against single names, and whole searches
 * over a temporary tree. The fixture makes that tree the current folder, so results come back as
 * relative paths. The searches pin the order: byte order within a folder, depth first, dot entries
 * only for patterns that begin with a dot, and link loops walked once.
 */
#include "glob.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace vantorix::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Repeated here so that a change of wording in the messages fails these tests.
constexpr std::string_view kRange = "invalid range pattern";
constexpr std::string_view kStars = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";

TEST(GlobSyntax, RejectedPatternsNameTheFaultAndItsPosition) {
  struct Case {
    std::string pattern;
    std::size_t position;
    std::string_view message;
  };
  // Positions count characters from the start of the whole pattern. The exception is the last
  // case: the whole text compiles, so its component "[a" fails at 0.
  const Case cases[] = {
      {"a***", 3, kStars},
      {"****", 2, kStars},
      {"[abc", 0, kRange},
      {"ab[", 2, kRange},
      {"[!", 0, kRange},
      {"[]", 0, kRange},
      {"[!]", 0, kRange},
      {"x[!a", 1, kRange},
      {"a**/b", 0, kRecursive},
      {"x/**b", 4, kRecursive},
      {"**b", 2, kRecursive},
      {"é[", 1, kRange},  // positions count characters, not bytes
      // Valid as a whole, but the class holds a separator: its component "[a" is at fault.
      {"x/[a/b]", 0, kRange},
  };
  for (const auto& c : cases) {
    auto result = glob_paths(c.pattern);
    ASSERT_FALSE(result.has_value()) << c.pattern;
    EXPECT_EQ(result.error().position, c.position) << c.pattern;
    EXPECT_EQ(result.error().message, c.message) << c.pattern;
  }
  // text() joins the position and the message into one sentence.
  EXPECT_EQ((PatternError{3, std::string(kStars)}.text()),
            "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`");
}

TEST(GlobSyntax, OnlyStarQuestionMarkAndBracketMakeAPattern) {
  EXPECT_TRUE(is_glob_pattern("*.png"));
  EXPECT_TRUE(is_glob_pattern("a?.png"));
  EXPECT_TRUE(is_glob_pattern("photo[1].jpg"));
  // Only '*', '?' and '[' count; a lone ']', braces or a separator do not make a pattern.
  EXPECT_FALSE(is_glob_pattern("photo]1.jpg"));
  EXPECT_FALSE(is_glob_pattern("{a,b}.png"));
  EXPECT_FALSE(is_glob_pattern("dir/a.png"));
}

TEST(GlobNames, MatchCharacterByCharacter) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  // "[1]" is a class, so a literal bracket needs "[[]". Ranges follow code order, so "[Z-a]" takes
  // the '_' between them. A '-' at either end of a class is a member.
  const Case cases[] = {
      {"photo[1].jpg", "photo1.jpg", true},
      {"photo[1].jpg", "photo[1].jpg", false},
      {"photo[[]1].jpg", "photo[1].jpg", true},
      {"*.HEIC", "a.heic", false},
      {"*.heic", "a.heic", true},
      {"*", ".hidden", true},
      {"*", "", true},
      {"?", "é", true},  // one character, two bytes
      {"?", "", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*.tar.gz", "x.tar.gz.tar.gz", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[Z-a]", "_", true},
  };
  for (const auto& c : cases) {
    auto pattern = NamePattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.name), c.matches) << c.pattern << " vs " << c.name;
  }
}

class GlobSearch : public ::testing::Test {
 protected:
  // Each test gets its own folder, named after the process and the test, made canonical so that
  // absolute results compare exactly. It is the current folder while the test runs.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("glob-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  // The previous folder is restored first, so the tree is not the current folder when it is
  // removed.
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  void touch(const fs::path& name) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << "x";
  }
  // Files at three depths, a hidden file, a name with brackets and an empty folder z.
  void tree() {
    for (auto name : {"a.png", "b.jpg", ".hidden.png", "y.png", "photo1.jpg", "photo[1].jpg",
                      "sub/c.png", "sub/deep/d.png", "sub/deep/e.txt"}) {
      touch(name);
    }
    fs::create_directories(root_ / "z");
    touch("\xff.png");  // not UTF-8: passed over by every wildcard
  }
  // Returns the paths as text; a pattern error fails the test and yields an empty list.
  std::vector<std::string> glob(const std::string& pattern) {
    auto found = glob_paths(pattern);
    EXPECT_TRUE(found.has_value()) << pattern;
    std::vector<std::string> texts;
    if (found) {
      for (const auto& path : *found) texts.push_back(path.string());
    }
    return texts;
  }

  fs::path root_;
  fs::path previous_;
};

TEST_F(GlobSearch, NamesComeInByteOrderDepthFirst) {
  tree();
  EXPECT_THAT(glob("*.png"), ElementsAre(".hidden.png", "a.png", "y.png"));
  // "*" lists folders too, and the file whose name is not UTF-8 never appears.
  EXPECT_THAT(glob("*"), ElementsAre(".hidden.png", "a.png", "b.jpg", "photo1.jpg",
                                     "photo[1].jpg", "sub", "y.png", "z"));
  // sub/deep/d.png is not reached, because each '*' spans one component.
  EXPECT_THAT(glob("*/*"), ElementsAre("sub/c.png", "sub/deep"));
  EXPECT_THAT(glob("photo[1].jpg"), ElementsAre("photo1.jpg"));
  EXPECT_THAT(glob("photo[[]1].jpg"), ElementsAre("photo[1].jpg"));
  EXPECT_THAT(glob("*.HEIC"), IsEmpty());
  // A missing first folder gives no match rather than an error.
  EXPECT_THAT(glob("nothing/*.png"), IsEmpty());
}

TEST_F(GlobSearch, RecursiveComponentSpansAnyNumberOfFolders) {
  tree();
  // Every match below "sub" comes before the next name of the top folder.
  EXPECT_THAT(glob("**/*.png"),
              ElementsAre(".hidden.png", "a.png", "sub/c.png", "sub/deep/d.png", "y.png"));
  // A leading literal folder narrows the recursive search to what lies below it.
  EXPECT_THAT(glob("sub/**/*.png"), ElementsAre("sub/c.png", "sub/deep/d.png"));
  EXPECT_THAT(glob("**/deep/*.txt"), ElementsAre("sub/deep/e.txt"));
  // Last: every folder below, not the folder itself and no file.
  EXPECT_THAT(glob("**"), ElementsAre("sub", "sub/deep", "z"));
  EXPECT_THAT(glob("sub/**"), ElementsAre("sub/deep"));
  // Two recursive components in a row act as one.
  EXPECT_THAT(glob("**/**/d.png"), ElementsAre("sub/deep/d.png"));
}

TEST_F(GlobSearch, SeparatorsRootsAndDotEntries) {
  tree();
  EXPECT_THAT(glob("*/"), ElementsAre("sub", "z"));  // a final separator keeps folders only
  // A backslash separates like '/', and the results use '/'.
  EXPECT_THAT(glob("sub\\*.png"), ElementsAre("sub/c.png"));
  // An absolute pattern yields absolute paths, searched from the root.
  EXPECT_THAT(glob((root_ / "sub" / "deep" / "*.png").string()),
              ElementsAre((root_ / "sub" / "deep" / "d.png").string()));
  // A leading "." component leaves no trace in the results.
  EXPECT_THAT(glob("./*.jpg"), ElementsAre("b.jpg", "photo1.jpg", "photo[1].jpg"));
  // "." and ".." answer only a component that begins with a dot; they take their place in
  // the byte order (".-x" sorts between them) and come without a leading "./".
  touch(".-x");
  EXPECT_THAT(glob(".*"), ElementsAre(".", ".-x", "..", ".hidden.png"));
  EXPECT_THAT(glob("sub/.*"), ElementsAre("sub/.", "sub/.."));
  EXPECT_THAT(glob(".?"), ElementsAre(".."));
  // A final separator still keeps the dot entries, because "." and ".." are folders.
  EXPECT_THAT(glob("*/.*/"), ElementsAre("sub/.", "sub/..", "z/.", "z/.."));
  // Relative patterns never yield absolute paths.
  for (const auto& name : glob("*")) EXPECT_NE(name.front(), '/');
  // "?" never reaches the dot entries, because it does not begin with a literal dot.
  for (const auto& name : glob("?")) EXPECT_TRUE(name != "." && name != "..") << name;
}

TEST_F(GlobSearch, FolderLinksThatLoopAreWalkedOnce) {
  touch("sub/deep/d.png");
  // up leads back to the top and self to its own folder, so both are on the ancestor stack when
  // reached. alias leads to a sibling and is walked, which finds d.png twice, by two paths.
  fs::create_directory_symlink("..", root_ / "sub" / "up");      // back to the top
  fs::create_directory_symlink(".", root_ / "sub" / "deep" / "self");
  fs::create_directory_symlink("deep", root_ / "sub" / "alias");  // no loop: searched too
  EXPECT_THAT(glob("**/d.png"), ElementsAre("sub/alias/d.png", "sub/deep/d.png"));
}

}  // namespace
}  // namespace vantorix::cli
