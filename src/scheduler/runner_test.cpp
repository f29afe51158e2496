/*
 * Checks run_engine against small fake engine programs kept under tests/fake-engines in the source
 * tree, along with the helpers time_limit_for, apply_engine_env and free_space_margin. Each
 * fixture test makes its own temporary folder and input file, builds a Route with route() and an
 * EngineRun with engine_run(), then checks the returned path or error text, the progress fractions
 * it recorded and what is left in the output folder. Tests that cancel a run start a second thread
 * that waits for a pid file written by the fake engine before setting the cancel flag. The
 * fixture's TearDown removes the whole folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "scheduler/scheduler.h"
#include "support/test_support.h"

namespace vantorix::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::CollisionPolicy;
using common::ConvertError;
using engine_registry::Engine;
using engine_registry::RouteWeight;

// Reads the whole file into one string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on newlines with getline, so a trailing newline does not add an empty last element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The id a fake engine wrote to `pid_file`, which it writes elsewhere and renames: a file there
// is whole. 0 when there is none.
pid_t written_pid(const fs::path& pid_file) {
  // A failed extraction leaves or sets pid to 0, so a missing or unreadable file gives 0 and
  // callers can ASSERT_GT on it.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  return pid;
}

// Holds per-test paths and the recorded progress, and owns the strings that routes point into.
class RunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so each test gets a folder of its own; root_ copies
    // the name before the buffer goes out of scope.
    char pattern[] = "/tmp/vantorix-runner-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // out_ is not created here; staging the output makes it, as MissingProgramFailsToSpawn checks.
    out_ = root_ / "out";
    input_ = root_ / "in.png";
    // The input must exist so that run_engine can resolve it to its canonical path.
    std::ofstream(input_) << "pixels";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A route to one of the fake wrappers; the texts live as long as the test.
  engine_registry::Route route(std::string program, std::vector<std::string> args,
                               bool progress_on_stdout = false) {
    // The Route is filled from views into these strings, so they must outlive it; a deque keeps
    // earlier elements where they are when one is appended, which a vector would not.
    auto& texts = texts_.emplace_back();
    texts.push_back(std::move(program));
    for (auto& arg : args) texts.push_back(std::move(arg));
    // The views skip element 0, the program, and cover only the arguments.
    auto& views = views_.emplace_back(texts.begin() + 1, texts.end());
    engine_registry::Route r;
    r.source = "png";
    r.target = "jpg";
    r.program = texts.front();
    r.args = views;
    // This engine's display text is the `Libvips` in every expected failure text below.
    r.engine = Engine::Libvips;
    // With no timeout in the options, time_limit_for gives a Light route the 600s limit checked in
    // TimeLimitFor.
    r.class_ = RouteWeight::Light;
    r.progress_on_stdout = progress_on_stdout;
    return r;
  }

  EngineRun engine_run(engine_registry::Route r) {
    EngineRun run;
    run.route = r;
    // The route's program path is resolved against this folder, e.g. bin/convert under
    // tests/fake-engines.
    run.engine_root = fs::path(VANTORIX_SOURCE_DIR) / "tests" / "fake-engines";
    run.input = input_;
    run.output = out_ / "photo.jpg";
    // Every reported fraction is appended, so tests compare the whole sequence, starting with the
    // 0.0 run_engine reports first.
    run.progress = [this](float f) { progress_.push_back(f); };
    return run;
  }

  // A success is itself a test failure here; it then yields an empty string so the caller's
  // comparison fails too.
  std::string error_text(const std::expected<fs::path, ConvertError>& result) {
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : common::display_convert_error(result.error());
  }

  // What the run left in the output folder besides `keep`.
  std::vector<std::string> leftovers() {
    // Lists every entry in out_: the committed output and any staging file left behind; empty when
    // out_ was never made.
    std::vector<std::string> names;
    if (!fs::exists(out_)) return names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename());
    return names;
  }

  fs::path root_;
  fs::path out_;
  fs::path input_;
  std::vector<float> progress_;
  std::deque<std::vector<std::string>> texts_;
  std::deque<std::vector<std::string_view>> views_;
};

TEST_F(RunEngine, PassesArgumentsAndEnvironmentAndCommits) {
  // Only an argument that is exactly "{input}" or "{output}" is replaced; "--out={output}" and
  // "{input} " with its trailing space reach the engine unchanged.
  EngineRun run = engine_run(
      route("bin/convert", {"{input}", "{output}", "--out={output}", "{input} ", "plain text"}));
  run.options.quality = 80;
  run.options.resolution = 300;
  run.options.ocr_lang = "eng+deu";
  // Only keys made of A-Z, 0-9 and _ become MC_ variables: QUALITY and MODE_2 pass, while lower,
  // WITH-HYPHEN and the empty key are dropped.
  run.options.extra = {{"QUALITY", "90"}, {"MODE_2", "fast"}, {"lower", "x"},
                       {"WITH-HYPHEN", "x"}, {"", "x"}};
  auto result = run_engine(run);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(*result, out_ / "photo.jpg");

  auto lines = lines_of(read_file(*result));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], fs::canonical(input_).string());
  // The engine writes to a hidden staging name beside the destination, such as
  // .photo.<something>.part.jpg, not to photo.jpg itself.
  EXPECT_TRUE(lines[1].starts_with((out_ / ".photo.").string())) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(".part.jpg")) << lines[1];
  const std::vector<std::string> rest(lines.begin() + 2, lines.end());
  // MC_QUALITY=90 shows that the value from extra, set after the quality option of 80, is the one
  // the engine sees.
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "--out={output}", "{input} ", "plain text",
                      "MC_MODE_2=fast", "MC_OCR_LANG=eng+deu", "MC_QUALITY=90",
                      "MC_RESOLUTION=300", "QT_QPA_PLATFORM=offscreen", "SAL_USE_VCLPLUGIN=svp"}));
  // A route without progress_on_stdout reports only 0.0 at the start and 1.0 just before the
  // commit.
  EXPECT_EQ(progress_, (std::vector<float>{0.0f, 1.0f}));
  // After the commit, the staging file is gone and only the destination is left.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"photo.jpg"});
}

TEST_F(RunEngine, MissingInputIsPassedAsGiven) {
  EngineRun run = engine_run(route("bin/convert", {"{input}", "{output}"}));
  // A relative path that does not exist cannot be made canonical, so input_text passes it on as
  // given.
  run.input = "relative/missing.png";
  auto result = run_engine(run);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(lines_of(read_file(*result))[0], "relative/missing.png");
}

TEST_F(RunEngine, ForwardsProgressLinesThenOne) {
  // With progress_on_stdout, the fractions read from the engine's standard output arrive between
  // the 0.0 and the 1.0.
  auto result = run_engine(engine_run(route("bin/progress", {"{output}"}, true)));
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(progress_, (std::vector<float>{0.0f, 0.25f, 0.5f, 1.0f}));
}

TEST_F(RunEngine, FailuresAndTheirTexts) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"bin/fail", {"3"}, "engine `Libvips` exited with status 3: bin/fail exited unsuccessfully"},
      {"bin/fail", {"1", "  warming up", "", "error: bad header  ", "\t"},
       "engine `Libvips` exited with status 1: warming up\nerror: bad header"},
      {"bin/killed", {"{output}"}, "engine `Libvips` exited with status 137: bin/killed exited unsuccessfully"},
      {"bin/no-output", {}, "engine produced no output at the staged temp path"},
  };
  for (const auto& c : cases) {
    progress_.clear();
    auto result = run_engine(engine_run(route(c.program, c.args)));
    EXPECT_EQ(error_text(result), c.text) << c.program;
    // A failed run leaves no staging file behind in the output folder.
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.program;
  }
  // Only the engine that exited with status 0 got as far as 1.0.
  EXPECT_EQ(progress_, (std::vector<float>{0.0f, 1.0f}));
}

// Only a regular file is committed: a link that an engine leaves as its output would put
// whatever it points to under the output's name.
TEST_F(RunEngine, AnOutputThatIsNotARegularFileIsRefused) {
  // The link case points at this file, so its unchanged content shows that nothing was written
  // through the link under either policy.
  const fs::path secret = root_ / "secret.txt";
  std::ofstream(secret) << "private";
  for (const char* kind : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(kind);
    for (CollisionPolicy policy : {CollisionPolicy::Suffix, CollisionPolicy::Overwrite}) {
      EngineRun run = engine_run(route("bin/non-file-output", {kind, "{output}", secret.string()}));
      run.policy = policy;
      EXPECT_EQ(error_text(run_engine(run)), "the engine's output is not a regular file");
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      EXPECT_EQ(read_file(secret), "private");
    }
  }
}

// However much an engine writes on standard error, and however long its lines, a run keeps a
// few KiB of it.
TEST_F(RunEngine, AFloodOfErrorOutputCostsLittleMemory) {
  std::expected<fs::path, ConvertError> result;
  // Peak memory growth while the engine floods its standard error must stay under 32 MiB.
  const std::uint64_t growth = test_support::peak_memory_growth(
      [&] { result = run_engine(engine_run(route("bin/flood", {"5"}))); });
  EXPECT_LT(growth, 32u << 20);
  // The kept tail comes out as 599 characters between two ellipses, however long the line was.
  EXPECT_EQ(error_text(result),
            "engine `Libvips` exited with status 5: \u2026" + std::string(599, 'x') + "\u2026");
}

// A successful engine's notes reach the caller after the commit, without the other lines; a
// failed engine's notes are only part of its failure text, as any line; an output that the
// collision policy skipped is not there, and nothing is said of it.
TEST_F(RunEngine, NotesOfASuccessAreReportedAndThoseOfAFailureAreNot) {
  std::vector<std::string> notes;
  bool committed_first = false;
  auto run = engine_run(route("bin/notes", {"0", "{output}"}));
  run.notes = [&](EngineNotes told) {
    // The callback runs only after commit_staged_output, so the destination must already exist
    // when it is called.
    committed_first = fs::exists(out_ / "photo.jpg");
    notes = told.lines();
  };
  auto result = run_engine(run);
  ASSERT_TRUE(result.has_value()) << error_text(result);
  EXPECT_EQ(notes, (std::vector<std::string>{"kept page 1 of 3", "left out the cover picture"}));
  EXPECT_TRUE(committed_first);

  notes.clear();
  auto failed = engine_run(route("bin/notes", {"2", "{output}"}));
  failed.notes = [&](EngineNotes told) { notes = told.lines(); };
  // On a failure, note lines appear in the detail like any other line, and the notes callback is
  // never called.
  EXPECT_EQ(error_text(run_engine(failed)),
            "engine `Libvips` exited with status 2: working on it\nnote: kept page 1 of 3\n"
            "warning: a technical detail\nnote: left out the cover picture\ndone");
  EXPECT_EQ(notes, std::vector<std::string>{});

  bool told = false;
  auto skipped = engine_run(route("bin/notes", {"0", "{output}"}));
  skipped.policy = CollisionPolicy::Skip;
  skipped.notes = [&](const EngineNotes&) { told = true; };
  // A skipped output returns before the notes step, so the callback stays uncalled even though the
  // engine succeeded.
  EXPECT_EQ(error_text(run_engine(skipped)),
            "engine `Libvips` exited with status 0: output skipped by collision policy");
  EXPECT_FALSE(told);
}

TEST_F(RunEngine, AFloodOfNotesIsBounded) {
  std::vector<std::string> notes;
  auto run = engine_run(route("bin/notes", {"0", "{output}", "200000"}));
  run.notes = [&](EngineNotes told) { notes = told.lines(); };
  ASSERT_TRUE(run_engine(run).has_value());
  // The notes are capped at MAX_NOTES plus one summary line; with 200000 notes the summary says
  // 199980 more, so MAX_NOTES is 20 here.
  ASSERT_EQ(notes.size(), NoteLines::MAX_NOTES + 1);
  EXPECT_EQ(notes.front(), "left out part 1");
  EXPECT_EQ(notes.back(), "\u2026 and 199980 more notes");
}

TEST_F(RunEngine, MissingProgramFailsToSpawn) {
  auto result = run_engine(engine_run(route("bin/missing", {"{output}"})));
  ASSERT_FALSE(result);
  auto* failed = std::get_if<ConvertError::EngineFailed>(&result.error().value);
  ASSERT_NE(failed, nullptr);
  // Status -1 marks a spawn failure, since no process ever ran.
  EXPECT_EQ(failed->status, -1);
  const fs::path program = fs::path(VANTORIX_SOURCE_DIR) / "tests" / "fake-engines" / "bin/missing";
  EXPECT_TRUE(failed->detail.starts_with("failed to spawn " + program.string() + ": ")) << failed->detail;
  // The output folder was already made by staging before the spawn failed, but nothing was left in
  // it.
  EXPECT_TRUE(fs::is_directory(out_));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RunEngine, FolderThatCannotBeMadeIsAnIoError) {
  // A plain file stands where the output's folder must go, so staging fails before any process
  // starts and only 0.0 is ever reported.
  std::ofstream(root_ / "file") << "x";
  EngineRun run = engine_run(route("bin/convert", {"{input}", "{output}"}));
  run.output = root_ / "file" / "photo.jpg";
  auto result = run_engine(run);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<ConvertError::Io>(result.error().value));
  EXPECT_EQ(progress_, std::vector<float>{0.0f});
}

TEST_F(RunEngine, CollisionPolicies) {
  fs::create_directories(out_);
  std::ofstream(out_ / "photo.jpg") << "old";
  EngineRun run = engine_run(route("bin/convert", {"{input}", "{output}"}));

  // The policy is left at its default, which the expected "photo (1).jpg" shows is Suffix.
  auto suffixed = run_engine(run);
  ASSERT_TRUE(suffixed) << error_text(suffixed);
  EXPECT_EQ(*suffixed, out_ / "photo (1).jpg");

  run.policy = CollisionPolicy::Skip;
  EXPECT_EQ(error_text(run_engine(run)),
            "engine `Libvips` exited with status 0: output skipped by collision policy");
  EXPECT_EQ(read_file(out_ / "photo.jpg"), "old");

  run.policy = CollisionPolicy::Overwrite;
  auto replaced = run_engine(run);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, out_ / "photo.jpg");
  EXPECT_NE(read_file(out_ / "photo.jpg"), "old");
  // The two files are photo.jpg, now overwritten, and photo (1).jpg from the first run.
  EXPECT_EQ(leftovers().size(), 2u);
}

TEST_F(RunEngine, StopsForCancelAndTimeLimit) {
  // A flag that is already set makes the first loop pass stop the engine.
  CancelFlag already = new_cancel_flag();
  already.set();
  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<CancelFlag> cancel;
    std::string text;
  } cases[] = {
      {0ns, {}, "engine timed out after 0ns"},
      {300ms, {}, "engine timed out after 300ms"},
      {{}, already, "job was canceled"},
      {0ns, already, "job was canceled"},  // cancellation is checked first
  };
  for (const auto& c : cases) {
    // This engine never ends by itself, so only cancellation or the time limit can stop it.
    EngineRun run = engine_run(route("bin/sleep", {"infinity", "{output}"}));
    run.options.timeout = c.timeout;
    if (c.cancel) run.cancel = *c.cancel;
    EXPECT_EQ(error_text(run_engine(run)), c.text);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.text;
  }
}

// Sets VANTORIX_FREE_SPACE_MARGIN so that `headroom` bytes of the free space of `folder` are
// left to write; puts the setting back when it ends.
class MarginLeaving {
 public:
  // Sets the margin to the folder's available space minus headroom, leaving only headroom bytes
  // above it; if headroom exceeds the available space, the margin is 0.
  MarginLeaving(const fs::path& folder, std::uint64_t headroom) {
    auto space = platform::free_space(folder);
    EXPECT_TRUE(space.has_value());
    const std::uint64_t available = space ? space->available : 0;
    ::setenv("VANTORIX_FREE_SPACE_MARGIN",
             std::to_string(available > headroom ? available - headroom : 0).c_str(), 1);
  }
  // Unsets the variable, so free_space_margin falls back to its default rule afterwards.
  ~MarginLeaving() { ::unsetenv("VANTORIX_FREE_SPACE_MARGIN"); }
};

TEST_F(RunEngine, StopsBeforeTheFreeSpaceFallsUnderTheMargin) {
  // The engine writes 64 MiB and then never ends: only the watch can stop it, whether it
  // fills its output or its temporary folder.
  for (const char* where : {"output", "temp"}) {
    fs::create_directories(out_);
    // Only 10 MiB of headroom, against the engine's 64 MiB, so the space watch must fire.
    const MarginLeaving margin(out_, 10u << 20);
    EngineRun run = engine_run(route("bin/fill", {"64", "{output}", where}));
    const std::string text = error_text(run_engine(run));
    EXPECT_TRUE(text.starts_with("stopped before the disk fills up: less than ")) << text;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << where;
  }
}

// Without the variable, the margin is 5% of the total capped at 1 GiB: 10 GiB gives 512 MiB, while
// 100 GiB would give 5 GiB and is capped.
TEST(FreeSpaceMargin, FivePercentAtMostOneGibibyteUnlessSet) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  struct Case {
    const char* set;
    std::uint64_t total;
    std::uint64_t margin;
  } cases[] = {
      {nullptr, 10 * GiB, 10 * GiB / 100 * 5},
      {nullptr, 100 * GiB, GiB},
      {"12345", 100 * GiB, 12345},
      {"0", 100 * GiB, 0},
      {"10 MB", 100 * GiB, GiB},  // not a number of bytes: the rule holds
  };
  for (const auto& c : cases) {
    if (c.set) {
      ::setenv("VANTORIX_FREE_SPACE_MARGIN", c.set, 1);
    } else {
      ::unsetenv("VANTORIX_FREE_SPACE_MARGIN");
    }
    // A value that is not a plain byte count, such as "10 MB", is ignored and the default rule
    // applies.
    EXPECT_EQ(free_space_margin(c.total), c.margin) << (c.set ? c.set : "unset");
  }
  ::unsetenv("VANTORIX_FREE_SPACE_MARGIN");
}

TEST_F(RunEngine, CancelStopsTheWholeProcessTree) {
  // The fake engine writes its grandchild's pid here, so the canceller can wait until the
  // grandchild runs.
  const fs::path pid_file = root_ / "grandchild.pid";
  EngineRun run = engine_run(route("bin/grandchild", {pid_file.string(), "wait"}));
  // The cancel comes once the grandchild runs, or once the run has ended without it.
  std::atomic<bool> returned = false;
  // Waits for the pid file, or for the run to have returned, so the thread cannot spin for ever if
  // the file never appears.
  std::thread canceller([&] {
    while (!returned && !fs::exists(pid_file)) std::this_thread::sleep_for(5ms);
    run.cancel.set();
  });
  EXPECT_EQ(error_text(run_engine(run)), "job was canceled");
  // Set only after run_engine returns, which lets a canceller that is still waiting exit.
  returned = true;
  canceller.join();
  const pid_t grandchild = written_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // Stopping the engine's process tree must also take the grandchild.
  EXPECT_TRUE(test_support::process_ends(grandchild));
}

TEST_F(RunEngine, FailedEngineWithLingeringGrandchildStillReports) {
  // The grandchild keeps the standard-error pipe open; the run must not wait for it.
  const fs::path pid_file = root_ / "grandchild.pid";
  // The grandchild still holds standard error after the engine exits with 4, so the run must stop
  // waiting on the reader after READER_QUIET or READER_LIMIT.
  auto result = run_engine(engine_run(route("bin/grandchild", {pid_file.string(), "4"})));
  EXPECT_EQ(error_text(result), "engine `Libvips` exited with status 4: starting a helper");
  const pid_t grandchild = written_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test_support::process_ends(grandchild));
}

TEST_F(RunEngine, ALineThatIsNotUtf8NeitherFailsNorStopsTheEngine) {
  // Each engine writes a Latin-1 line and 200 more lines after it on one stream.
  struct Case {
    std::string stream;
    std::string status;
    std::string error;  // empty: success
    std::vector<float> progress;
  } cases[] = {
      {"stderr", "0", "", {0.0f, 1.0f}},
      {"stdout", "0", "", {0.0f, 0.25f, 1.0f}},
      {"stderr", "3", "engine `Libvips` exited with status 3: mc_duration_us=1000000\nout_time_us=250000",
       {0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream + " " + c.status);
    progress_.clear();
    auto result = run_engine(engine_run(route("bin/latin1", {c.stream, c.status, "{output}"},
                                              c.stream == "stdout")));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << error_text(result);
      EXPECT_EQ(read_file(*result), "converted\n");
      // Removed so that the next case's output does not collide and get a suffixed name.
      fs::remove(*result);
    } else {
      EXPECT_EQ(error_text(result), c.error);
    }
    EXPECT_EQ(progress_, c.progress);
  }
}

// A helper that left the engine's process group (setsid) and holds its standard error. The
// time limit is one that only an engine that waits for ever reaches, however busy the machine:
// the helper must have started before it.
TEST_F(RunEngine, AHelperThatLeftTheGroupIsStoppedWithTheEngineAndHoldsNoRun) {
  // Each case uses its own pid file, named after what, so an earlier case's file cannot set off
  // the canceller.
  struct Case {
    std::string what;
    std::string status;
    std::optional<std::chrono::nanoseconds> timeout;
    bool cancel;
    std::string text;
    bool helper_stopped;
  } cases[] = {
      {"time limit", "wait", 5s, false, "engine timed out after 5s", true},
      {"cancel", "wait", {}, true, "job was canceled", true},
      // The engine ended on its own: its helper is stopped all the same before the run
      // returns, and its error comes at once.
      {"failure", "4", {}, false, "engine `Libvips` exited with status 4: starting a helper", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path pid_file = root_ / (c.what + ".pid");
    EngineRun run = engine_run(route("bin/setsid-helper", {pid_file.string(), c.status}));
    run.options.timeout = c.timeout;
    std::atomic<bool> returned = false;
    std::thread canceller([&] {
      // Only the cancel case sets the flag; the other cases end by the time limit or by the
      // engine's own failure.
      if (!c.cancel) return;
      while (!returned && !fs::exists(pid_file)) std::this_thread::sleep_for(5ms);
      run.cancel.set();
    });
    // The helper never ends by itself: a run it held never gets past here.
    EXPECT_EQ(error_text(run_engine(run)), c.text);
    returned = true;
    canceller.join();
    const pid_t helper = written_pid(pid_file);
    ASSERT_GT(helper, 0) << "the engine was stopped before its helper had started";
    // Every case expects the helper stopped; the else branch kills any leftover helper so it
    // cannot outlive the test.
    if (c.helper_stopped) {
      EXPECT_TRUE(test_support::process_ends(helper));
    } else {
      ::kill(helper, SIGKILL);
    }
  }
}

TEST_F(RunEngine, ConcurrentRunsIntoOneFolderKeepEveryOutput) {
  // Eight runs race for the same destination name in one folder.
  constexpr int jobs = 8;
  std::vector<std::thread> threads;
  std::vector<std::optional<fs::path>> outputs(jobs);
  auto r = route("bin/convert", {"{input}", "{output}"});
  for (int i = 0; i < jobs; ++i) {
    threads.emplace_back([&, i] {
      EngineRun run = engine_run(r);
      // Progress is turned off so the threads do not all append to the shared progress_ vector.
      run.progress = nullptr;
      auto result = run_engine(run);
      if (result) outputs[i] = *result;
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct;
  for (const auto& output : outputs) {
    ASSERT_TRUE(output);
    distinct.insert(*output);
  }
  // Distinct paths, with exactly as many entries in the folder, mean no output was lost and no
  // staging file was left.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(jobs));
  EXPECT_EQ(leftovers().size(), static_cast<std::size_t>(jobs));
}

TEST(TimeLimitFor, TheRouteWeightUnlessTheOptionsSetOne) {
  // The real registry's png→jpg and mkv→mp4 routes serve as a light and a heavy example.
  const auto& registry = *engine_registry::ENGINE_REGISTRY;
  const engine_registry::Route* light = engine_registry::find_route(registry, "png", "jpg");
  const engine_registry::Route* heavy = engine_registry::find_route(registry, "mkv", "mp4");
  ASSERT_TRUE(light && heavy);
  ASSERT_EQ(light->class_, RouteWeight::Light);
  ASSERT_EQ(heavy->class_, RouteWeight::Heavy);
  struct Case {
    const engine_registry::Route* route;
    std::optional<std::chrono::nanoseconds> timeout;
    std::chrono::nanoseconds expected;
  } cases[] = {
      {light, {}, 600s},
      {heavy, {}, 7200s},
      {heavy, 5s, 5s},
      {light, 3h, 3h},  // an explicit limit wins even when it is longer
      {light, 0ns, 0ns},
  };
  for (const auto& c : cases) {
    common::ConvertOptions options;
    options.timeout = c.timeout;
    EXPECT_EQ(time_limit_for(*c.route, options), c.expected)
        << display_text(c.route->class_) << " " << (c.timeout ? c.timeout->count() : -1);
  }
}

TEST(ApplyEngineEnv, OnlyTheOptionsThatAreSet) {
  platform::Invocation invocation;
  // Default options set nothing, so the env stays empty.
  apply_engine_env(invocation, {});
  EXPECT_TRUE(invocation.env.empty());
  common::ConvertOptions options;
  options.quality = 0;
  options.extra = {{"B", "2"}, {"A", "1"}, {"OCR_LANG", "fra"}};
  options.ocr_lang = "eng";
  apply_engine_env(invocation, options);
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The order is ocr_lang, quality and resolution, then the extra keys in map order; MC_OCR_LANG
  // appears twice, because invocation.env keeps both entries.
  EXPECT_EQ(invocation.env, (Env{{"MC_OCR_LANG", "eng"}, {"MC_QUALITY", "0"}, {"MC_A", "1"},
                           {"MC_B", "2"}, {"MC_OCR_LANG", "fra"}}));
}

}  // namespace
}  // namespace vantorix::scheduler
