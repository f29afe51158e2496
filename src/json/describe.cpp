/*
 * Turns values the reader found into the short phrases its error messages embed: integers as they
 * are, doubles as plain decimals that always carry a fraction, strings quoted with escapes, and
 * lists of accepted names joined in prose. plain_decimal rewrites the shortest scientific text
 * from std::to_chars into positional digits, and describe_float adds ".0" when no fraction is
 * left.
 */
#include "json/describe.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/base.h"

namespace vantorix::json {

std::string describe_unsigned(std::uint64_t n) { return fmt::format("integer `{}`", n); }

std::string describe_signed(std::int64_t n) { return fmt::format("integer `{}`", n); }

namespace {

std::string plain_decimal(double f) {
  if (std::isnan(f)) return "NaN";
  // NaN and the infinities have no digits to move, so they get fixed words, and describe_float
  // adds no fraction to them.
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as f, always with
  // an exponent, so only one layout has to be rewritten below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // The exponent text keeps its sign, such as "+21" or "-02", which stoi accepts.
  int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  // 80.5 is "8.05e+01": digits "805", exponent 1, so the first two digits are the integer part and
  // the result is "80.5". 1e21 is "1e+21", so "1" is padded with 21 zeros.
  if (exponent >= 0) {
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    // 0.0125 is "1.25e-02": one zero after "0." and then "125".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace

std::string describe_float(double f) {
  std::string text = plain_decimal(f);
  if (std::isfinite(f) && text.find('.') == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

std::string describe_string(std::string_view valid_utf8) {
  std::string out = "string \"";
  std::size_t pos = 0;
  while (pos < valid_utf8.size()) {
    char32_t cp = base::decode_utf8_at(valid_utf8, pos);
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      default: break;
    }
    if (base::is_unprintable(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      base::append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

std::string describe_one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // Three or more names give "one of `a`, `b`, `c`"; an empty span gives just "one of ".
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

}  // namespace vantorix::json
