#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/orchestrator.h"

namespace vantorix::orchestrator {
namespace {
namespace fs = std::filesystem;

struct OrderCase {
  const char* a;
  const char* b;
  bool a_first;  // natural_less(a, b)
  bool b_first;  // natural_less(b, a)
};

TEST(NaturalOrder, ComparesNumbersByValueThenFoldedTextThenBytes) {
  const std::string long_run = "p" + std::string(30, '9') + ".jpg";
  const std::string shorter_run = "p" + std::string(29, '9') + ".jpg";
  const std::string long_big = "p1" + std::string(30, '0') + ".jpg";
  const OrderCase cases[] = {
      {"p2.jpg", "p10.jpg", true, false},
      {"page-9", "page-10", true, false},
      {"p007.jpg", "p7.jpg", true, false},  // equal values: the bytes decide
      {"Page1", "page1", true, false},      // capital first on a tie
      {"Page2", "page1", true, false},      // the case decides before the numbers
      {"img_1", "imgA", true, false},       // A folds to a, above the underscore
      {"page.jpg", "page1.jpg", true, false},
      {"a", "ab", true, false},
      {"same", "same", false, false},
      {shorter_run.c_str(), long_run.c_str(), true, false},
      {long_run.c_str(), long_big.c_str(), true, false},  // 30 nines < 1 and 30 zeros
      {"p0", "p000", true, false},  // zeros alone are equal values: the bytes decide
      {"x9", "x\uFF11", true, false},   // a full-width digit is a plain character
      {"a/p2", "a/p10", true, false},
      {"a[", "aa", true, false},        // brackets sort before letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(natural_less(c.a, c.b), c.a_first) << c.a << " < " << c.b;
    EXPECT_EQ(natural_less(c.b, c.a), c.b_first) << c.b << " < " << c.a;
  }
}

TEST(NaturalOrder, TextsThatAreNotUtf8CompareByTheirReplacedForm) {
  const fs::path ff(std::string("p2\xff.jpg"));
  const fs::path fe(std::string("p2\xfe.jpg"));
  EXPECT_TRUE(natural_less(ff, "p10.jpg"));
  // Both read as p2\uFFFD.jpg: neither sorts first, and a stable sort keeps their order.
  EXPECT_FALSE(natural_less(ff, fe));
  EXPECT_FALSE(natural_less(fe, ff));
  std::vector<fs::path> pages = {ff, fe, "p1.jpg"};
  sort_natural(pages);
  EXPECT_EQ(pages, (std::vector<fs::path>{"p1.jpg", ff, fe}));
}

TEST(NaturalOrder, SortsPageListsNaturally) {
  std::vector<fs::path> pages = {"dir/p10.jpg", "dir/p2.jpg", "dir/p007.jpg",
                                 "dir/p7.jpg",  "dir/P1.jpg", "dir/p1.jpg"};
  sort_natural(pages);
  const std::vector<fs::path> expected = {"dir/P1.jpg",  "dir/p1.jpg", "dir/p2.jpg",
                                          "dir/p007.jpg", "dir/p7.jpg", "dir/p10.jpg"};
  EXPECT_EQ(pages, expected);
}

}  // namespace
}  // namespace vantorix::orchestrator
