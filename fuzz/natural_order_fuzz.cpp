// Natural page order on hostile names (any bytes, one name per line). The order must be a
// strict weak ordering, or sorting pages goes wrong: never a < a, never both a < b and
// b < a, and both "less" and "neither is less" carry over from a, b to b, c and a, c.
// A sorted list must come out in order.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "orchestrator/orchestrator.h"

using vantorix::orchestrator::natural_less;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<fs::path> names;
  for (std::size_t start = 0; start <= text.size() && names.size() < 64;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    names.emplace_back(std::string(text.substr(start, end - start)));
    start = end + 1;
  }

  // Every triple of the first few names.
  const std::size_t n = std::min<std::size_t>(names.size(), 6);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = names[i];
    if (natural_less(a, a)) std::abort();
    for (std::size_t j = 0; j < n; ++j) {
      const auto& b = names[j];
      const bool ab = natural_less(a, b);
      const bool ba = natural_less(b, a);
      if (ab && ba) std::abort();
      for (std::size_t k = 0; k < n; ++k) {
        const auto& c = names[k];
        const bool bc = natural_less(b, c);
        const bool cb = natural_less(c, b);
        if (ab && bc && !natural_less(a, c)) std::abort();
        const bool a_eq_b = !ab && !ba;
        const bool b_eq_c = !bc && !cb;
        if (a_eq_b && b_eq_c && (natural_less(a, c) || natural_less(c, a))) std::abort();
      }
    }
  }

  vantorix::orchestrator::sort_natural(names);
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (natural_less(names[i], names[i - 1])) std::abort();
  }
  return 0;
}
