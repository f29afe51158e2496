/*
 * Tests for the data-folder resolution, the temp folder and the scratch folder. Each test changes
 * environment variables only through EnvGuard, which restores them when the guard is destroyed,
 * and works in a folder under the system temp folder that fresh_dir empties first. The scratch
 * naming tests call create_scratch_dir with a fixed pid and a counting clock, so the names are
 * predictable. The ScratchFolder fixture points TMPDIR at its own folder and exercises
 * scratch_dir's caching, re-creation, sharing between threads and fallback.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "paths/paths.h"
#include "paths/scratch.h"

namespace vantorix::paths {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Values are restored last-set first, so a variable set twice in one guard ends with the value
  // it had before the guard.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied, since the pointer from getenv may not survive a later setenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The tag and pid keep parallel runs apart, and the removal clears leftovers of an earlier run.
fs::path fresh_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() /
             fmt::format("vantorix-paths-test-{}-{}", tag, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

const std::nullopt_t unset = std::nullopt;

struct DataDirCase {
  const char* what;
  // own is VANTORIX_APP_DATA_DIR; an empty optional unsets the variable.
  std::optional<std::string> own, appdata, xdg, home;
  std::optional<std::string> expected;  // none: the not-found error
};

TEST(DataFolder, PrecedenceOfTheEnvironment) {
  // "/ad/" joined with "Vantorix" gives "/ad/Vantorix". An empty APPDATA joined with it gives the
  // relative "Vantorix". In the "HOME empty" case, the empty own variable and the empty HOME both
  // count as absent.
  const DataDirCase cases[] = {
      {"own variable wins", "/data/vx", "/ad", "/xdg", "/home/u", "/data/vx"},
      {"own variable relative, kept as is", "rel/dir", unset, unset, unset, "rel/dir"},
      {"own variable empty counts as absent", "", "/ad", unset, "/home/u", "/ad/Vantorix"},
      {"APPDATA with a separator at its end", unset, "/ad/", unset, unset, "/ad/Vantorix"},
      {"APPDATA empty gives a relative folder", unset, "", "/xdg", "/home/u", "Vantorix"},
      {"XDG_DATA_HOME when APPDATA is unset", unset, unset, "/xdg", "/home/u", "/xdg/Vantorix"},
      {"XDG_DATA_HOME empty falls to HOME", unset, unset, "", "/home/u",
       "/home/u/.local/share/Vantorix"},
      {"XDG_DATA_HOME relative is ignored", unset, unset, "rel", "/home/u",
       "/home/u/.local/share/Vantorix"},
      {"HOME alone", unset, unset, unset, "/home/u", "/home/u/.local/share/Vantorix"},
      {"nothing set", unset, unset, unset, unset, unset},
      {"HOME empty", "", unset, unset, "", unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The guard is made inside the loop, so each case starts from the environment as it was before
    // the test.
    EnvGuard env;
    env.set("VANTORIX_APP_DATA_DIR", c.own);
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = app_data_dir();
    auto db = database_path();
    auto packs = packs_dir();
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << dir.error().text();
      EXPECT_EQ(dir->native(), *c.expected);
      ASSERT_TRUE(db && packs);
      EXPECT_EQ(db->native(), *c.expected + "/vantorix.db");
      EXPECT_EQ(packs->native(), *c.expected + "/packs");
    } else {
      // All three results carry the same error, since database_path and packs_dir pass on the
      // error from app_data_dir.
      for (const auto* result : {&dir, &db, &packs}) {
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind(), base::IoErrorKind::NotFound);
        EXPECT_EQ(result->error().text(), "could not resolve a home/data directory");
      }
    }
  }
}

TEST(DataFolder, ResolvingCreatesNothing) {
  auto root = fresh_dir("nocreate");
  EnvGuard env;
  env.set("VANTORIX_APP_DATA_DIR", (root / "data").string());
  ASSERT_TRUE(database_path() && packs_dir());
  EXPECT_FALSE(fs::exists(root / "data"));
  fs::remove_all(root);
}

TEST(TempFolder, TmpdirOrTmp) {
  EnvGuard env;
  env.set("TMPDIR", "/some/where");
  EXPECT_EQ(temp_dir(), "/some/where");
  env.set("TMPDIR", "");
  EXPECT_EQ(temp_dir(), "/tmp");
  env.set("TMPDIR", unset);
  EXPECT_EQ(temp_dir(), "/tmp");
}

TEST(ScratchNames, FormAndRetriesOnTakenNames) {
  auto base = fresh_dir("names");
  int readings = 0;
  // The clock returns 0, 100, 200 and so on, so attempt k reads 100*k. Names 0 to 6 are taken,
  // which leads to "vantorix-42-700-7" after 8 readings.
  auto nanos = [&] { return static_cast<std::uint32_t>(100 * readings++); };
  // Attempts 0 to 6 meet a taken name; each reads the clock anew.
  for (int attempt = 0; attempt < 7; ++attempt) {
    fs::create_directory(base / fmt::format("vantorix-42-{}-{}", 100 * attempt, attempt));
  }
  auto made = create_scratch_dir(base, 42, nanos);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(*made, base / "vantorix-42-700-7");
  EXPECT_EQ(readings, 8);
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the scratch folder must be private";
  fs::remove_all(base);
}

TEST(ScratchNames, GivesUpAfterEightTakenNames) {
  auto base = fresh_dir("full");
  // The clock always reads 0, so all eight names are taken. Exactly eight readings and no "-8"
  // folder show that the function gives up without a ninth attempt.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::create_directory(base / fmt::format("vantorix-7-0-{}", attempt));
  }
  int readings = 0;
  auto made = create_scratch_dir(base, 7, [&] {
    ++readings;
    return 0u;
  });
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(readings, 8);
  EXPECT_EQ(made.error().kind(), base::IoErrorKind::AlreadyExists);
  EXPECT_EQ(made.error().text(), "could not create a private scratch directory in the temp dir");
  EXPECT_FALSE(fs::exists(base / "vantorix-7-0-8"));
  fs::remove_all(base);
}

TEST(ScratchNames, OtherFailuresEndAtOnce) {
  auto base = fresh_dir("missing");
  int readings = 0;
  // mkdir fails with ENOENT in a missing base, which ends the loop after one reading.
  auto made = create_scratch_dir(base / "absent", 7, [&] {
    ++readings;
    return 0u;
  });
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), base::IoErrorKind::NotFound);
  EXPECT_EQ(readings, 1);
  fs::remove_all(base);
}

TEST(ScratchNames, ClockReadingIsAWholeMultipleOfHundredBelowOneSecond) {
  for (int i = 0; i < 100; ++i) {
    auto n = clock_sub_second_nanos();
    EXPECT_EQ(n % 100, 0u);
    EXPECT_LT(n, 1'000'000'000u);
  }
}

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fresh_dir("scratch");
    env_.set("TMPDIR", tmp_.string());
  }
  // fresh_dir gives the same path in each test of this fixture. Removing it here means any folder
  // cached by an earlier test is gone, so the next scratch_dir call makes a new one.
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_;
  EnvGuard env_;
};

TEST_F(ScratchFolder, ReusedWhileItExistsAndMadeAnewWhenGone) {
  auto first = scratch_dir();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->parent_path(), tmp_);
  EXPECT_TRUE(first->filename().string().starts_with(fmt::format("vantorix-{}-", ::getpid())));
  EXPECT_EQ(scratch_dir().value(), *first);
  EXPECT_EQ(scratch_path("item"), *first / "item");

  fs::remove(*first);
  auto second = scratch_dir();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(fs::is_directory(*second));
  EXPECT_NE(*second, *first);

  // A plain file in the cached folder's place is not handed out as the scratch folder.
  fs::remove(*second);
  // A plain file now stands at the cached path.
  std::ofstream(*second) << "x";
  auto third = scratch_dir();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(fs::is_directory(*third));
  EXPECT_NE(*third, *second);
}

TEST_F(ScratchFolder, ThreadsCallingAtOnceShareOneFolder) {
  std::vector<fs::path> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = scratch_dir().value_or(fs::path()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& path : seen) EXPECT_EQ(path, seen.front());
  // Only one folder exists because the calls are serialised and the later ones reuse the first
  // thread's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()), 1);
}

TEST_F(ScratchFolder, TempFolderStandsInWhenNoScratchFolderCanBeMade) {
  // Drop whatever an earlier call cached, then point the temp folder somewhere unusable.
  if (auto old = scratch_dir()) fs::remove_all(*old);
  auto unusable = tmp_ / "not-a-folder";
  std::ofstream(unusable) << "x";
  env_.set("TMPDIR", unusable.string());
  // mkdir below a plain file fails, so no scratch folder can be made, and scratch_path falls back
  // to TMPDIR joined with the name.
  EXPECT_FALSE(scratch_dir().has_value());
  EXPECT_EQ(scratch_path("work.png"), unusable / "work.png");
}

}  // namespace
}  // namespace vantorix::paths
