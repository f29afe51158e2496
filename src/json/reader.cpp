// The pull reader. Its order of checks and the places where it reports errors follow a
// streaming deserializer closely, because both the messages and their positions reach
// users: each read consumes exactly what it needs, errors raised by a record or value
// reader itself (missing field, invalid type ...) take the position where reading
// stopped, and containers are closed before such an error is reported.
#include "json/json.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "base/base.h"
#include "json/describe.h"

namespace vantorix::json {

namespace {

// The texts of syntax errors; the reader always pairs them with a position through error or
// peek_error.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Arrays and objects nested this deep are refused (the outermost counts as the first).
constexpr int kDepthLimit = 128;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// a * 10 + b would exceed max.
template <class T>
bool overflows(T a, T b, T max) {
  // Checked before multiplying so nothing wraps. For UINT64_MAX, max / 10 is 1844674407370955161
  // and max % 10 is 5: with that a, a next digit 6 overflows and 5 does not.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// -1 marks a byte that is not a hex digit.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

double parse_c_double(const std::string& text) {
  // A C locale, made on first use and then reused, so the decimal point is '.' whatever locale the
  // process has set.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// A number as read: exact integers, or a double for anything with a fraction, an
// exponent, or too many digits for 64 bits.
struct Number {
  // kind tells which of u, i and f holds the value; the other two stay zero. Signed is produced
  // only for negative literals.
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned: return describe_unsigned(u);
      case Kind::Signed: return describe_signed(i);
      case Kind::Float: return describe_float(f);
    }
    return {};
  }
};

Error positionless(std::string message) { return Error{std::move(message), 0, 0}; }

}  // namespace

std::string Error::text() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The cursor state: s_ views the caller's text, which must outlive the Reader, i_ is the byte
// index of the next unread byte, and remaining_depth_ counts the container levels still allowed.
class Reader::Impl {
 public:
  explicit Impl(std::string_view text) : s_(text) {}

  // ---- positions and errors ----

  Error error_at(std::size_t index, std::string_view message) const {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return Error{std::string(message), line, index - line_start};
  }
  // At the place reading stopped.
  Error error(std::string_view message) const { return error_at(i_, message); }
  // At the character about to be read (counted as read).
  Error peek_error(std::string_view message) const {
    // Counting the offending byte as read sets the columns users see: for the text "x", i_ is 0
    // and the error says column 1. At the end of the text the index is clamped to its size, so an
    // empty text reports column 0.
    return error_at(std::min(s_.size(), i_ + 1), message);
  }
  // Errors raised by value readers carry no position; they get the current one.
  Error fix(Error e) const {
    // Errors that already carry a position, such as syntax errors from inner reads, pass
    // unchanged.
    if (e.has_position()) return e;
    return error(e.message);
  }

  bool at_end() const { return i_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  // The 0 returned at the end is never a digit, '.', 'e' or 'E', so number scanning stops there
  // without a separate end check.
  int peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(s_[i_]); }
  void eat() { ++i_; }

  // Skips JSON white space; the next byte, or -1 at the end.
  int whitespace() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
    return peek();
  }

