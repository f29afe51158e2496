/*
 * Converts between UTF-16 at the shell boundary and UTF-8 inside, refusing broken input instead of
 * replacing it. UTF-16 is decoded unit by unit, with surrogate pairs joined, and then encoded with
 * base::append_utf8. UTF-8 is validated as a whole first, then decoded with base::decode_utf8_at,
 * which assumes valid input.
 */
#include "utf16.h"

#include "base/base.h"

namespace vantorix::shell {

std::u16string_view until_nul(const char16_t* text) {
  if (text == nullptr) return {};
  return std::u16string_view(text);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      // Joins a pair into one code point, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    base::append_utf8(out, unit);
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = base::decode_utf8_at(text, pos);
    // Splits code points above the BMP into a pair, e.g. U+1F600 less 0x10000 is 0xF600, giving
    // D800 + 0x3D and DC00 + 0x200.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace vantorix::shell
