// The move of an extraction's checked entries into its target: what is refused before any
// entry lands, where the files an update replaces go, and how deep a tree it walks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "orchestrator/flow_steps.h"
#include "orchestrator/rename_refusal_test_support.h"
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
      if (exchange_refused) refused = testing::refuse_rename_flags_in_this_thread();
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

// Runs the move on a thread of its own (where a seccomp filter a hook sets stays), with
// `hook` called at each stage; whether `refused` was set by the hook is the caller's.
std::expected<void, std::string> move_with_hook(const fs::path& tree, const fs::path& target,
                                                std::function<void(detail::MoveStage, const std::string&)> hook,
                                                const KeepTree& keep = {}) {
  std::expected<void, std::string> moved;
  detail::set_entry_move_hook(std::move(hook));
  std::thread([&] { moved = move_extracted_entries(tree, target, "changed.tar", keep); }).join();
  detail::set_entry_move_hook({});
  return moved;
}

// The target may change between the plan and the move: a file the archive replaces becomes a
// folder (before its exchange, or with the archive's file then taken away as well), or a folder
// both hold is moved away. The move fails, saying so, and every entry of the user's stays
// whole where the user put it; the tree, which the extraction then removes, holds none of it.
TEST_F(EntryMoveTest, TheTargetChangedBetweenThePlanAndTheMoveLosesNothing) {
  using detail::MoveStage;
  const auto file_becomes_folder = [this] {
    fs::remove(target() / "a.txt");
    write_file(target() / "a.txt" / "mine.txt", "mine");
  };
  struct Case {
    const char* what;
    const char* in_tree;  // beside a.txt, which replaces the target's a.txt
    std::function<void(MoveStage, const std::string&)> hook;
    const char* message;
    std::vector<std::string> target_after;
  };
  const Case cases[] = {
      {"a file became a folder", nullptr,
       [&](MoveStage stage, const std::string&) {
         if (stage == MoveStage::Planned) file_becomes_folder();
       },
       "cannot move a.txt: the file it replaces became a folder meanwhile, which stays as it is",
       {"a.txt/", "a.txt/mine.txt=mine"}},
      {"a file became a folder, and the archive's file was taken away once exchanged", nullptr,
       [&](MoveStage stage, const std::string&) {
         if (stage == MoveStage::Planned) file_becomes_folder();
         if (stage == MoveStage::Exchanged) fs::remove(target() / "a.txt");
       },
       "cannot move a.txt: the file it replaces became a folder meanwhile, which stays as it is",
       {"a.txt/", "a.txt/mine.txt=mine"}},
      {"a folder both hold was moved away", "sub/new.txt",
       [&](MoveStage stage, const std::string&) {
         if (stage == MoveStage::Planned) fs::rename(target() / "sub", target() / "away");
       },
       "cannot open sub in the target: No such file or directory",
       {"a.txt=new", "away/", "away/mine.txt=mine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tree());
    fs::remove_all(target());
    write_file(tree() / "a.txt", "new");
    write_file(target() / "a.txt", "old");
    if (c.in_tree != nullptr) {
      write_file(tree() / c.in_tree, "new");
      write_file(target() / "sub" / "mine.txt", "mine");
    }
    const auto moved = move_with_hook(tree(), target(), c.hook);
    ASSERT_FALSE(moved);
    EXPECT_THAT(moved.error(), HasSubstr(c.message));
    EXPECT_EQ(listing(target()), c.target_after);
    EXPECT_EQ(test_support::count_files_reading(tree(), "mine").reading, 0u) << ::testing::PrintToString(listing(tree()));
  }
}

// A folder of the user's that an exchange brought into the tree and that cannot be put back
// (here: no rename is allowed any more) is kept: the caller is asked to keep the tree before
// the move ends, and the message says where the folder is.
TEST_F(EntryMoveTest, AFolderThatCannotBePutBackIsKeptAndNamed) {
  using detail::MoveStage;
  write_file(tree() / "a.txt", "new");
  write_file(target() / "a.txt", "old");
  bool refused = true;
  int kept = 0;
  const auto moved = move_with_hook(
      tree(), target(),
      [&](MoveStage stage, const std::string&) {
        if (stage == MoveStage::Planned) {
          fs::remove(target() / "a.txt");
          write_file(target() / "a.txt" / "mine.txt", "mine");
        }
        if (stage == MoveStage::Exchanged) refused = testing::refuse_rename_flags_in_this_thread();
      },
      [&] {
        ++kept;
        return KeptTree{dir_ / "kept"};
      });
  if (!refused) GTEST_SKIP() << "this system allows no seccomp filter";
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error(), HasSubstr("cannot move a.txt: the file it replaces became a folder meanwhile, which could "
                                       "not be put back (Invalid argument (os error 22)); that folder is kept, with all it holds, at " +
                                       (dir_ / "kept" / "a.txt").string()));
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(listing(tree()), (std::vector<std::string>{"a.txt/", "a.txt/mine.txt=mine"}));
  EXPECT_EQ(listing(target()), std::vector<std::string>{"a.txt=new"});
}

// A folder of the target's moved elsewhere while the walk is in it: going back up by ".."
// would lead into the folder it was moved to, and the next folder's entries would land in
// the one of that name there. The walk sees that ".." is another folder and goes back to its
// place by name.
TEST_F(EntryMoveTest, AFolderMovedAwayDuringTheWalkSendsNoEntryAfterIt) {
  write_file(tree() / "p" / "p.txt", "new");
  write_file(tree() / "q" / "q.txt", "new");
  for (const char* folder : {"p", "q", "away/p", "away/q"}) write_file(target() / folder / "mine.txt", "mine");
  std::string moved_away;
  const auto moved = move_with_hook(tree(), target(), [&](detail::MoveStage stage, const std::string& rel) {
    if (stage != detail::MoveStage::Landed || !moved_away.empty()) return;
    moved_away = rel.substr(0, 1);
    fs::rename(target() / moved_away, target() / "away" / (moved_away + "-moved"));
  });
  ASSERT_TRUE(moved) << moved.error();
  const std::string other = moved_away == "p" ? "q" : "p";
  std::vector<std::string> away = {"p/", "p/mine.txt=mine", "q/", "q/mine.txt=mine", moved_away + "-moved/",
                                   moved_away + "-moved/" + moved_away + ".txt=new", moved_away + "-moved/mine.txt=mine"};
  std::sort(away.begin(), away.end());
  EXPECT_EQ(listing(target() / "away"), away);
  EXPECT_EQ(listing(target() / other), (std::vector<std::string>{"mine.txt=mine", other + ".txt=new"}));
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
