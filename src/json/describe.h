// How the reader describes a value it found, and a list of accepted names, in its
// messages ("integer `256`", "floating point `80.5`", "string \"x\"").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantorix::json {

std::string describe_unsigned(std::uint64_t n);
std::string describe_signed(std::int64_t n);
// Plain decimal digits, never an exponent, always with a fraction ("1.0", "1e21" as
// "1000000000000000000000.0"), from the shortest text that reads back as the same double.
std::string describe_float(double f);
// The string in quotation marks, with \" \\ \n \r \t \0 and \u{..} for unprintable
// characters.
std::string describe_string(std::string_view valid_utf8);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string describe_one_of(std::span<const std::string_view> names);

}  // namespace vantorix::json
