#include <fmt/format.h>

#include "base/base.h"

namespace vantorix::base {
namespace {

// `whole` then, when `fraction` (of `digits` decimal places) is not zero, "." and its
// significant digits.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits) {
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3) + "\u00b5s";
  return fmt::format("{}ns", ns);
}

}  // namespace vantorix::base
