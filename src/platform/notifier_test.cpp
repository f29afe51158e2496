/*
 * Tests the inotify directory notifier. A Collector gathers the paths from each ChangeResult and
 * lets a test block until a given path shows up. A HandlerProbe notices, through a weak_ptr to a
 * token its handler owns, when the notifier has destroyed that handler, and it counts the errors
 * the handler received. Each test works in a fresh folder named after the process id and the test,
 * made in SetUp and removed in TearDown.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace vantorix::platform;

namespace {

// Collects the notifier's paths and waits for an expected one.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<fs::path> paths;

  void operator()(ChangeResult result) {
    // Errors are dropped here, so a failing notifier shows up as a wait_for that never returns
    // rather than as a failed assertion.
    if (!result) return;
    std::lock_guard lock(mutex);
    paths.insert(result->paths.begin(), result->paths.end());
    // notify_all runs while the mutex is still held, so a waiter's predicate sees the paths just
    // inserted.
    changed.notify_all();
  }
  bool wait_for(const fs::path& path) {
    std::unique_lock lock(mutex);
    // A change never reported holds the test until its time limit.
    changed.wait(lock, [&] { return paths.contains(path); });
    // It returns only once the path has arrived; there is no false result.
    return true;
  }
  bool seen(const fs::path& path) {
    std::lock_guard lock(mutex);
    return paths.contains(path);
  }
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel runs and different tests apart, and remove_all clears
    // what an earlier run with the same pid left behind.
    dir_ = fs::temp_directory_path() / ("vantorix-notify-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(NotifierTest, ReportsWritesRenamesAndRemovalsButNotReading) {
  Collector collector;
  // old.txt is written before the watch starts, so its creation is never reported; only the later
  // read could add it.
  std::ofstream(dir_ / "old.txt") << "x";
  auto notifier = make_directory_notifier([&](ChangeResult r) { collector(std::move(r)); });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE((*notifier)->watch(dir_, false));

  { std::ifstream in(dir_ / "old.txt"); std::string s; in >> s; }
  std::ofstream(dir_ / "new.txt") << "x";
  EXPECT_TRUE(collector.wait_for(dir_ / "new.txt"));
  fs::rename(dir_ / "new.txt", dir_ / "renamed.txt");
  EXPECT_TRUE(collector.wait_for(dir_ / "renamed.txt"));
  fs::remove(dir_ / "renamed.txt");
  std::ofstream(dir_ / "sub" / "deep.txt") << "x";
  // Events from one inotify queue arrive in order, so once last.txt is seen, any event for
  // deep.txt would already have come.
  std::ofstream(dir_ / "last.txt") << "x";
  EXPECT_TRUE(collector.wait_for(dir_ / "last.txt"));
  EXPECT_FALSE(collector.seen(dir_ / "old.txt")) << "reading is not a change";
  EXPECT_FALSE(collector.seen(dir_ / "sub" / "deep.txt")) << "not recursive";
}

TEST_F(NotifierTest, RecursiveWatchFollowsNewFolders) {
  Collector collector;
  auto notifier = make_directory_notifier([&](ChangeResult r) { collector(std::move(r)); });
  ASSERT_TRUE(notifier);
  ASSERT_TRUE((*notifier)->watch(dir_, true));
  std::ofstream(dir_ / "sub" / "a.txt") << "x";
  EXPECT_TRUE(collector.wait_for(dir_ / "sub" / "a.txt"));
  fs::create_directories(dir_ / "made");
  EXPECT_TRUE(collector.wait_for(dir_ / "made"));
  // made is created after the watch began, so a report for b.txt shows that the recursive watch
  // took in the new folder.
  std::ofstream(dir_ / "made" / "b.txt") << "x";
  EXPECT_TRUE(collector.wait_for(dir_ / "made" / "b.txt"));
}

TEST_F(NotifierTest, AMissingFolderCannotBeWatched) {
  auto notifier = make_directory_notifier([](ChangeResult) {});
  ASSERT_TRUE(notifier);
  auto watched = (*notifier)->watch(dir_ / "missing", false);
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), "No such file or directory (os error 2)");
}

}  // namespace

namespace {

// A handler that notes errors and holds a token, whose expiry shows the notifier let go of it.
struct HandlerProbe {
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  std::shared_ptr<std::atomic<int>> errors = std::make_shared<std::atomic<int>>(0);

  ChangeHandler handler() {
    // The token is moved into the handler, which empties the probe's own shared_ptr; after that,
    // only the notifier's copy of the handler keeps `alive` from expiring.
    return [token = std::move(token), errors = errors](ChangeResult result) {
      if (!result) ++*errors;
    };
  }
  // Whether the notifier lets go of the handler within a limit far longer than that takes on
  // a busy machine.
  bool let_go() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!alive.expired()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(NotifierTest, EndsTheWatchWhenTheFolderGoesOrReadingFails) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> end;
  } cases[] = {
      {"removed", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"moved away", [](const fs::path& folder) { fs::rename(folder, folder.string() + "-moved"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / c.what;
    fs::create_directories(folder / "inner");
    HandlerProbe probe;
    auto notifier = make_directory_notifier(probe.handler());
    ASSERT_TRUE(notifier);
    ASSERT_TRUE((*notifier)->watch(folder, true));
    fs::remove_all(folder / "inner");  // a folder below the registered one does not end it
    // The pause gives the notifier time to end the watch by mistake before the check that it still
    // holds the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(probe.alive.expired());
    c.end(folder);
    EXPECT_TRUE(probe.let_go());
    EXPECT_EQ(*probe.errors, 0);
  }

  // Reading a folder instead of inotify's events fails at once.
  HandlerProbe probe;
  // A directory descriptor stands in for inotify, so the first read fails: the handler gets
  // exactly one error and is then destroyed.
  auto notifier = detail::make_directory_notifier_reading(
      Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), probe.handler());
  ASSERT_TRUE(notifier);
  EXPECT_TRUE(probe.let_go());
  EXPECT_EQ(*probe.errors, 1);
}

}  // namespace
