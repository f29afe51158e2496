/*
 * Tests template rendering against a fixed clock, the collision-policy texts, and
 * unique_output_path inside a temporary folder that holds prepared files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/common.h"

namespace vantorix::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A fixed UTC reading of 2026-03-07 09:15:05, so the date and time placeholders render the same on
// every run.
const system_clock::time_point CLOCK = sys_days{2026y / March / 7} + 9h + 15min + 5s;

TEST(RenderOutputName, Templates) {
  // A clock reading before 1970, to exercise the clamp to the epoch.
  const system_clock::time_point before_1970 = sys_days{1969y / July / 20} + 20h;
  struct Case {
    const char* template_;
    const char* stem;
    std::optional<std::uint32_t> counter;
    system_clock::time_point now;
    const char* expected;
  } cases[] = {
      {"   ", "photo", {}, CLOCK, "photo"},
      {"", "photo", {}, CLOCK, "photo"},
      {"{name}_{n}", "photo", {}, CLOCK, "photo_1"},
      {"{name}_{n}", "photo", 42, CLOCK, "photo_42"},
      {"{date}-{time}", "photo", {}, CLOCK, "2026-03-07-091505"},
      {"{date}-{time}", "photo", {}, before_1970, "1970-01-01-000000"},
      {"{name}/{date}", "photo", {}, CLOCK, "photo-2026-03-07"},
      {"a\\b", "photo", {}, CLOCK, "a-b"},
      {"...", "photo", {}, CLOCK, "photo"},
      {".{name}.", "photo", {}, CLOCK, "photo"},
      {"{name}", "..x..", {}, CLOCK, "x"},
      {"{name}", "{time}x", {}, CLOCK, "091505x"},
      {"{name}", "{name}x", {}, CLOCK, "{name}x"},
      {"{other}", "photo", {}, CLOCK, "{other}"},
      {" {name} ", "photo", {}, CLOCK, "photo"},
      {". {name} .", "photo", {}, CLOCK, " photo "},  // only dots go in the second pass
      {"...", "", {}, CLOCK, ""},
      {"\u3000{n}\u3000", "photo", 7, CLOCK, "7"},  // Unicode white space
  };
  for (const auto& c : cases) {
    // The message names the template and the stem, so a failing row can be found in the table.
    EXPECT_EQ(render_output_name(c.template_, c.stem, c.counter, c.now), c.expected)
        << "template \"" << c.template_ << "\" stem \"" << c.stem << "\"";
  }
}

TEST(RenderOutputName, SubSecondClockFloorsToTheSecond) {
  // 999ms past the second still floors to 09:15:05.
  EXPECT_EQ(render_output_name("{time}", "x", {}, CLOCK + 999ms), "091505");
  // 23:59 on a leap day checks that the floor to days lands on the same date.
  EXPECT_EQ(render_output_name("{date}", "x", {}, sys_days{2000y / February / 29} + 23h + 59min),
            "2000-02-29");
}

TEST(CollisionPolicyText, RoundTrips) {
  for (auto policy : {CollisionPolicy::Suffix, CollisionPolicy::Overwrite, CollisionPolicy::Skip}) {
    EXPECT_EQ(parse_collision_policy(collision_policy_text(policy)), policy);
  }
  // Parsing is case-sensitive, so a capitalized name is rejected.
  EXPECT_EQ(parse_collision_policy("Skip"), std::nullopt);
}

class UniqueOutputPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantorix-names-XXXXXX";
    // Each test gets a fresh folder, so files left by one test cannot change another's free name.
    root_ = ::mkdtemp(pattern);
    out_ = root_ / "out";
    fs::create_directory(out_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const std::string& name) { std::ofstream(out_ / name) << "x"; }

  fs::path root_;
  fs::path out_;
};

TEST_F(UniqueOutputPath, PicksTheFirstFreeNumberedName) {
  struct Case {
    std::vector<std::string> present;
    std::string given;
    std::string expected;
  } cases[] = {
      {{}, "a.png", "a.png"},
      {{"a.png", "a (1).png"}, "a.png", "a (2).png"},
      {{".config"}, ".config", ".config (1)"},
      {{"photo.small.png"}, "photo.small.png", "photo.small (1).png"},
      {{"name."}, "name.", "name (1)."},
      {{"README"}, "README", "README (1)"},
      {{"\xff\xfe.png"}, "\xff\xfe.png", "output (1).png"},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.present) touch(name);
    // The expected names show that the numbered candidate keeps the given folder.
    EXPECT_EQ(unique_output_path(out_ / c.given), out_ / c.expected) << c.given;
    // The folder is emptied after each case, so every case sees only its own files.
    fs::remove_all(out_);
    fs::create_directory(out_);
  }
}

TEST_F(UniqueOutputPath, BareRelativeNameStaysRelative) {
  const fs::path previous = fs::current_path();
  // The working folder belongs to the whole process and is put back at the end of the test.
  fs::current_path(out_);
  touch("b.txt");
  // A bare name has an empty folder, so the answer stays "b (1).txt" with no "./" in front.
  EXPECT_EQ(unique_output_path("b.txt"), fs::path("b (1).txt"));
  fs::current_path(previous);
}

}  // namespace
}  // namespace vantorix::common
