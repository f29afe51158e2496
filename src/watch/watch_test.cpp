// The watch loop driven by a fake notifier, clock and converter, so its settle rules run
// without waiting for real time to pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "watch/watch.h"

namespace fs = std::filesystem;
using namespace vantorix;
using namespace std::chrono_literals;

namespace {

// Stands in for the platform notifier and never produces events on its own; the test calls the
// stored handler through `change`. It shares the fixture's handler slot, so the loop's channel
// stays open until the test clears that slot.
class FakeNotifier final : public platform::DirectoryNotifier {
 public:
  explicit FakeNotifier(std::shared_ptr<platform::ChangeHandler> slot) : slot_(std::move(slot)) {}
  std::expected<void, std::string> watch(const fs::path& folder, bool) override {
    // This is the same text that StartFailuresComeBeforeAnyEvent expects to see inside the "watch
    // error" message.
    if (!fs::exists(folder)) return std::unexpected(std::string("No such file or directory (os error 2)"));
    return {};
  }
 private:
  std::shared_ptr<platform::ChangeHandler> slot_;
};

class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process id and the test name, so concurrent runs and separate
    // tests never share a folder.
    dir_ = fs::temp_directory_path() / ("vantorix-watch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "in");
    preset_.name = "to-pdf";
    preset_.target_fmt = "pdf";

    // The loop sees only the time the test sets in `now_`. Every read is counted so that `idle`
    // can tell how far the loop has got.
    services_.now_ms = [this] {
      ++clock_reads_;
      return now_.load();
    };
    services_.make_notifier = [this](platform::ChangeHandler handler)
        -> std::expected<std::unique_ptr<platform::DirectoryNotifier>, std::string> {
      std::lock_guard lock(mutex_);
      *handler_ = std::move(handler);
      return std::make_unique<FakeNotifier>(handler_);
    };
    services_.hold_permit = [this](const fs::path&, const std::string&) -> std::shared_ptr<void> {
      // The token records when the permit is let go, to show it outlives the report.
      return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(mutex_);
        released_after_events_.push_back(events_.size());
      });
    };
    services_.convert = [this](const fs::path& input, const fs::path& output, const store::Preset&,
                               const std::string&, const scheduler::CancelFlag&,
                               std::vector<std::string>&) -> std::expected<fs::path, std::string> {
      std::lock_guard lock(mutex_);
      // Each call records the file name and the fake time, so tests can check which files were
      // converted and when.
      converted_.push_back(input.filename().string() + "@" + std::to_string(now_.load()));
      // These two names produce one failure of each kind. Any other input succeeds and echoes its
      // output path.
      if (input.filename() == "noroute.xyz") return std::unexpected(std::string("no route for xyz \u2192 pdf (not wired yet)"));
      if (input.filename() == "unwired.xyz") return std::unexpected(std::string("chain hop a \u2192 b is not wired"));
      return output;
    };
  }
  void TearDown() override {
    // The loop thread refers to fixture members, so it is stopped and joined before any of them
    // are destroyed.
    stop_.set();
    if (loop_.joinable()) loop_.join();
    fs::remove_all(dir_);
  }

  void start(watch::WatchOptions options = {}) {
    // A 1 ms tick makes the loop check the clock often, which keeps the tests fast.
    options.tick_ms = 1;
    loop_ = std::thread([this, options] {
      result_ = watch::run_watch_loop(dir_ / "in", preset_, "origin", options, stop_,
                                      [this](watch::WatchEvent e) {
                                        std::lock_guard lock(mutex_);
                                        events_.push_back(std::move(e));
                                      },
                                      services_);
      done_ = true;
    });
    // Returns once the Watching event has arrived, or once the loop has already ended with a start
    // failure and sends no event at all.
    ASSERT_TRUE(wait_until([&] { return !events_.empty() || done_; }));
  }

  fs::path touch(const std::string& name) {
    const fs::path path = dir_ / "in" / name;
    // A one-byte file is enough to pass the regular-file check.
    std::ofstream(path) << "x";
    return path;
  }
  void change(std::vector<fs::path> paths) {
    std::lock_guard lock(mutex_);
    // An empty slot, after the test has cleared it, makes this a no-op.
    if (*handler_) (*handler_)(platform::ChangeEvent{std::move(paths)});
  }
  // Waits for `done`, within a limit far longer than the loop takes to get there on a busy
  // machine: only a fault keeps it from coming. Whether it came.
  template <class F>
  bool wait_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 1min;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (done()) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Lets the loop run several ticks at the current time, however slowly it is scheduled: each
  // tick reads the clock once, and once more for each changed path it takes in, so after this
  // many reads every change sent before has been taken in and a tick has followed.
  void idle() {
    // Twenty reads cover several ticks, however many paths the last batch carried.
    const std::uint64_t until = clock_reads_.load() + 20;
    while (clock_reads_.load() < until && !done_) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::string> converted() {
    std::lock_guard lock(mutex_);
    return converted_;
  }

  fs::path dir_;
  store::Preset preset_;
  watch::WatchServices services_;
  std::atomic<std::uint64_t> now_{0};
  std::atomic<std::uint64_t> clock_reads_{0};
  std::mutex mutex_;
  std::shared_ptr<platform::ChangeHandler> handler_ = std::make_shared<platform::ChangeHandler>();
  std::vector<std::string> converted_;
  std::vector<watch::WatchEvent> events_;
  std::vector<std::size_t> released_after_events_;
  scheduler::CancelFlag stop_ = scheduler::new_cancel_flag();
  std::thread loop_;
  std::expected<void, watch::WatchError> result_;
  std::atomic<bool> done_{false};
};

