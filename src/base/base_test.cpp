#include <gtest/gtest.h>

#include <cerrno>

#include "base/base.h"

using namespace std::chrono_literals;
using namespace vantorix::base;

TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"a\xffz", false, "a\xef\xbf\xbdz"},
      // An overlong form and an encoded surrogate are each refused byte by byte.
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // A truncated sequence is one maximal ill-formed part: one replacement.
      {"x\xe2\x82", false, "x\xef\xbf\xbd"},
      {"\xe2\x82x", false, "\xef\xbf\xbdx"},
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(utf8_lossy(c.input), c.lossy) << c.input;
  }
}

// Texts from outside (file names, a program's error output) can neither add a line nor
// drive the terminal; ordinary text is left alone.
TEST(EscapeControls, ShowsEveryControlCharacterEscaped) {
  struct Case {
    std::string input;
    std::string escaped;
    std::string keeping_line_feeds;
  };
  const Case cases[] = {
      {"Tom & Jerry #1 [50%].png", "Tom & Jerry #1 [50%].png", "Tom & Jerry #1 [50%].png"},
      {"caf\xc3\xa9 \\ \xe2\x80\xa8", "caf\xc3\xa9 \\ \xe2\x80\xa8", "caf\xc3\xa9 \\ \xe2\x80\xa8"},
      {"a\n[7] done -> forged\n", "a\\n[7] done -> forged\\n", "a\n[7] done -> forged\n"},
      {"\x1b]0;title\x07\x1b[31mred", "\\x1b]0;title\\x07\\x1b[31mred", "\\x1b]0;title\\x07\\x1b[31mred"},
      {std::string("t\tr\r0\0del\x7f", 10), "t\\tr\\r0\\x00del\\x7f", "t\\tr\\r0\\x00del\\x7f"},
      // C1 controls (U+0080-U+009F) as UTF-8; the byte 0x9b alone is no character.
      {"nel\xc2\x85" "csi\xc2\x9b", "nel\\u{85}csi\\u{9b}", "nel\\u{85}csi\\u{9b}"},
      {"bad\x9b\n", "bad\xef\xbf\xbd\\n", "bad\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.input), c.escaped) << c.input;
    EXPECT_EQ(escape_controls(c.input, LineFeeds::Keep), c.keeping_line_feeds) << c.input;
    EXPECT_EQ(display_path(std::filesystem::path(c.input)), c.escaped) << c.input;
  }
}

TEST(Trim, UsesTheUnicodeWhiteSpaceProperty) {
  EXPECT_EQ(trim(" \t\n eng \r\x0b\x0c"), "eng");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEXT LINE are white space; ZERO WIDTH SPACE is not.
  EXPECT_EQ(trim("\xc2\xa0" "deu" "\xe3\x80\x80\xc2\x85"), "deu");
  EXPECT_EQ(trim("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a b  "), "a b  ");
  EXPECT_EQ(trim_end("  a b  "), "  a b");
}

// Only A-Z fold: the bytes of UTF-8 letters and the characters next to the letters in ASCII
// ('@', '[', '`', '{') stay as they are.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("ODT.Zip"), "odt.zip");
  EXPECT_EQ(ascii_lowercase("\xc3\x89T\xc3\xa9@[`{"), "\xc3\x89t\xc3\xa9@[`{");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"JPEG", "jpeg", true},
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"jpg", "jpeg", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII letters
  };
  for (const Case& c : cases) EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(IoError, Texts) {
  EXPECT_EQ(IoError::from_os(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_os(ENOENT).kind(), IoErrorKind::NotFound);
  EXPECT_EQ(IoError::custom(IoErrorKind::NotFound, "engine produced no output at the staged temp path").text(),
            "engine produced no output at the staged temp path");
  EXPECT_EQ(IoError::of_kind(IoErrorKind::NotFound).text(), "entity not found");
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::permission_denied)).text(),
            "Permission denied (os error 13)");
}

TEST(Duration, TextUsesTheLargestWholeUnit) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {600s, "600s"},   {7200s, "7200s"}, {1500ms, "1.5s"},   {250ms, "250ms"},
      {1500us, "1.5ms"}, {3us, "3\u00b5s"}, {0ns, "0ns"},      {999ns, "999ns"},
      {1s + 1ns, "1.000000001s"}, {1001us, "1.001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
}