  // Each byte is eaten before it is compared, so a mismatch is reported after the wrong byte;
  // running out first gives "EOF while parsing a value".
  Result<void> ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return std::unexpected(error(kEofValue));
      char c = s_[i_++];
      if (c != expected) return std::unexpected(error(kExpectedIdent));
    }
    return {};
  }

  // Returns false on the level that brings the count to zero, so with a limit of 128 the 128th
  // nested container is refused. The count is not restored on failure; each successful enter is
  // paired with one leave.
  bool enter() {
    --remaining_depth_;
    return remaining_depth_ != 0;
  }
  void leave() { ++remaining_depth_; }

  // ---- strings ----

  // Reads the rest of a string whose opening quotation mark was eaten.
  Result<std::string> parse_str() {
    std::string out;
    // start marks the beginning of the run of plain bytes not yet copied; each run is appended in
    // one piece at an escape or at the closing quotation mark.
    std::size_t start = i_;
    for (;;) {
      while (!at_end()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (at_end()) return std::unexpected(error(kEofString));
      char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // UTF-8 is checked once on the whole decoded string, so bad raw bytes are reported after
        // the closing quotation mark.
        if (!base::is_valid_utf8(out)) return std::unexpected(error(kInvalidCodePoint));
        return out;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (auto e = parse_escape(out); !e) return std::unexpected(e.error());
        start = i_;
        continue;
      }
      // The control byte is eaten first so that the position counts it.
      ++i_;
      return std::unexpected(error(kControlCharacter));
    }
  }

  Result<void> parse_escape(std::string& out) {
    if (at_end()) return std::unexpected(error(kEofString));
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': return parse_unicode_escape(out);
      default: return std::unexpected(error(kInvalidEscape));
    }
  }

  Result<std::uint32_t> hex_escape() {
    // With fewer than four bytes left the cursor jumps to the end, so the EOF error reports the
    // end of the text.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return std::unexpected(error(kEofString));
    }
    std::uint32_t n = 0;
    bool ok = true;
    // All four bytes are consumed before a bad one is reported, so the error position is after the
    // whole escape.
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      if (v < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    i_ += 4;
    if (!ok) return std::unexpected(error(kInvalidEscape));
    return n;
  }

  Result<void> parse_unicode_escape(std::string& out) {
    auto n = hex_escape();
    if (!n) return std::unexpected(n.error());
    // A low surrogate with no high one before it is refused.
    if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(kLoneSurrogate));
    if (*n < 0xD800 || *n > 0xDBFF) {
      base::append_utf8(out, static_cast<char32_t>(*n));
      return {};
    }
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return std::unexpected(error(kEofString));
      char c = s_[i_++];
      if (c != expected) return std::unexpected(error(kEndOfHexEscape));
    }
    auto n2 = hex_escape();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(kLoneSurrogate));
    char32_t cp = (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
    base::append_utf8(out, cp);
    return {};
  }

  // Skips the rest of a string whose opening quotation mark was eaten. Lone surrogates
  // pass here: a skipped value is only checked for being well-formed.
  Result<void> ignore_str() {
    for (;;) {
      while (!at_end()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (at_end()) return std::unexpected(error(kEofString));
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c != '\\') return std::unexpected(error(kControlCharacter));
      ++i_;
      if (at_end()) return std::unexpected(error(kEofString));
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u':
          if (auto h = hex_escape(); !h) return std::unexpected(h.error());
          break;
        default: return std::unexpected(error(kInvalidEscape));
      }
    }
  }

  // ---- numbers ----

  // Reads an integer part and what follows it; a leading '-' was eaten already and
  // `start` is where the number's text begins.
  Result<Number> parse_integer(bool positive, std::size_t start) {
    if (at_end()) return std::unexpected(error(kEofValue));
    char c = s_[i_++];
    // A leading zero may not be followed by a digit, so "01" fails at the 1, while "0", "0.5" and
    // "0e3" go on.
    if (c == '0') {
      if (is_digit(peek_or_null())) return std::unexpected(peek_error(kInvalidNumber));
      return parse_number(positive, 0, start);
    }
    if (c < '1' || c > '9') return std::unexpected(error(kInvalidNumber));
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (;;) {
      int d = peek_or_null();
      if (!is_digit(d)) return parse_number(positive, significand, start);
      std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      // Example: 18446744073709551616 (2^64) overflows at its last digit; the remaining digits are
      // skipped and the whole text from start is parsed as a double.
      if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
        // Too long for 64 bits: the value becomes a double.
        while (is_digit(peek_or_null())) eat();
        return parse_float_tail(positive, start);
      }
      eat();
      significand = significand * 10 + digit;
    }
  }

  Result<Number> parse_number(bool positive, std::uint64_t significand, std::size_t start) {
    int c = peek_or_null();
    if (c == '.' || c == 'e' || c == 'E') return parse_float_tail(positive, start);
    if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0};
    // The negation wraps in unsigned arithmetic and the conversion to int64 is modular. A negative
    // result means the value fits, as 9223372036854775808 gives INT64_MIN. Zero or positive means
    // "-0" or a magnitude beyond INT64_MIN, such as 9223372036854775809, and both become doubles.
    auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated >= 0) {
      // "-0" and values below the signed range read as doubles.
      return Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
    }
    return Number{Number::Kind::Signed, 0, negated, 0};
  }

  // The fraction and exponent after the integer digits.
  Result<Number> parse_float_tail(bool positive, std::size_t start) {
    if (peek_or_null() == '.') {
      eat();
      bool digits = false;
      while (is_digit(peek_or_null())) {
        eat();
        digits = true;
      }
      // A '.' needs at least one digit after it: "1." at the end of the text is EOF, "1.x" an
      // invalid number.
      if (!digits) {
        if (at_end()) return std::unexpected(peek_error(kEofValue));
        return std::unexpected(peek_error(kInvalidNumber));
      }
    }
    bool zero_significand = true;
    // Only the integer and fraction digits have been read at this point; the flag decides what an
    // exponent too large for int32 means.
    for (std::size_t k = start; k < i_; ++k) {
      if (s_[k] >= '1' && s_[k] <= '9') zero_significand = false;
    }
    int c = peek_or_null();
    if (c == 'e' || c == 'E') {
      eat();
      bool positive_exp = true;
      int sign = peek_or_null();
      if (sign == '+' || sign == '-') {
        positive_exp = sign == '+';
        eat();
      }
      if (at_end()) return std::unexpected(error(kEofValue));
      char first = s_[i_++];
      if (!is_digit(static_cast<unsigned char>(first))) return std::unexpected(error(kInvalidNumber));
      std::int32_t exp = first - '0';
      while (is_digit(peek_or_null())) {
        eat();
        std::int32_t digit = s_[i_ - 1] - '0';
        if (overflows<std::int32_t>(exp, digit, INT32_MAX)) {
          // A nonzero significand with a huge positive exponent is out of range; a zero
          // significand or a huge negative exponent, as in "1e-99999999999", gives a zero of the
          // number's sign without parsing.
          if (!zero_significand && positive_exp) return std::unexpected(error(kNumberOutOfRange));
          while (is_digit(peek_or_null())) eat();
          return Number{Number::Kind::Float, 0, 0, positive ? 0.0 : -0.0};
        }
        exp = exp * 10 + digit;
      }
    }
    // start points past any '-', so the sign is put back before strtod sees the text.
    std::string text(s_.substr(start, i_ - start));
    if (!positive) text.insert(text.begin(), '-');
    double value = parse_c_double(text);
    // Results that overflow to infinity, such as 1e400, are refused; results that underflow to
    // zero are kept.
    if (std::isinf(value)) return std::unexpected(error(kNumberOutOfRange));
    return Number{Number::Kind::Float, 0, 0, value};
  }

  // Reads any number at the cursor (a digit or '-').
  Result<Number> parse_any_number() {
    std::size_t start = i_;
    if (peek() == '-') {
      eat();
      // start + 1 leaves the '-' out of the number text; parse_float_tail puts it back.
      return parse_integer(false, start + 1);
    }
    return parse_integer(true, start);
  }

  // Skips a number, checking only its form.
  Result<void> ignore_number() {
    // Only the form is checked, so a value such as 1e400, which read_float refuses, passes when
    // skipped.
    if (peek() == '-') eat();
    int c = at_end() ? 0 : static_cast<unsigned char>(s_[i_++]);
    if (c == '0') {
      if (is_digit(peek_or_null())) return std::unexpected(peek_error(kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      return std::unexpected(error(kInvalidNumber));
    }
    if (peek_or_null() == '.') {
      eat();
      bool digits = false;
      while (is_digit(peek_or_null())) {
        eat();
        digits = true;
      }
      if (!digits) return std::unexpected(peek_error(kInvalidNumber));
    }
    c = peek_or_null();
    if (c == 'e' || c == 'E') {
      eat();
      c = peek_or_null();
      if (c == '+' || c == '-') eat();
      c = at_end() ? 0 : static_cast<unsigned char>(s_[i_++]);
      if (!is_digit(c)) return std::unexpected(error(kInvalidNumber));
      while (is_digit(peek_or_null())) eat();
    }
    return {};
  }

  // ---- type errors ----

  // "invalid type: {found}, expected {what}" for the value at the cursor. Scalars are
  // read first (their own syntax errors win); arrays and objects are left unread.
  Error invalid_type_here(std::string_view what) {
    // For a string expected and true found, this gives "invalid type: boolean `true`, expected a
    // string", placed after the literal. The cursor stays on an opening bracket or brace.
    std::string found;
    switch (peek_or_null()) {
      case 'n':
        eat();
        if (auto e = ident("ull"); !e) return e.error();
        found = "unit value";
        break;
      case 't':
        eat();
        if (auto e = ident("rue"); !e) return e.error();
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        if (auto e = ident("alse"); !e) return e.error();
        found = "boolean `false`";
        break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        auto n = parse_any_number();
        if (!n) return n.error();
        found = n->describe();
        break;
      }
      case '"': {
        eat();
        auto str = parse_str();
        if (!str) return str.error();
        found = describe_string(*str);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      // A byte that cannot start any JSON value.
      default: return peek_error(kExpectedValue);
    }
    return fix(positionless(fmt::format("invalid type: {}, expected {}", found, what)));
  }

  // ---- containers ----

  // Whether an array has another element; eats the comma before it.
  Result<bool> has_next_element(bool& first) {
    // Returns false at ']' without eating it; end_seq eats it. The first element needs no comma,
    // and "[1,]" fails with "trailing comma" at the ']'.
    int c = whitespace();
    if (c < 0) return std::unexpected(peek_error(kEofList));
    if (c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (c != ',') return std::unexpected(peek_error(kExpectedListCommaOrEnd));
    eat();
    c = whitespace();
    if (c == ']') return std::unexpected(peek_error(kTrailingComma));
    if (c < 0) return std::unexpected(peek_error(kEofValue));
    return true;
  }

  Result<void> end_seq() {
    int c = whitespace();
    if (c == ']') {
      eat();
      return {};
    }
    // The body stopped before the end, as a record array with more elements than fields does: a
    // comma and then ']' is a trailing comma, anything else trailing characters.
    if (c == ',') {
      eat();
      if (whitespace() == ']') return std::unexpected(peek_error(kTrailingComma));
      return std::unexpected(peek_error(kTrailingCharacters));
    }
    if (c < 0) return std::unexpected(peek_error(kEofList));
    return std::unexpected(peek_error(kTrailingCharacters));
  }

  // The next key of an object, or none at its closing brace (not eaten).
  Result<std::optional<std::string>> next_key(bool& first) {
    int c = whitespace();
    // The closing brace is tested before the comma, so both "{}" and the end after a member return
    // none and leave '}' for end_map.
    if (c == '}') return std::optional<std::string>();
    if (c < 0) return std::unexpected(peek_error(kEofObject));
    // On the first member a comma is not taken: it falls through to the string test below and
    // gives "key must be a string".
    if (c == ',' && !first) {
      eat();
      c = whitespace();
    } else if (first) {
      first = false;
    } else {
      return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
    }
    if (c == '"') {
      eat();
      auto key = parse_str();
      if (!key) return std::unexpected(key.error());
      return std::optional<std::string>(std::move(*key));
    }
    // A comma followed by '}' is a trailing comma.
    if (c == '}') return std::unexpected(peek_error(kTrailingComma));
    if (c < 0) return std::unexpected(peek_error(kEofValue));
    return std::unexpected(peek_error(kKeyMustBeString));
  }

  Result<void> colon() {
    int c = whitespace();
    if (c == ':') {
      eat();
      return {};
    }
    if (c < 0) return std::unexpected(peek_error(kEofObject));
    return std::unexpected(peek_error(kExpectedColon));
  }

  Result<void> end_map() {
    int c = whitespace();
    if (c == '}') {
      eat();
      return {};
    }
    // For the callers here, a body that succeeded always stopped at '}', since next_key returns
    // none only there; these branches matter when the body stopped early and its own error is
    // reported instead.
    if (c == ',') return std::unexpected(peek_error(kTrailingComma));
    if (c < 0) return std::unexpected(peek_error(kEofObject));
    return std::unexpected(peek_error(kTrailingCharacters));
  }

  // Runs `body` inside an array or object opened at the cursor, then closes it. The
  // body's own failure wins over one found while closing, and takes the position where
  // reading stopped after the close.
  template <class Body>
  Result<void> in_container(bool array, Body&& body) {
    // The depth is checked before the bracket is eaten, so the recursion error counts the bracket
    // as read.
    if (!enter()) return std::unexpected(peek_error(kRecursionLimit));
    eat();
    Result<void> inner = body();
    leave();
    // Closing is attempted even when the body failed, moving the cursor past white space and any
    // closing bracket, so a positionless body error such as "missing field" is placed after the
    // '}'; the closing error is then dropped.
    Result<void> closed = array ? end_seq() : end_map();
    if (!inner) return std::unexpected(fix(std::move(inner.error())));
    if (!closed) return std::unexpected(closed.error());
    return {};
  }

  // Skips one value of any kind, walking nested values with an explicit stack; they
  // count towards the nesting limit like values that are read.
  Result<void> ignore_value() {
    // stack holds the bracket of each enclosing container except frame, the one being worked on.
    // Each pass reads one value start: an opening becomes the new frame, a finished scalar returns
    // to its enclosing frame, and a scalar at the top level ends the walk.
    std::string stack;
    for (;;) {
      int c = whitespace();
      if (c < 0) return std::unexpected(peek_error(kEofValue));
      char opened = 0;
      switch (c) {
        case 'n': eat(); if (auto e = ident("ull"); !e) return e; break;
        case 't': eat(); if (auto e = ident("rue"); !e) return e; break;
        case 'f': eat(); if (auto e = ident("alse"); !e) return e; break;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          if (auto e = ignore_number(); !e) return e;
          break;
        case '"':
          eat();
          if (auto e = ignore_str(); !e) return e;
          break;
        case '[': case '{':
          if (!enter()) return std::unexpected(peek_error(kRecursionLimit));
          opened = static_cast<char>(c);
          eat();
          break;
        default: return std::unexpected(peek_error(kExpectedValue));
      }
      bool accept_comma;
      char frame;
      // Right after an opening a comma is not taken: the first element or the close must follow.
      if (opened) {
        accept_comma = false;
        frame = opened;
      } else if (!stack.empty()) {
        accept_comma = true;
        frame = stack.back();
        stack.pop_back();
      } else {
        return {};
      }
      for (;;) {
        int d = whitespace();
        if (d == ',' && accept_comma) {
          eat();
          break;
        }
        // A matching close returns to the enclosing container, where a comma or another close may
        // follow; closing the outermost container ends the walk.
        if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
          eat();
          leave();
          if (stack.empty()) return {};
          frame = stack.back();
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (d < 0) {
          return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
        }
        if (accept_comma) {
          return std::unexpected(
              peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        // Not a close right after an opening: it is read as the first element or member.
        break;
      }
      // Inside an object each member starts with a key string and a colon before its value.
      if (frame == '{') {
        int d = whitespace();
        if (d == '"') {
          eat();
        } else if (d < 0) {
          return std::unexpected(peek_error(kEofObject));
        } else {
          return std::unexpected(peek_error(kKeyMustBeString));
        }
        if (auto e = ignore_str(); !e) return e;
        d = whitespace();
        if (d == ':') {
          eat();
        } else if (d < 0) {
          return std::unexpected(peek_error(kEofObject));
        } else {
          return std::unexpected(peek_error(kExpectedColon));
        }
      }
      // frame is pushed back so that, once the next value is read, the walk returns to this
      // container.
      stack.push_back(frame);
    }
  }

  // A string naming an enum variant (or a map key naming one).
  Result<std::size_t> variant_name(std::span<const std::string_view> variants) {
    int c = whitespace();
    if (c < 0) return std::unexpected(peek_error(kEofValue));
    // Variant names must be strings; numbers, literals and containers give "invalid type: ...,
    // expected variant identifier".
    if (c != '"') return std::unexpected(invalid_type_here("variant identifier"));
    eat();
    auto name = parse_str();
    if (!name) return std::unexpected(name.error());
    for (std::size_t k = 0; k < variants.size(); ++k) {
      // Matching is by exact bytes, so "optin" does not name "OptIn".
      if (variants[k] == *name) return k;
    }
    if (variants.empty()) {
      // The error is placed after the name's closing quotation mark.
      return std::unexpected(error(fmt::format("unknown variant `{}`, there are no variants", *name)));
    }
    return std::unexpected(error(fmt::format("unknown variant `{}`, expected {}", *name,
                                             describe_one_of(variants))));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kDepthLimit;
};

Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
Reader::~Reader() = default;
// A moved-from Reader holds no Impl and must not be read from.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

Result<std::string> Reader::read_string() {
  Impl& r = *impl_;
  int c = r.whitespace();
  if (c < 0) return std::unexpected(r.peek_error(kEofValue));
  // The end of the text is EOF; any other non-string value is read for the invalid-type message.
  if (c != '"') return std::unexpected(r.invalid_type_here("a string"));
  r.eat();
  return r.parse_str();
}

Result<bool> Reader::read_bool() {
  Impl& r = *impl_;
  int c = r.whitespace();
  if (c < 0) return std::unexpected(r.peek_error(kEofValue));
  if (c == 't' || c == 'f') {
    r.eat();
    if (auto e = r.ident(c == 't' ? "rue" : "alse"); !e) return std::unexpected(e.error());
    return c == 't';
  }
  return std::unexpected(r.invalid_type_here("a boolean"));
}

namespace {

Result<Number> read_number(Reader::Impl& r, std::string_view what) {
  int c = r.whitespace();
  if (c < 0) return std::unexpected(r.peek_error(kEofValue));
  // Only '-' or a digit starts a number; a string, literal or container is an invalid type.
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) {
    return std::unexpected(r.invalid_type_here(what));
  }
  return r.parse_any_number();
}

Error invalid(Reader::Impl& r, std::string_view kind, const Number& n, std::string_view what) {
  // Placed after the number: for {"quality":256} read as u8 the cursor is at byte 14, giving
  // column 14.
  return r.error(fmt::format("invalid {}: {}, expected {}", kind, n.describe(), what));
}

}  // namespace

Result<std::uint64_t> Reader::read_unsigned(unsigned bits) {
  Impl& r = *impl_;
  std::string what = fmt::format("u{}", bits);
  auto n = read_number(r, what);
  if (!n) return std::unexpected(n.error());
  // Shifting a 64-bit one by 64 would be undefined, so 64 bits take UINT64_MAX directly; 8 bits
  // give 255.
  std::uint64_t max = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > max) return std::unexpected(invalid(r, "value", *n, what));
      return n->u;
    // Signed numbers are always negative, so any of them is out of range for an unsigned type.
    case Number::Kind::Signed: return std::unexpected(invalid(r, "value", *n, what));
    case Number::Kind::Float: break;
  }
  // Anything read as a double is a type error, even a whole value such as 1.0 or a literal too
  // long for 64 bits, for example "invalid type: floating point `1.5`, expected u8".
  return std::unexpected(invalid(r, "type", *n, what));
}

Result<std::int64_t> Reader::read_signed(unsigned bits) {
  Impl& r = *impl_;
  std::string what = fmt::format("i{}", bits);
  auto n = read_number(r, what);
  if (!n) return std::unexpected(n.error());
  // For 8 bits max is 127 and min -128. Unsigned numbers need only the upper bound, and Signed
  // ones, being negative, only the lower.
  std::int64_t max = bits >= 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1;
  std::int64_t min = -max - 1;
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(max)) return std::unexpected(invalid(r, "value", *n, what));
      return static_cast<std::int64_t>(n->u);
    case Number::Kind::Signed:
      if (n->i < min) return std::unexpected(invalid(r, "value", *n, what));
      return n->i;
    case Number::Kind::Float: break;
  }
  return std::unexpected(invalid(r, "type", *n, what));
}