TEST(PendingFiles, SettleWhenQuietLongEnough) {
  // At 399 the ages are 399, 299 and 0, all below 400. At 500, a (age 500) and b (age 400) settle,
  // while c (age 0) stays.
  watch::PendingFiles pending{400, {{"/w/b", 100}, {"/w/a", 0}, {"/w/c", 500}}};
  EXPECT_TRUE(watch::take_settled_paths(pending, 399).empty());
  EXPECT_EQ(watch::take_settled_paths(pending, 500), (std::vector<fs::path>{"/w/a", "/w/b"}));
  EXPECT_EQ(pending.changed.size(), 1u);
  // A change time later than now counts as age 0.
  watch::PendingFiles future{0, {{"/w/x", 900}}};
  EXPECT_EQ(watch::take_settled_paths(future, 10).size(), 1u);
}

// The first change is stamped at 0 and the second re-stamps the file at 300. At 600 its age is
// 300, below 400, so nothing happens; at 700 its age is 400 and the file is converted once.
TEST_F(WatchLoopTest, BurstsAreConvertedOnceAfterTheLastChange) {
  start();
  const fs::path file = touch("report.final.docx");
  change({file});
  idle();
  now_ = 300;
  idle();
  change({file});
  idle();
  now_ = 600;
  idle();
  EXPECT_TRUE(converted().empty());
  now_ = 700;
  // The permit is let go on the loop's thread after the report: wait for both.
  ASSERT_TRUE(wait_until([&] { return converted_.size() == 1 && !released_after_events_.empty(); }));
  EXPECT_EQ(converted(), (std::vector<std::string>{"report.final.docx@700"}));
  std::lock_guard lock(mutex_);
  const auto& watching = std::get<watch::WatchEvent::Watching>(events_.at(0).value);
  EXPECT_EQ(watching.outputs, fs::canonical(dir_ / "in" / "converted"));
  const auto& done = std::get<watch::WatchEvent::Converted>(events_.at(1).value);
  // The output keeps only the name up to its first remaining dot: "report.final.docx" is expected
  // to become "report.pdf".
  EXPECT_EQ(done.output, watching.outputs / "report.pdf");
  // The permit was let go only after the Converted event had been reported.
  EXPECT_EQ(released_after_events_, (std::vector<std::size_t>{2}));
}

TEST_F(WatchLoopTest, SettledFilesGoInPathOrderAndIgnoredNamesNever) {
  start();
  fs::create_directories(dir_ / "in" / "folder");
  // Of these, only a.png and b.png are accepted. notes.txt~ and .sketch.png are skipped by name,
  // "folder" is not a regular file and gone.png was never created.
  change({touch("b.png"), touch("a.png"), touch("notes.txt~"), touch(".sketch.png"),
          dir_ / "in" / "folder", dir_ / "in" / "gone.png"});
  // The output folder already exists because the loop creates it before reporting Watching. A file
  // written inside it is rejected by `lies_inside`.
  std::ofstream(dir_ / "in" / "converted" / "out.pdf") << "x";
  change({dir_ / "in" / "converted" / "out.pdf"});
  idle();
  now_ = 400;
  ASSERT_TRUE(wait_until([&] { return converted_.size() >= 2; }));
  // Idling after the wait confirms that no third conversion follows.
  idle();
  EXPECT_EQ(converted(), (std::vector<std::string>{"a.png@400", "b.png@400"}));
}

TEST_F(WatchLoopTest, ExtensionFilterAndFailureKinds) {
  watch::WatchOptions options;
  options.extensions = {"xyz"};
  start(options);
  // photo.PNG fails the extension filter. upper.XYZ is lowercased and matches. The other three
  // events follow path order: noroute.xyz, then unwired.xyz, then upper.XYZ.
  change({touch("photo.PNG"), touch("noroute.xyz"), touch("unwired.xyz"), touch("upper.XYZ")});
  idle();
  now_ = 1000;
  ASSERT_TRUE(wait_until([&] { return events_.size() == 4; }));
  idle();
  std::lock_guard lock(mutex_);
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<watch::WatchEvent::Converted>(events_[3].value));
  // Index 0 is the Watching event, so the three file events sit at 1, 2 and 3.
  EXPECT_TRUE(std::holds_alternative<watch::WatchEvent::Skipped>(events_[1].value));
  const auto& failed = std::get<watch::WatchEvent::Failed>(events_[2].value);
  EXPECT_EQ(failed.message, "chain hop a \u2192 b is not wired");
}

