// The target-size search with a real encoder: the quality it settles on gives a file that
// really fits, and one that cannot fit is made at the lowest quality with a caveat. The
// command line offers no size limit of its own, so the conversion is asked directly.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "orchestrator/orchestrator.h"
#include "support.h"

namespace real_engines {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using TargetSizeTest = RealEngineTest;

struct SizeCase {
  std::string target;
  std::uint64_t max_bytes;
  bool fits;
};

TEST_F(TargetSizeTest, SearchFindsAQualityThatMeetsTheLimit) {
  REQUIRE_TOOLS("ffmpeg", "vips", "vipsheader");
  const fs::path detail = sample("detail.png");
  ASSERT_FALSE(HasFailure());
  const SizeCase cases[] = {
      {"jpg", 40000, true},
      {"webp", 25000, true},
      {"jpg", 600, false},  // not even quality 10 gets a 640 x 480 picture this small
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} under {} bytes", c.target, c.max_bytes));
    vantorix::orchestrator::ConvertRequest request;
    request.input = detail;
    request.target = c.target;
    request.origin = origin_;
    request.output = dir_ / fmt::format("fit-{}.{}", c.max_bytes, c.target);
    request.options.target_max_bytes = c.max_bytes;
    std::vector<std::string> caveats;
    request.progress = [&](vantorix::orchestrator::ProgressEvent event) {
      if (auto* caveat = std::get_if<vantorix::orchestrator::ProgressEvent::Caveat>(&event.value)) {
        caveats.push_back(caveat->text);
      }
    };
    const auto outcome = vantorix::orchestrator::convert_file(request);
    ASSERT_TRUE(outcome) << outcome.error();
    const auto size = fs::file_size(*outcome);
    EXPECT_EQ(sh("vipsheader -f width '" + outcome->string() + "'"), "640");
    if (c.fits) {
      EXPECT_LE(size, c.max_bytes);
      // The best quality that fits, not merely one that does: far above the floor.
      EXPECT_GT(size, c.max_bytes / 2);
      EXPECT_THAT(caveats, IsEmpty());
    } else {
      EXPECT_GT(size, c.max_bytes);
      EXPECT_THAT(caveats, ElementsAre(fmt::format(
                               "Couldn't get under {} B \xE2\x80\x94 saved the smallest version (quality 10).",
                               c.max_bytes)));
    }
  }
}

}  // namespace
}  // namespace real_engines