Result<double> Reader::read_float() {
  auto n = read_number(*impl_, "f64");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    // Integers become doubles, rounding those above 2^53 to the nearest double.
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: break;
  }
  return n->f;
}

Result<bool> Reader::read_null() {
  Impl& r = *impl_;
  // Any other value, or the end of the text, is left for the next read; only the white space
  // before it is consumed.
  if (r.whitespace() != 'n') return false;
  r.eat();
  if (auto e = r.ident("ull"); !e) return std::unexpected(e.error());
  return true;
}

Result<std::optional<std::string>> Reader::read_optional_string() {
  auto null = read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>();
  auto s = read_string();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<std::uint64_t>> Reader::read_optional_unsigned(unsigned bits) {
  auto null = read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::uint64_t>();
  auto n = read_unsigned(bits);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

Result<void> Reader::skip_value() { return impl_->ignore_value(); }

Result<void> Reader::read_array(const std::function<Result<void>()>& element, std::string_view what) {
  Impl& r = *impl_;
  int c = r.whitespace();
  if (c < 0) return std::unexpected(r.peek_error(kEofValue));
  if (c != '[') return std::unexpected(r.invalid_type_here(what));
  return r.in_container(true, [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      // element must consume exactly one value; otherwise has_next_element meets a byte that is
      // neither ',' nor ']'.
      if (auto e = element(); !e) return e;
    }
  });
}

Result<void> Reader::read_map(const std::function<Result<void>(std::string key)>& member,
                              std::string_view what) {
  Impl& r = *impl_;
  int c = r.whitespace();
  if (c < 0) return std::unexpected(r.peek_error(kEofValue));
  if (c != '{') return std::unexpected(r.invalid_type_here(what));
  return r.in_container(false, [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (auto e = r.colon(); !e) return e;
      if (auto e = member(std::move(**key)); !e) return e;
    }
  });
}

