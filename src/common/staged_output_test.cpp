/*
 * Tests staging names, folder creation and commits under each policy inside temporary folders. It
 * also covers a missing staging file, staging entries that are not regular files, a failed rename,
 * a stage dropped before commit, names held by dangling links, and concurrent commits.
 * StagedCommitTest runs the no-replace cases twice, once through renameat2 and once through the
 * forced hard-link fallback. It resets that process-wide switch after each test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/common.h"
#include "common/staged_output_internal.h"

namespace vantorix::common {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // Entries are sorted, so comparisons do not depend on the order the folder lists them in.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class StagedOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantorix-staged-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // out_ is not created here; stage_output or the test itself creates it.
    out_ = root_ / "out";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Acts as the engine would: stages the destination, then writes the content at the staging path,
  // leaving the stage uncommitted.
  StagedOutput staged_with(const fs::path& destination, const std::string& content) {
    auto staged = stage_output(destination);
    EXPECT_TRUE(staged) << staged.error().text();
    write_file(staged->staging_path(), content);
    // The moved-from stage is marked committed by the move, so its destructor deletes nothing.
    return std::move(*staged);
  }

  fs::path root_;
  fs::path out_;
};

// The commits that must not replace a file, run both through the no-replace rename and
// through the hard-link fallback of file systems that lack it.
class StagedCommitTest : public StagedOutputTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    StagedOutputTest::SetUp();
    // A parameter of true sends every no-replace move through link and unlink.
    detail::force_link_fallback(GetParam());
  }
  void TearDown() override {
    // The switch is reset before the base teardown, so later tests in the process use renameat2
    // again.
    detail::force_link_fallback(false);
    StagedOutputTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Moves, StagedCommitTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LinkFallback" : "NoReplaceRename";
                         });

TEST_F(StagedOutputTest, StagingNamesKeepTheExtensionAndCount) {
  const std::string pid = std::to_string(::getpid());
  // This first call also creates out_, the destination's folder.
  auto first = stage_output(out_ / "photo.jpg");
  ASSERT_TRUE(first);
  // The counter is process-wide: read where it stands, then expect each name to take the next.
  const std::string first_name = first->staging_path().filename();
  const std::string prefix = ".photo." + pid + ".";
  ASSERT_TRUE(first_name.starts_with(prefix)) << first_name;
  // stoull stops at the dot after the number, so this reads the counter's current value.
  std::uint64_t n = std::stoull(first_name.substr(prefix.size()));
  EXPECT_EQ(first_name, prefix + std::to_string(n) + ".part.jpg");
  EXPECT_EQ(first->final_path(), out_ / "photo.jpg");
  EXPECT_FALSE(first->committed());

  // Staging keeps the destination's stem as split_name gives it: ".config" gains a second leading
  // dot, an invalid-UTF-8 stem becomes "output", and a bare name is staged in ".".
  struct Case {
    fs::path destination;
    fs::path folder;
    std::string name;  // {} stands for pid.n
  } cases[] = {
      {out_ / "photo.jpg", out_, ".photo.{}.part.jpg"},
      {out_ / "README", out_, ".README.{}.part"},
      {out_ / "name.", out_, ".name.{}.part."},
      {out_ / ".config", out_, "..config.{}.part"},
      {out_ / "\xff.png", out_, ".output.{}.part.png"},
      {"photo.jpg", ".", ".photo.{}.part.jpg"},
  };
  for (const auto& c : cases) {
    auto staged = stage_output(c.destination);
    ASSERT_TRUE(staged);
    std::string name = c.name;
    // Each stage_output call takes the next value of the shared counter, so the expected number
    // rises by one per case.
    name.replace(name.find("{}"), 2, pid + "." + std::to_string(++n));
    EXPECT_EQ(staged->staging_path(), c.folder / name) << c.destination;
    EXPECT_EQ(staged->final_path(), c.destination);
  }
}

TEST_F(StagedOutputTest, StagingCreatesTheFolderWithItsParentsButNoFile) {
  auto staged = stage_output(out_ / "deep" / "er" / "photo.jpg");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(fs::is_directory(out_ / "deep" / "er"));
  // The folders are made, but staging writes no file into them.
  EXPECT_TRUE(fs::is_empty(out_ / "deep" / "er"));
}

TEST_F(StagedOutputTest, StagingFailsWhenTheFolderCannotBeMade) {
  write_file(root_ / "file", "x");
  // "file" is a regular file, so no folder can be created beneath it.
  auto staged = stage_output(root_ / "file" / "sub" / "photo.jpg");
  ASSERT_FALSE(staged);
  EXPECT_FALSE(staged.error().text().empty());
}

TEST_P(StagedCommitTest, CommitUnderEachPolicy) {
  struct Case {
    CollisionPolicy policy;
    std::vector<std::string> present;  // files present before, content "old"
    std::optional<std::string> committed_as;  // none: skipped
    std::string destination_content;
  } cases[] = {
      {CollisionPolicy::Suffix, {}, "photo.jpg", "new"},
      {CollisionPolicy::Overwrite, {}, "photo.jpg", "new"},
      {CollisionPolicy::Skip, {}, "photo.jpg", "new"},
      {CollisionPolicy::Suffix, {"photo.jpg", "photo (1).jpg"}, "photo (2).jpg", "old"},
      {CollisionPolicy::Overwrite, {"photo.jpg"}, "photo.jpg", "new"},
      {CollisionPolicy::Skip, {"photo.jpg"}, std::nullopt, "old"},
  };
  for (const auto& c : cases) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    for (const auto& name : c.present) write_file(out_ / name, "old");
    // The stage is consumed by the commit; if it is not committed, its staging file is deleted
    // when the commit returns.
    auto outcome = commit_staged_output(staged_with(out_ / "photo.jpg", "new"), c.policy);
    ASSERT_TRUE(outcome) << outcome.error().text();
    SCOPED_TRACE(collision_policy_text(c.policy));
    if (c.committed_as) {
      ASSERT_FALSE(outcome->skipped());
      EXPECT_EQ(*outcome->path, out_ / *c.committed_as);
      EXPECT_EQ(read_file(*outcome->path), "new");
    } else {
      EXPECT_TRUE(outcome->skipped());
    }
    // "photo.jpg" holds "new" when the output landed there, and "old" when Suffix moved on or Skip
    // left the file alone.
    EXPECT_EQ(read_file(out_ / "photo.jpg"), c.destination_content);
    // No dot-name remains, so no staging file survives under any policy.
    for (const auto& name : names_in(out_)) EXPECT_FALSE(name.starts_with(".")) << name;
  }
}

TEST_F(StagedOutputTest, CommitWithoutStagingFileIsNotFound) {
  auto staged = stage_output(out_ / "photo.jpg");
  ASSERT_TRUE(staged);
  // Output written under another name does not count; lstat of the staging path fails.
  write_file(out_ / "elsewhere.jpg", "x");  // the engine wrote under another name
  auto outcome = commit_staged_output(std::move(*staged), CollisionPolicy::Suffix);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), base::IoErrorKind::NotFound);
  EXPECT_EQ(outcome.error().text(), "engine produced no output at the staged temp path");
  EXPECT_FALSE(fs::exists(out_ / "photo.jpg"));
}

// An engine taken over by its input could leave a link to a private file, or a FIFO or a
// folder, where its output belongs: none of them may land under the output's name.
TEST_F(StagedOutputTest, OnlyARegularFileIsCommitted) {
  // The file lies outside out_, so it can show that nothing was followed, moved or changed.
  const fs::path secret = root_ / "secret.txt";
  write_file(secret, "private");
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(secret, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(root_ / "missing", p); }},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(root_, p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [&](const fs::path& p) {
         // A folder holding a link to the file: removing it as a tree must neither follow the link
         // nor touch the file.
         fs::create_directories(p / "inner");
         fs::create_symlink(secret, p / "inner" / "link");
       }},
  };
  for (const auto& c : cases) {
    // Every policy is tried because the regular-file check runs before the policy is looked at.
    for (CollisionPolicy policy : {CollisionPolicy::Overwrite, CollisionPolicy::Suffix, CollisionPolicy::Skip}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, collision_policy_text(policy)));
      fs::remove_all(out_);
      fs::create_directories(out_);
      auto staged = stage_output(out_ / "letter.pdf");
      ASSERT_TRUE(staged);
      c.make(staged->staging_path());
      auto outcome = commit_staged_output(std::move(*staged), policy);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), "the engine's output is not a regular file");
      // out_ is empty: the staging entry has been removed and nothing took the output's name.
      EXPECT_TRUE(fs::is_empty(out_));  // nothing committed, the staging entry removed
      EXPECT_EQ(read_file(secret), "private");
      // The "link to a folder" case points at root_, so out_ surviving shows that the removal did
      // not follow the link.
      EXPECT_TRUE(fs::exists(root_ / "out"));
    }
  }
}

TEST_F(StagedOutputTest, FailedRenameLeavesDestinationAndDeletesStagingFile) {
  // Renaming a file over a non-empty folder fails, so Overwrite has to return an error.
  fs::create_directories(out_ / "photo.jpg" / "inside");  // a non-empty folder cannot be replaced
  auto staged = staged_with(out_ / "photo.jpg", "new");
  const fs::path staging = staged.staging_path();
  auto outcome = commit_staged_output(std::move(staged), CollisionPolicy::Overwrite);
  ASSERT_FALSE(outcome);
  // The error carries the errno set by the failed rename.
  EXPECT_NE(outcome.error().os_error(), 0);
  EXPECT_TRUE(fs::is_directory(out_ / "photo.jpg" / "inside"));
  // The consumed stage was never marked committed, so its destruction deleted the staging file.
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(StagedOutputTest, DroppedUncommittedDeletesItsStagingFile) {
  fs::path staging;
  {
    auto staged = staged_with(out_ / "photo.jpg", "half");
    staging = staged.staging_path();
    EXPECT_TRUE(fs::exists(staging));
  }
  EXPECT_FALSE(fs::exists(staging));
  { auto nothing_written = stage_output(out_ / "photo.jpg"); }
  EXPECT_TRUE(fs::is_empty(out_));
}

// A dangling link looks free to the first check; only the move itself can refuse it.
TEST_P(StagedCommitTest, ANameHeldByADanglingLinkIsNotReplaced) {
  struct Case {
    CollisionPolicy policy;
    std::optional<std::string> committed_as;  // none: skipped
  } cases[] = {
      {CollisionPolicy::Suffix, "photo (1).jpg"},
      {CollisionPolicy::Skip, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(collision_policy_text(c.policy));
    fs::remove_all(out_);
    fs::create_directories(out_);
    // stat through this link fails, so the link looks free. For Suffix the move onto "photo.jpg"
    // is refused and the commit goes on to "(1)"; for Skip the refused move counts as a skip.
    fs::create_symlink(root_ / "missing", out_ / "photo.jpg");
    auto outcome = commit_staged_output(staged_with(out_ / "photo.jpg", "new"), c.policy);
    ASSERT_TRUE(outcome) << outcome.error().text();
    if (c.committed_as) {
      ASSERT_FALSE(outcome->skipped());
      EXPECT_EQ(*outcome->path, out_ / *c.committed_as);
    } else {
      EXPECT_TRUE(outcome->skipped());
    }
    // The link is neither replaced nor removed under either policy.
    EXPECT_TRUE(fs::is_symlink(out_ / "photo.jpg"));
    // The link plus the committed file, or the link alone; a third entry would be a leftover
    // staging file.
    EXPECT_EQ(names_in(out_).size(), c.committed_as ? 2u : 1u);  // no staging file left
  }
}

// Many jobs commit "photo.webp" into one folder at the same moment: every output must land
// under a name of its own, none replaced by another.
TEST_P(StagedCommitTest, ConcurrentSuffixCommitsLoseNoOutput) {
  constexpr int jobs = 16;
  // Several rounds give the race more chances to show up.
  for (int round = 0; round < 5; ++round) {
    // out_ is not recreated here; staging the first output creates it again.
    fs::remove_all(out_);
    std::vector<StagedOutput> staged;
    // Every output is staged before any thread starts, so the threads only move out their own
    // elements and never resize the vector.
    for (int i = 0; i < jobs; ++i) staged.push_back(staged_with(out_ / "photo.webp", std::to_string(i)));
    std::vector<std::optional<fs::path>> committed(jobs);
    // The barrier releases all threads together, so the commits overlap.
    std::barrier start(jobs);
    std::vector<std::thread> threads;
    for (int i = 0; i < jobs; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto outcome = commit_staged_output(std::move(staged[i]), CollisionPolicy::Suffix);
        if (outcome && !outcome->skipped()) committed[i] = *outcome->path;
      });
    }
    for (auto& t : threads) t.join();

    std::set<fs::path> paths;
    std::set<std::string> contents;
    for (int i = 0; i < jobs; ++i) {
      ASSERT_TRUE(committed[i]) << "job " << i;
      paths.insert(*committed[i]);
      // Each file still holds the content of its own job, so no commit replaced another's output.
      EXPECT_EQ(read_file(*committed[i]), std::to_string(i));
    }
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(jobs));
    // The folder holds exactly the committed files, with no staging files left.
    EXPECT_EQ(names_in(out_).size(), static_cast<std::size_t>(jobs));
  }
}

TEST_P(StagedCommitTest, ConcurrentSkipCommitsKeepExactlyOne) {
  constexpr int jobs = 8;
  std::vector<StagedOutput> staged;
  for (int i = 0; i < jobs; ++i) staged.push_back(staged_with(out_ / "photo.webp", std::to_string(i)));
  std::atomic<int> committed{0};
  std::atomic<int> skipped{0};
  std::barrier start(jobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < jobs; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto outcome = commit_staged_output(std::move(staged[i]), CollisionPolicy::Skip);
      ASSERT_TRUE(outcome);
      (outcome->skipped() ? skipped : committed)++;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one move claims the name; every other commit sees it through the pre-check or through
  // the refused move.
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(skipped, jobs - 1);
  // Skipped stages are destroyed uncommitted, which deletes their staging files, so only the
  // winner's file remains.
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"photo.webp"});
}

}  // namespace
}  // namespace vantorix::common
