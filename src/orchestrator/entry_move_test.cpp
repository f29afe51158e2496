// The move of an extraction's checked entries into its target: what is refused before any
// entry lands, where the files an update replaces go, and how deep a tree it walks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "orchestrator/flow_steps.h"
#include "test_support.h"

namespace vantorix::orchestrator {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::write_file;

// Every entry below `root`, sorted: "a/" for a folder, "a/b=text" for a file.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    entries.push_back(entry.is_directory() ? rel + "/" : rel + "=" + test_support::read_file(entry.path()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Makes every rename of this thread that asks for RENAME_EXCHANGE or RENAME_NOREPLACE fail as
// a file system that knows neither does; false where the system allows no such filter.
bool refuse_rename_flags_in_this_thread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

class EntryMoveTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::fresh_test_dir("vantorix-entry-move"); }
  void TearDown() override { platform::remove_tree(dir_); }

  fs::path tree() const { return dir_ / "tree"; }
  fs::path target() const { return dir_ / "target"; }

  fs::path dir_;
};

// An entry that cannot take its place fails the move before anything lands, even an entry
// that the move would have placed first (one at the top, before a folder both sides hold).
TEST_F(EntryMoveTest, AnEntryInTheWayFailsTheMoveBeforeAnyEntryLands) {
  struct Case {
    const char* what;
    const char* in_tree;    // below z/, beside a.txt at the top
    const char* in_target;  // below z/
    const char* message;
  };
  const Case cases[] = {
      {"a folder where the archive has a file", "m", "m/mine.txt", "cannot extract z/m: a folder of that name is in the way"},
      {"a file where the archive has a folder", "m/new.txt", "m", "cannot extract z/m: a file of that name is in the way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tree());
    fs::remove_all(target());
    write_file(tree() / "a.txt", "new\n");
    write_file(tree() / "z" / c.in_tree, "new\n");
    write_file(target() / "z" / c.in_target, "mine\n");
    const auto tree_before = listing(tree());
    const auto target_before = listing(target());
    const auto moved = move_extracted_entries(tree(), target(), "way.tar");
    ASSERT_FALSE(moved);
    EXPECT_THAT(moved.error(), HasSubstr(c.message));
    EXPECT_EQ(listing(target()), target_before);
    EXPECT_EQ(listing(tree()), tree_before);
  }
}

// An update adds what the target lacks, replaces files and links, merges folders and leaves
// the target's other entries alone. The files it replaces are not freed during the move (an
// ending waits for it, and freeing may take long): they stay in the tree, whose removal
// frees them, also where the file system refuses the exchange of two entries.
TEST_F(EntryMoveTest, AnUpdateKeepsTheFilesItReplacesInTheTree) {
  for (const bool exchange_refused : {false, true}) {
    SCOPED_TRACE(exchange_refused ? "the file system refuses exchanges" : "entries exchanged");
    fs::remove_all(tree());
    fs::remove_all(target());
    write_file(tree() / "new.txt", "v2");
    write_file(tree() / "same.txt", "v2");
    write_file(tree() / "sub" / "same.txt", "v2");
    write_file(tree() / "sub" / "fresh" / "deep.txt", "v2");
    fs::create_symlink("same.txt", tree() / "sub" / "link");
    write_file(target() / "same.txt", "v1");
    write_file(target() / "keep.txt", "mine");
    write_file(target() / "sub" / "same.txt", "v1");
    write_file(target() / "sub" / "link", "v1");
    write_file(target() / "sub" / "keep.txt", "mine");

    std::expected<void, std::string> moved;
    bool refused = true;
    std::thread([&] {
      if (exchange_refused) refused = refuse_rename_flags_in_this_thread();
      if (refused) moved = move_extracted_entries(tree(), target(), "update.tar");
    }).join();
    if (!refused) GTEST_SKIP() << "this system allows no seccomp filter";
    ASSERT_TRUE(moved) << moved.error();

    EXPECT_EQ(listing(target()), (std::vector<std::string>{"keep.txt=mine", "new.txt=v2", "same.txt=v2", "sub/",
                                                           "sub/fresh/", "sub/fresh/deep.txt=v2", "sub/keep.txt=mine",
                                                           "sub/link=v2", "sub/same.txt=v2"}));
    EXPECT_TRUE(fs::is_symlink(target() / "sub" / "link"));
    const test_support::FileCount replaced = test_support::count_files_reading(tree(), "v1");
    EXPECT_EQ(replaced.reading, 3u) << ::testing::PrintToString(listing(tree()));
    EXPECT_EQ(replaced.files, 3u) << ::testing::PrintToString(listing(tree()));
  }
}

// A tree 700 folders deep, which the target already holds, moves in with a handful of
// descriptors: the walk holds no folder open per level.
TEST_F(EntryMoveTest, ADeepTreeTheTargetHoldsMovesInWithAFewDescriptors) {
  constexpr int kDepth = 700;
  for (const auto& [root, text] : {std::pair{tree(), "v2"}, std::pair{target(), "v1"}}) {
    fs::create_directories(root);
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; depth < kDepth && at >= 0; ++depth) {
      const int file = ::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::write(file, text, 2), 2);
      ::close(file);
      ::mkdirat(at, "d", 0700);
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    ASSERT_GE(at, 0);
    ::close(at);
  }
  // The lowest free descriptor, and eight past it: any further is refused.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto moved = move_extracted_entries(tree(), target(), "deep.tar");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(moved) << moved.error().substr(0, 500);
  const test_support::FileCount count = test_support::count_files_reading(target(), "v2");
  EXPECT_EQ(count.files, std::size_t{kDepth});
  EXPECT_EQ(count.reading, std::size_t{kDepth});
}

}  // namespace
}  // namespace vantorix::orchestrator
