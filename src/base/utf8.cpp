/*
 * Validates, repairs, decodes and encodes UTF-8, and builds the escaping and trimming helpers on
 * top of it. well_formed_length is the one place where sequences are checked: it drives both
 * validation and lossy repair. decode_utf8_at and the helpers that use it assume their input has
 * already passed that check. escape_controls repairs first, then decodes character by character.
 */
#include "base/base.h"

#include <array>
#include <utility>

namespace vantorix::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence that starts at `pos`, or 0 when ill-formed; on failure
// `bad_len` holds the length of the maximal ill-formed subpart (at least 1).
std::size_t well_formed_length(std::string_view s, std::size_t pos, std::size_t& bad_len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  // A bad lead byte, or a lone continuation byte, is a one-byte ill-formed part.
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A second byte of at least A0 after E0 refuses overlong three-byte forms, and at most 9F
    // after ED refuses encoded surrogates. For example, ED A0 80 fails on its first continuation
    // byte, giving three single-byte replacements.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs at least 90 to refuse overlong four-byte forms, and F4 allows at most 8F to stay at
    // or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // The bad length grows with each accepted continuation byte, so a truncated E2 82 is one
    // ill-formed part of two bytes and gets one replacement.
    bad_len = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t n = well_formed_length(bytes, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t n = well_formed_length(bytes, pos, bad);
    if (n == 0) {
      append_utf8(out, kReplacement);
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

char32_t decode_utf8_at(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The length comes from the lead byte alone, and the mask keeps its payload bits: 0x1F for two
  // bytes, 0x0F for three, 0x07 for four.
  const std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n && pos + i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  }
  pos += n;
  return cp;
}

// The byte count is chosen by value range, e.g. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3
// A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB)) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  // Covers everything from U+F0000 upward.
  if (cp >= 0xF0000) return true;
  return false;
}

std::string escape_controls(std::string_view text, LineFeeds line_feeds) {
  // Repair happens only for invalid input, so an empty repaired string marks valid text, and the
  // original is used without a copy.
  const std::string lossy = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  const std::string_view valid = lossy.empty() ? text : std::string_view(lossy);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t begin = pos;
    const char32_t cp = decode_utf8_at(valid, pos);
    // Checked before the escape for a line feed, so Keep overrides it.
    if (cp == U'\n' && line_feeds == LineFeeds::Keep) {
      out += '\n';
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += cp < 0x80 ? "\\x" : "\\u{";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
      if (cp >= 0x80) out += '}';
    } else {
      // Other characters are copied as their original bytes.
      out.append(valid, begin, pos - begin);
    }
  }
  return out;
}

// Escapes the path's native byte string directly.
std::string display_path(const std::filesystem::path& path) { return escape_controls(path.native()); }

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    // Decodes into a copy so that pos moves only past white space.
    if (!is_unicode_white_space(decode_utf8_at(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!is_unicode_white_space(decode_utf8_at(s, pos))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace vantorix::base
