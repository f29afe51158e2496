// File-name patterns for `batch` inputs: "?", "*", "**" as a whole path component, and
// "[...]" / "[!...]" classes. The syntax is checked to the character, with the position of
// the fault; matches come out depth-first, names in ascending byte order.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::cli {

struct PatternError {
  std::size_t position = 0;  // in characters, from the start of the pattern or component
  std::string message;

  // "Pattern syntax error near position {}: {}"
  std::string text() const;
};

// True when the text holds "*", "?" or "[": only such a text is searched for.
bool is_glob_pattern(std::string_view text);

// One compiled pattern, matched against a single file name.
class NamePattern {
 public:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept };
    Kind kind = Kind::Char;
    char32_t ch = 0;
    std::vector<Range> ranges;  // AnyWithin, AnyExcept
  };

 public:
  static std::expected<NamePattern, PatternError> compile(std::string_view pattern);

  // Case-sensitive; a leading "." is matched by wildcards like any other character.
  bool matches(std::string_view name) const;
  // The pattern's text when it holds no wildcard at all.
  const std::string* literal() const { return literal_ ? &text_ : nullptr; }
  // True for the component "**".
  bool recursive() const { return recursive_; }
  bool starts_with_literal_dot() const;

 private:
  std::vector<Token> tokens_;
  std::string text_;
  bool literal_ = true;
  bool recursive_ = false;
};

// Every path the pattern names, in search order. A pattern without a root is searched from
// the current folder and yields relative paths. Folders that cannot be read are skipped.
std::expected<std::vector<std::filesystem::path>, PatternError> glob_paths(
    std::string_view pattern);

}  // namespace vantorix::cli
