// Small helpers every module shares: UTF-8 text, ASCII case, white space, the I/O error
// value, the duration text used in messages and the visitor for std::visit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vantorix::base {

// ---- UTF-8 ---------------------------------------------------------------

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal invalid sequence replaced by U+FFFD, the way a lossy
// decoder does it (one replacement per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t decode_utf8_at(std::string_view valid_utf8, std::size_t& pos);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Characters that a text from outside must not show as they are: the controls (U+0000-U+001F,
// U+007F-U+009F) and the invisible ones that hide, join or reorder text on a screen (the soft
// hyphen, zero-width characters, bidirectional marks and embeddings, the line and paragraph
// separators, the byte-order mark, private use).
bool is_unprintable(char32_t cp);

// ---- texts for people ----------------------------------------------------

// Which line ends a text from outside may keep when it is shown.
enum class LineFeeds { Escape, Keep };

// `text` made safe to print in a human line: what is not UTF-8 becomes U+FFFD, and every
// control character (U+0000-U+001F, U+007F, U+0080-U+009F) is shown escaped: "\t", "\n",
// "\r", "\x1b", "\u{85}". With LineFeeds::Keep a line feed stays as it is. A text
// without control characters comes back unchanged.
std::string escape_controls(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

// How a path is shown in every message and human line: its text with `escape_controls`, so
// that a file name can neither add a line nor drive the terminal.
std::string display_path(const std::filesystem::path& path);

// A path's text as UTF-8, what is not UTF-8 replaced by U+FFFD: for data that must be
// UTF-8 (JSON records, page lists, comparisons), where `display_path` is for messages.
std::string path_text(const std::filesystem::path& path);

// ---- ASCII case ------------------------------------------------------------

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z made a-z; every other byte as it was.
std::string ascii_lowercase(std::string_view text);

// Equal when ASCII letters are compared without case; other bytes must match exactly.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ---- white space ---------------------------------------------------------

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Trims characters with the White_Space property from both ends of valid UTF-8 text.
std::string_view trim(std::string_view valid_utf8);
std::string_view trim_start(std::string_view valid_utf8);
std::string_view trim_end(std::string_view valid_utf8);

// ---- I/O errors ----------------------------------------------------------

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Unsupported,
  Other,
};

// An I/O failure: an OS error code, or a message this system wrote itself, or a bare kind.
class IoError {
 public:
  static IoError from_os(int os_error);
  static IoError from_errno();  // reads errno
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(IoErrorKind kind, std::string message);
  static IoError of_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  // The OS error code, or 0 when the error was not reported by the OS.
  int os_error() const { return os_error_; }
  // "{message} (os error {n})" for OS errors; the custom message; else the kind's description.
  std::string text() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int os_error_ = 0;
  std::string message_;
};

std::string_view kind_description(IoErrorKind kind);

// The text of a std::filesystem failure, as `IoError::text` gives it.
std::string io_error_text(const std::error_code& ec);

template <class T>
using IoResult = std::expected<T, IoError>;

// ---- durations -----------------------------------------------------------

// "600s", "1.5s", "250ms", "1.5ms", "3µs", "0ns": the largest unit that keeps the
// value at or above one, with every significant digit of the fraction and no trailing zeros.
std::string duration_text(std::chrono::nanoseconds d);

// ---- visiting --------------------------------------------------------------

// One callable made of several lambdas, for std::visit over a variant.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace vantorix::base