TEST_F(WatchLoopTest, StopsWhenTheChannelClosesOrTheFlagIsSet) {
  start();
  // The clock stays at 0, so a.png can never reach its 400 ms settle time before the channel
  // closes.
  change({touch("a.png")});
  idle();
  {
    std::lock_guard lock(mutex_);
    *handler_ = nullptr;  // the notifier lets go of its only sender
  }
  ASSERT_TRUE(wait_until([&] { return done_.load(); }));
  EXPECT_TRUE(result_);
  EXPECT_TRUE(converted().empty()) << "pending files are not converted";
}

// The platform's own notifier, whose reading of the events fails at once (it reads a folder),
// behind a registration that succeeds.
class UnreadableNotifier final : public platform::DirectoryNotifier {
 public:
  // Only keeps the inner notifier alive, so that its reading goes on for as long as this notifier
  // does; `watch` registers nothing.
  explicit UnreadableNotifier(std::unique_ptr<platform::DirectoryNotifier> inner)
      : inner_(std::move(inner)) {}
  std::expected<void, std::string> watch(const fs::path&, bool) override { return {}; }

 private:
  std::unique_ptr<platform::DirectoryNotifier> inner_;
};

// In both cases the channel must close with no change reaching the sink. The test expects the loop
// to end with success after the Watching event alone.
TEST_F(WatchLoopTest, EndsWhenTheFolderGoesAwayOrTheEventsCannotBeRead) {
  struct Case {
    const char* what;
    bool unreadable;
  } cases[] = {{"the watched folder is removed", false}, {"reading the events fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case removes "in", so it is recreated before each run.
    fs::create_directories(dir_ / "in");
    done_ = false;
    if (c.unreadable) {
      services_.make_notifier = [this](platform::ChangeHandler handler)
          -> std::expected<std::unique_ptr<platform::DirectoryNotifier>, std::string> {
        platform::Fd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto inner = platform::detail::make_directory_notifier_reading(std::move(folder),
                                                                       std::move(handler));
        if (!inner) return std::unexpected(inner.error());
        return std::make_unique<UnreadableNotifier>(std::move(*inner));
      };
    } else {
      services_.make_notifier = platform::make_directory_notifier;
    }
    start();
    if (!c.unreadable) fs::remove_all(dir_ / "in");
    ASSERT_TRUE(wait_until([&] { return done_.load(); }));
    // Assigning a new thread to a `loop_` that is still joinable would call std::terminate, so the
    // thread is joined before the next `start`.
    loop_.join();
    EXPECT_TRUE(result_);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events_.size(), 1u) << "only the Watching event";
    // The events are cleared so that the next `start` waits for its own Watching event.
    events_.clear();
  }
}

TEST_F(WatchLoopTest, StopFlagEndsTheLoopWithFilesPending) {
  start();
  change({touch("a.png")});
  idle();
  // The time is moved past the settle time only after the stop flag is set. The check before each
  // file then keeps a.png from being converted even if the loop reads the new time first.
  stop_.set();
  now_ = 5000;
  ASSERT_TRUE(wait_until([&] { return done_.load(); }));
  EXPECT_TRUE(result_);
  EXPECT_TRUE(converted().empty());
}

TEST_F(WatchLoopTest, StartFailuresComeBeforeAnyEvent) {
  std::ofstream(dir_ / "blocker") << "a file where a folder must go";
  // The surrounding spaces are trimmed by the loop. Creating a folder under a regular file then
  // fails with ENOTDIR, so no event is ever sent.
  preset_.out_dir = "  " + (dir_ / "blocker" / "out").string() + " ";
  start();
  ASSERT_TRUE(wait_until([&] { return done_.load(); }));
  ASSERT_FALSE(result_);
  EXPECT_EQ(watch::fmt_watch_error(result_.error()), "Not a directory (os error 20)");
  loop_.join();
  // The flag is reset so the second `start` waits for the second run to finish.
  done_ = false;

  preset_.out_dir = (dir_ / "elsewhere").string();
  // The output folder can still be created, so this time it is FakeNotifier's registration that
  // fails.
  fs::remove_all(dir_ / "in");
  start();
  ASSERT_TRUE(wait_until([&] { return done_.load(); }));
  ASSERT_FALSE(result_);
  EXPECT_EQ(watch::fmt_watch_error(result_.error()), "watch error: No such file or directory (os error 2)");
  // Neither start failure produced any event.
  EXPECT_TRUE(events_.empty());
}

}  // namespace
