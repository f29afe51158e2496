// Natural page order: page-2 before page-10.
#include <algorithm>

#include "base/base.h"
#include "orchestrator/orchestrator.h"

namespace vantorix::orchestrator {
namespace {

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

char32_t folding_key(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

// The digit run starting at `pos` (ASCII digits are single bytes); moves `pos` past it.
std::string_view take_digit_run(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return text.substr(start, pos - start);
}

std::string_view without_leading_zeros(std::string_view run) {
  const auto first = run.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : run.substr(first);
}

// Compares the values of two digit runs without converting them: more significant digits
// mean a larger number, and equally long runs compare digit by digit.
int compare_numbers(std::string_view a, std::string_view b) {
  a = without_leading_zeros(a);
  b = without_leading_zeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool natural_less_text(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    if (j == b.size()) return i == a.size() && a < b;
    if (i == a.size()) return true;
    std::size_t next_i = i;
    std::size_t next_j = j;
    const char32_t ca = base::decode_utf8_at(a, next_i);
    const char32_t cb = base::decode_utf8_at(b, next_j);
    if (is_ascii_digit(ca) && is_ascii_digit(cb)) {
      const int order = compare_numbers(take_digit_run(a, i), take_digit_run(b, j));
      if (order != 0) return order < 0;
      continue;
    }
    const char32_t ka = folding_key(ca);
    const char32_t kb = folding_key(cb);
    if (ka != kb) return ka < kb;
    if (ca != cb) return ca < cb;
    i = next_i;
    j = next_j;
  }
}

}  // namespace

bool natural_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string& raw_a = a.native();
  const std::string& raw_b = b.native();
  // Only texts that are not valid UTF-8 need a copy.
  const bool valid_a = base::is_valid_utf8(raw_a);
  const bool valid_b = base::is_valid_utf8(raw_b);
  if (valid_a && valid_b) return natural_less_text(raw_a, raw_b);
  const std::string lossy_a = valid_a ? std::string() : base::utf8_lossy(raw_a);
  const std::string lossy_b = valid_b ? std::string() : base::utf8_lossy(raw_b);
  return natural_less_text(valid_a ? std::string_view(raw_a) : std::string_view(lossy_a),
                           valid_b ? std::string_view(raw_b) : std::string_view(lossy_b));
}

void sort_natural(std::vector<std::filesystem::path>& pages) {
  if (pages.size() < 2) return;
  std::stable_sort(pages.begin(), pages.end(), natural_less);
}

}  // namespace vantorix::orchestrator