Result<std::vector<std::string>> Reader::read_string_list() {
  std::vector<std::string> list;
  auto done = read_array([&]() -> Result<void> {
    auto s = read_string();
    if (!s) return std::unexpected(s.error());
    list.push_back(std::move(*s));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return list;
}

Result<std::map<std::string, std::string>> Reader::read_string_map() {
  std::map<std::string, std::string> map;
  auto done = read_map([&](std::string key) -> Result<void> {
    auto s = read_string();
    if (!s) return std::unexpected(s.error());
    // insert_or_assign lets a later duplicate key replace the earlier value.
    map.insert_or_assign(std::move(key), std::move(*s));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return map;
}

Result<void> Reader::read_record(std::string_view name, std::span<const Field> fields,
                                 const std::function<Result<void>(std::size_t)>& read_field) {
  Impl& r = *impl_;
  int c = r.whitespace();
  if (c < 0) return std::unexpected(r.peek_error(kEofValue));
  if (c == '[') {
    return r.in_container(true, [&]() -> Result<void> {
      bool first = true;
      // The loop runs once per field, so elements beyond the last field are left unread and
      // end_seq reports trailing characters. At ']' has_next_element returns false without eating,
      // so every later field sees the end too.
      for (std::size_t k = 0; k < fields.size(); ++k) {
        auto more = r.has_next_element(first);
        if (!more) return std::unexpected(more.error());
        if (*more) {
          if (auto e = read_field(k); !e) return e;
        } else if (fields[k].presence != Presence::Defaulted) {
          return std::unexpected(positionless(fmt::format(
              "invalid length {}, expected {} with {} elements", k, name, fields.size())));
        }
      }
      return {};
    });
  }
  if (c == '{') {
    return r.in_container(false, [&]() -> Result<void> {
      std::vector<bool> seen(fields.size(), false);
      bool first = true;
      for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        std::size_t k = 0;
        while (k < fields.size() && fields[k].name != **key) ++k;
        if (k == fields.size()) {
          if (auto e = r.colon(); !e) return e;
          if (auto e = r.ignore_value(); !e) return e;
          continue;
        }
        // The repeat is found before its colon, so the error is placed after the repeated key and
        // any white space following it.
        if (seen[k]) return std::unexpected(positionless(fmt::format("duplicate field `{}`", fields[k].name)));
        seen[k] = true;
        if (auto e = r.colon(); !e) return e;
        if (auto e = read_field(k); !e) return e;
      }
      // Required fields are checked only after the whole object, so a missing field is reported
      // after the closing brace; Optional and Defaulted fields may be absent.
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!seen[k] && fields[k].presence == Presence::Required) {
          return std::unexpected(positionless(fmt::format("missing field `{}`", fields[k].name)));
        }
      }
      return {};
    });
  }
  // Neither array nor object, for example "invalid type: string \"x\", expected struct
  // PackArtifact".
  return std::unexpected(r.invalid_type_here(name));
}

Result<std::size_t> Reader::read_variant(std::span<const std::string_view> variants) {
  Impl& r = *impl_;
  int c = r.whitespace();
  if (c < 0) return std::unexpected(r.peek_error(kEofValue));
  if (c == '"') return r.variant_name(variants);
  // Here a wrong kind of value gives "expected value" rather than an invalid-type message.
  if (c != '{') return std::unexpected(r.peek_error(kExpectedValue));
  // {"Name": null}
  if (!r.enter()) return std::unexpected(r.peek_error(kRecursionLimit));
  r.eat();
  auto index = r.variant_name(variants);
  if (!index) return index;
  if (auto e = r.colon(); !e) return std::unexpected(e.error());
  int v = r.whitespace();
  if (v < 0) return std::unexpected(r.peek_error(kEofValue));
  if (v == 'n') {
    r.eat();
    if (auto e = r.ident("ull"); !e) return std::unexpected(e.error());
  } else {
    // The value under the variant key must be null, else "invalid type: ..., expected unit".
    return std::unexpected(r.invalid_type_here("unit"));
  }
  r.leave();
  int end = r.whitespace();
  if (end == '}') {
    r.eat();
    return index;
  }
  // Only one key is allowed: anything but '}' after the null is an error, placed where reading
  // stopped rather than at the next byte.
  if (end < 0) return std::unexpected(r.error(kEofObject));
  return std::unexpected(r.error(kExpectedValue));
}

Result<void> Reader::finish() {
  Impl& r = *impl_;
  // White space has been skipped, so any remaining byte is trailing characters, reported at that
  // byte.
  if (r.whitespace() >= 0) return std::unexpected(r.peek_error(kTrailingCharacters));
  return {};
}

}  // namespace vantorix::json
