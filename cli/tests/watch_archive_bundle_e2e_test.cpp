// Runs the built `vantorix` against the signed test pack origin: `watch` on a live folder,
// the archive commands and the bundle commands.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "origin/test_origin.h"
#include "pack-manager/pack_manager.h"
#include "platform/platform.h"
#include "store/store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace pm = vantorix::pack_manager;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using vantorix::test_support::lines_of;
using vantorix::test_support::read_file;
using vantorix::test_support::write_file;

// Adds the bytes at the end of the file, creating the file when it is absent. The temporary stream
// closes, and so flushes, at the end of the statement, so each call lands as a separate write.
// Open and write failures are not reported.
void append_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

using Outcome = vantorix::test_support::RunOutcome;

// How long a wait for the program's output or end lasts at most: far longer than the program
// takes to get there on a busy machine, within the test's time limit.
constexpr std::chrono::milliseconds kWaitLimit = vantorix::test_support::kWaitLimit;

// A running `vantorix` whose two output streams are read as they come.
class Running {
 public:
  // process_ is declared before out_ and err_, so it is initialized first and the two streams are
  // taken from the moved-in process. Reordering those member declarations would take them from a
  // moved-from object.
  explicit Running(vantorix::platform::Process process)
      : process_(std::move(process)), out_(process_.take_stdout()), err_(process_.take_stderr()) {}
  // Kills the process tree when the object goes out of scope, so a test that stops early on a
  // failed ASSERT leaves no program running. After an explicit stop() this runs kill_tree and wait
  // a second time, with their results discarded.
  ~Running() { stop(); }

  // Reads until `done` holds for (stdout, stderr), both streams close (the program has ended),
  // or `limit` passes; whether `done` holds.
  bool read_until(const std::function<bool(const std::string&, const std::string&)>& done,
                  std::chrono::milliseconds limit = kWaitLimit) {
    // The deadline is fixed once, so `limit` bounds the whole wait rather than each poll.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` is checked before anything is read, so a condition that already holds returns at
    // once.
    while (!done(out_text, err_text)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The loop stops when time is up or both streams have closed, and `done` is checked once
      // more so the last chunk read still counts. For example, if the program ends without
      // printing the awaited line, both streams close and the result is false well before the
      // limit.
      if (left <= 0ms || (!out_.valid() && !err_.valid())) return done(out_text, err_text);
      // A closed stream is given descriptor -1, which poll ignores, so a stream that reached end
      // of file is not polled again.
      pollfd fds[2] = {{out_.valid() ? out_.get() : -1, POLLIN, 0},
                       {err_.valid() ? err_.get() : -1, POLLIN, 0}};
      // On a timeout (0) or an error such as an interrupted call (-1), the loop goes round again,
      // recomputes `left`, and leaves once it reaches zero.
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      vantorix::platform::Fd* streams[2] = {&out_, &err_};
      std::string* texts[2] = {&out_text, &err_text};
      for (int i = 0; i < 2; ++i) {
        // Skips streams that were not polled or have no events. POLLHUP and POLLERR also set
        // revents, and the read then returns 0 or -1.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[65536];
        // At most 64 KiB is read per ready stream per round, so larger output arrives over several
        // rounds.
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          texts[i]->append(buffer, static_cast<std::size_t>(n));
        } else {
          // Both end of file (0) and a read error (-1) close the stream, which drops it from later
          // polls.
          streams[i]->close();
        }
      }
    }
    // Reached only when the loop condition fails, that is, when `done` holds.
    return true;
  }

  // Reads whatever comes within `span`.
  void read_for(std::chrono::milliseconds span) {
    // Because the predicate never holds, this collects output into out_text and err_text until
    // `span` passes or both streams close.
    read_until([](const std::string&, const std::string&) { return false; }, span);
  }

  // Waits for the program to end by itself; its status, or -1 when it is still running.
  int wait_for_end(std::chrono::milliseconds limit = kWaitLimit) {
    // Output is drained first, until both pipes close or the limit passes, so the program is not
    // blocked writing to a full pipe. Waiting for the exit then uses the same limit again, so the
    // whole call can take up to twice `limit`.
    read_until([](const std::string&, const std::string&) { return false; }, limit);
    process_.wait_for_exit(limit);
    // If either level of the result is empty, there is no exit status to report, and -1 is
    // returned.
    auto status = process_.try_wait();
    if (!status || !*status) return -1;
    return (*status)->status();
  }

  // Kills the whole process tree and reaps it, ignoring both results.
  void stop() {
    (void)process_.kill_tree();
    (void)process_.wait();
  }

  // Public so tests can match against it. Text is only ever appended, so line positions count from
  // the program's first output.
  std::string out_text;
  std::string err_text;

 private:
  // Owns the process; declared first so it is built before the streams below.
  vantorix::platform::Process process_;
  // Pipe ends for the program's stdout and stderr, taken from process_ and closed once read_until
  // sees them end.
  vantorix::platform::Fd out_;
  vantorix::platform::Fd err_;
};

// Gives each test its own work folder, holding the app data, temp files, the engine log and the
// origin. It also provides ways to start the program there, either to talk to it while it runs or
// to run it to the end.
class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so different tests, and concurrent
    // runs of the suite, get separate folders.
    dir_ = fs::temp_directory_path() /
           fmt::format("cli-flows-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left in the folder by an earlier run with the same id and name.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "tmp");
    // canonical needs the folder to exist, so it runs after the folders are made. It removes
    // symlinks from dir_, so paths the tests build match in text the absolute paths the program
    // prints.
    dir_ = fs::canonical(dir_);
    // Only the path is set here; make_origin builds the folder.
    origin_ = dir_ / "origin";
  }
  // Removes the whole work folder, including the database and the engine log.
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a signed test origin at origin_. ASSERT_TRUE in a helper only returns from the helper;
  // the failure is still recorded for the test.
  void make_origin(const vantorix::test_origin::OriginOptions& options = {}) {
    auto built = vantorix::test_origin::build_test_origin(origin_, options);
    ASSERT_TRUE(built) << built.error();
  }

  // Every run shares dir_ as its working folder, so relative arguments such as "in" or "out.tar"
  // resolve inside the test's folder.
  Running start(std::vector<std::string> args) const {
    vantorix::platform::Invocation invocation;
    invocation.program = VANTORIX_PROGRAM;
    invocation.args = std::move(args);
    invocation.working_dir = dir_;
    // Points the program's data at dir_/data. save_preset opens the database and pack_line expects
    // installed packs in this same place.
    invocation.set_env("VANTORIX_APP_DATA_DIR", (dir_ / "data").string());
    invocation.set_env("TMPDIR", (dir_ / "tmp").string());
    // The fake engine's log goes to engine.log in the work folder, which
    // PasswordReachesOnlyTheExtractorsEnvironment reads back.
    invocation.set_env("FAKE_ENGINE_LOG", (dir_ / "engine.log").string());
    // Stdin is null, so the program never waits for input.
    invocation.stdin_mode = vantorix::platform::StdinMode::Null;
    invocation.pipe_stdout = true;
    invocation.pipe_stderr = true;
    auto process = vantorix::platform::start_process(invocation);
    // Throwing makes the test fail with the start error's text, because gtest catches exceptions
    // from the test body.
    if (!process) throw std::runtime_error(process.error().text());
    return Running(std::move(*process));
  }

  // If the program has not ended within the wait, the status is -1 and the Running destructor
  // kills it when `running` goes out of scope.
  Outcome run(std::vector<std::string> args) const {
    Running running = start(std::move(args));
    Outcome outcome;
    outcome.status = running.wait_for_end();
    outcome.out = running.out_text;
    outcome.err = running.err_text;
    return outcome;
  }

  // Appends --origin after every other argument, pointing the pack manager at the local test
  // origin.
  std::vector<std::string> with_origin(std::vector<std::string> args) const {
    args.push_back("--origin");
    args.push_back(origin_.string());
    return args;
  }

  fs::path dir_;
  fs::path origin_;
};

// ---- usage ---------------------------------------------------------------------------------

TEST_F(Flows, ArgumentsTheseCommandsRefuse) {
  // Each call lacks something its command needs or gives something it rejects: watch without a
  // folder or a preset, extract without --out-dir or with an empty one, a repeated --password,
  // create with no inputs, recompress without --to, and bundle build or verify without their
  // argument.
  const std::vector<std::vector<std::string>> calls = {
      {"watch", "in"},
      {"watch", "--preset", "p"},
      {"extract", "a.zip"},
      {"extract", "a.zip", "--out-dir", ""},
      {"extract", "a.zip", "--out-dir", "o", "--password", "x", "--password", "y"},
      {"create", "out.zip"},
      {"recompress", "a.zip", "b.zip"},
      {"bundle", "build"},
      {"bundle", "verify"},
  };
  for (const auto& call : calls) {
    Outcome r = run(call);
    // On failure, names the call with its words joined by spaces.
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(call, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: "));
  }
  // None of them has --json: asked for, it is a usage error in JSON form.
  for (const auto& call : std::vector<std::vector<std::string>>{
           {"watch", "in", "--preset", "p", "--json"},
           {"extract", "a.zip", "--out-dir", "o", "--json"},
           {"create", "out.zip", "a", "--json"},
           {"recompress", "a.zip", "--to", "b.zip", "--json"},
           {"bundle", "verify", "d", "--json"}}) {
    // Here the status is 1, not 2, and the error goes to stdout as one JSON line, compared byte
    // for byte including the newline.
    Outcome r = run(call);
    EXPECT_EQ(r.status, 1) << call[0];
    EXPECT_EQ(r.out, "{\"code\":\"bad-usage\",\"error\":\"unexpected argument '--json'\",\"ok\":false,\"schema\":1}\n");
  }
}

// ---- watch --------------------------------------------------------------------------------

class Watch : public Flows {
 protected:
  // Writes the preset straight into data/vantorix.db, the database the program opens, before the
  // program is started.
  void save_preset(const vantorix::store::Preset& preset) {
    auto store = vantorix::store::open_store(dir_ / "data" / "vantorix.db");
    ASSERT_TRUE(store) << vantorix::store::fmt_store_error(store.error());
    auto saved = vantorix::store::save_preset(*store, preset);
    ASSERT_TRUE(saved) << vantorix::store::fmt_store_error(saved.error());
  }
};

// Matches whole lines only, so a line still being written does not count as seen.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// The watch should convert only new regular files in the watched folder that have a route to the
// preset's target. Each converted file is reported once, and only after its writes have stopped.
TEST_F(Watch, ConvertsSettledFilesAndLeavesTheRestAlone) {
  make_origin();
  // The fifth field is the one FailuresBeforeTheWatchBegins sets to an output folder. Left empty,
  // outputs go to in/converted, as the watching line shows.
  save_preset({"to-jpg", "jpg", {}, "", ""});
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  // This file already exists when the watch starts; it is absent from the expected outputs, so
  // existing files are not converted.
  write_file(in / "before.png", "there before the watch");

  // "in" is relative to the working folder and is shown as typed in the first start line.
  Running watch = start(with_origin({"watch", "in", "--preset", "to-jpg"}));
  // The second start line shows absolute paths. Waiting for it ensures the watch is set up before
  // any file is written.
  const std::string watching = fmt::format("watching {} (outputs → {})", in.string(), (in / "converted").string());
  ASSERT_TRUE(watch.read_until([&](const std::string& out, const std::string&) { return has_line(out, watching); }))
      << watch.out_text << watch.err_text;
  // Exactly the two start lines so far: the first with the folder as typed, the second with
  // absolute paths.
  EXPECT_THAT(lines_of(watch.out_text),
              ElementsAre("watching in → preset `to-jpg` (jpg); press Ctrl-C to stop", watching));

  // Never inputs: hidden and backup files, a folder, what lands in the output folder.
  write_file(in / ".sketch.png", "hidden");
  write_file(in / "notes.png~", "backup");
  fs::create_directories(in / "folder.png");
  // Because this file lands in the output folder, it must stay the only non-jpg entry there, which
  // the last check confirms.
  write_file(in / "converted" / "dropped.png", "inside the outputs");
  // Written in bursts closer together than the settle time: converted once, whole.
  write_file(in / "big.png", "part one;");
  for (const char* part : {"part two;", "part three"}) {
    std::this_thread::sleep_for(120ms);
    append_file(in / "big.png", part);
  }
  // The expected output is report.jpg, so the output name keeps only the part before the first
  // dot.
  write_file(in / "report.final.png", "a report");
  write_file(in / "song.mp3", "no route to jpg");
  // The fake engine fails on this content, which should give a "failed" line on stderr.
  write_file(in / "broken.png", "fake:fail");

  const std::vector<std::string> expected_out = {
      fmt::format("converted big.png → {}", (in / "converted" / "big.jpg").string()),
      fmt::format("converted report.final.png → {}", (in / "converted" / "report.jpg").string()),
  };
  const std::string skipped = fmt::format("skipped {} (no route for the preset target)", (in / "song.mp3").string());
  const std::string failed_prefix = fmt::format("failed {}: ", (in / "broken.png").string());
  // The four events may come in any order. Conversions are reported on stdout, and the skip and
  // the failure on stderr.
  const bool all_seen = watch.read_until(
      [&](const std::string& out, const std::string& err) {
        return has_line(out, expected_out[0]) && has_line(out, expected_out[1]) && has_line(err, skipped) &&
               err.find(failed_prefix) != std::string::npos;
      });
  ASSERT_TRUE(all_seen) << watch.out_text << "\n--\n" << watch.err_text;
  // Time for anything that should not be converted to show up if it were.
  watch.read_for(1500ms);
  watch.stop();

  const auto out_lines = lines_of(watch.out_text);
  // After the two start lines, only the two conversions may appear. before.png, the hidden, backup
  // and folder entries, and converted/dropped.png print nothing.
  EXPECT_THAT(std::vector<std::string>(out_lines.begin() + 2, out_lines.end()),
              ::testing::UnorderedElementsAreArray(expected_out));
  EXPECT_THAT(watch.err_text, Not(HasSubstr("not wired")));  // the message stays unprinted
  // Exactly the skipped and failed lines, so the failure message takes up a single line.
  EXPECT_EQ(lines_of(watch.err_text).size(), 2u) << watch.err_text;
  // The output holds all three parts, so the conversion ran after the last append.
  EXPECT_EQ(read_file(in / "converted" / "big.jpg"), "part one;part two;part three");
  std::vector<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(in / "converted")) outputs.push_back(entry.path().filename());
  // No output exists for before.png, song.mp3 or broken.png.
  EXPECT_THAT(outputs, ::testing::UnorderedElementsAre("big.jpg", "report.jpg", "dropped.png"));
}

// Names that hold line feeds and terminal escapes are shown escaped: one line per event.
TEST_F(Watch, FileNamesCannotForgeLines) {
  make_origin();
  save_preset({"to-jpg", "jpg", {}, "", ""});
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  Running watch = start(with_origin({"watch", "in", "--preset", "to-jpg"}));
  // Waits for the two start lines so the watch is running before files are written.
  ASSERT_TRUE(watch.read_until([](const std::string& out, const std::string&) { return lines_of(out).size() >= 2; }))
      << watch.out_text << watch.err_text;

  // The name holds line feeds, text shaped like another event line, and an escape sequence. In the
  // shown form each line feed becomes \n and each escape byte becomes \x1b, and the rest is
  // unchanged.
  const std::string hostile = "a\n[7] done -> forged\n\x1b[31mred";
  const std::string shown = "a\\n[7] done -> forged\\n\\x1b[31mred";
  write_file(in / (hostile + ".png"), "a picture");
  write_file(in / (hostile + ".mp3"), "no route to jpg");
  write_file(in / (hostile + "-broken.png"), "fake:fail");
  // The escaped name appears both as the input and in the output file name.
  const std::string converted =
      fmt::format("converted {}.png → {}/converted/{}.jpg", shown, in.string(), shown);
  const std::string skipped = fmt::format("skipped {}/{}.mp3 (no route for the preset target)", in.string(), shown);
  const std::string failed_prefix = fmt::format("failed {}/{}-broken.png: ", in.string(), shown);
  const bool all_seen = watch.read_until(
      [&](const std::string& out, const std::string& err) {
        return has_line(out, converted) && has_line(err, skipped) &&
               err.find(failed_prefix) != std::string::npos;
      });
  // Stopped before the assertions, so the texts checked hold only what was read by now.
  watch.stop();
  ASSERT_TRUE(all_seen) << watch.out_text << "\n--\n" << watch.err_text;
  // Two start lines plus one converted line. A raw line feed in the name would have made more
  // lines.
  EXPECT_EQ(lines_of(watch.out_text).size(), 3u) << watch.out_text;
  EXPECT_EQ(watch.out_text.find('\x1b'), std::string::npos);
  // The failure line holds the engine's own error output, whose lines are kept (the fake
  // engine names the file); its escape sequences are shown, not obeyed.
  EXPECT_EQ(watch.err_text.find('\x1b'), std::string::npos) << watch.err_text;
}

// An engine's notes follow the file's "converted" line on standard error, naming the file.
TEST_F(Watch, ShowsTheEnginesNotesOnStandardError) {
  make_origin();
  save_preset({"to-jpg", "jpg", {}, "", ""});
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  Running watch = start(with_origin({"watch", "in", "--preset", "to-jpg"}));
  ASSERT_TRUE(watch.read_until([](const std::string& out, const std::string&) { return lines_of(out).size() >= 2; }))
      << watch.out_text << watch.err_text;
  // The fake engine prints notes for this content and still converts the file.
  write_file(in / "scan.png", "fake:notes");
  const std::vector<std::string> notes = {"note: scan.png: vips kept page 1 of 3",
                                          "note: scan.png: vips left out the cover picture"};
  const std::string converted = fmt::format("converted scan.png → {}", (in / "converted" / "scan.jpg").string());
  const bool seen = watch.read_until([&](const std::string& out, const std::string& err) {
    return has_line(out, converted) && has_line(err, notes[1]);
  });
  watch.stop();
  ASSERT_TRUE(seen) << watch.out_text << "\n--\n" << watch.err_text;
  // Stderr holds exactly the two notes, in order, with nothing else printed.
  EXPECT_EQ(lines_of(watch.err_text), notes);
}

TEST_F(Watch, EndsWithStatusZeroWhenItsFolderIsRemoved) {
  make_origin();
  save_preset({"to-jpg", "jpg", {}, "", ""});
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  Running watch = start(with_origin({"watch", "in", "--preset", "to-jpg"}));
  const std::string watching = fmt::format("watching {} (outputs → {})", in.string(), (in / "converted").string());
  ASSERT_TRUE(watch.read_until([&](const std::string& out, const std::string&) { return has_line(out, watching); }))
      << watch.out_text << watch.err_text;
  // The watched folder is removed while the program is running.
  fs::remove_all(in);
  // The program ends by itself with status 0 and writes nothing to stderr.
  EXPECT_EQ(watch.wait_for_end(), 0) << watch.out_text << watch.err_text;
  EXPECT_EQ(watch.err_text, "");
}

TEST_F(Watch, FailuresBeforeTheWatchBegins) {
  make_origin();
  write_file(dir_ / "a-file", "not a folder");
  // The output folder would sit under a regular file, so it cannot be created.
  save_preset({"under-a-file", "jpg", {}, "", (dir_ / "a-file" / "out").string()});
  // This preset's output folder lies outside the watched folder.
  save_preset({"elsewhere", "jpg", {}, "", (dir_ / "outs").string()});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_start;
  };
  // Preset lookup matches the name exactly: `Elsewhere` is not found even though `elsewhere`
  // exists. Failures in the lookup come before the start line; the later ones come after it.
  const std::vector<Case> cases = {
      // An unknown preset prints nothing but the lookup's message.
      {{"watch", "in", "--preset", "nope"}, "", "no preset named `nope`\n"},
      {{"watch", "in", "--preset", "Elsewhere"}, "", "no preset named `Elsewhere`\n"},
      // --db names another database, which has no such preset.
      {{"watch", "in", "--preset", "elsewhere", "--db", "other.db"}, "", "no preset named `elsewhere`\n"},
      // The output folder cannot be made: the I/O error's text, after the start line.
      {{"watch", "in", "--preset", "under-a-file"},
       "watching in → preset `under-a-file` (jpg); press Ctrl-C to stop\n", ""},
      // A missing watched folder with an output folder of its own cannot be registered.
      {{"watch", "missing", "--preset", "elsewhere"},
       "watching missing → preset `elsewhere` (jpg); press Ctrl-C to stop\n", "watch error: "},
  };
  // In every case the preset name is c.args[3], which labels the messages. Each failure ends with
  // status 1 and exactly one stderr line.
  for (const auto& c : cases) {
    Outcome r = run(with_origin(c.args));
    EXPECT_EQ(r.status, 1) << c.args[3];
    EXPECT_EQ(r.out, c.out) << c.args[3];
    EXPECT_EQ(lines_of(r.err).size(), 1u) << c.args[3] << ": " << r.err;
    // An empty err_start marks the case whose message is the I/O error's own text, so it is only
    // checked not to be a "watch error" line.
    if (c.err_start.empty()) {
      EXPECT_THAT(r.err, Not(StartsWith("watch error"))) << r.err;  // the I/O error's own text
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err_start)) << c.args[3];
    }
  }
}

// ---- archive commands ---------------------------------------------------------------------

class Archives : public Flows {
 protected:
  // Every archive test starts with a built origin and src/a.txt plus src/sub/b.txt under the work
  // folder.
  void SetUp() override {
    Flows::SetUp();
    make_origin();
    write_file(dir_ / "src" / "a.txt", "alpha");
    write_file(dir_ / "src" / "sub" / "b.txt", "beta");
  }

  // The line printed once the `archives` pack is installed in the app data folder.
  std::string pack_line() const {
    return fmt::format("pack `archives` ready at {}", (dir_ / "data" / "packs" / "archives" / "1.0.0").string());
  }
  // Makes `name` through `create`, from the given inputs relative to the work folder.
  void create(const std::string& name, std::vector<std::string> inputs) {
    // Inputs follow the archive name; with_origin puts --origin after them.
    std::vector<std::string> args = {"create", name};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Outcome r = run(with_origin(args));
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(Archives, CreateThenExtractShowsEventsAndCounts) {
  // Create prints the pack line, the 0% and 100% progress lines, then the archive's absolute path,
  // and writes nothing on stderr.
  Outcome created = run(with_origin({"create", "out.tar", "src"}));
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  EXPECT_THAT(lines_of(created.out), ElementsAre(pack_line(), "progress: 0%", "progress: 100%",
                                                 fmt::format("created {}", (dir_ / "out.tar").string())));
  ASSERT_TRUE(fs::is_regular_file(dir_ / "out.tar"));

  // A file already in the folder is listed and counted too.
  write_file(dir_ / "x" / "already.txt", "here before");
  Outcome extracted = run(with_origin({"extract", "out.tar", "--out-dir", "./x"}));
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.err, "");
  const auto lines = lines_of(extracted.out);
  // The seven lines are three event lines, three listed files and the count line.
  ASSERT_EQ(lines.size(), 7u) << extracted.out;
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              ElementsAre(pack_line(), "progress: 0%", "progress: 100%"));
  // The order checked is already.txt, then src/a.txt, then src/sub/b.txt.
  EXPECT_THAT(lines[3], AllOf(StartsWith("  "), HasSubstr("already.txt")));
  EXPECT_THAT(lines[4], AllOf(StartsWith("  "), HasSubstr("src/a.txt")));
  EXPECT_THAT(lines[5], AllOf(StartsWith("  "), HasSubstr("src/sub/b.txt")));
  EXPECT_EQ(lines[6], "extracted 3 file(s) into ./x");  // the folder as typed
  EXPECT_EQ(read_file(dir_ / "x" / "src" / "sub" / "b.txt"), "beta");
}

TEST_F(Archives, ExtractingNothingCountsZero) {
  // An archive made from an empty folder extracts zero files.
  fs::create_directories(dir_ / "empty");
  create("empty.tar", {"empty"});
  Outcome r = run(with_origin({"extract", "empty.tar", "--out-dir", "e"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(lines_of(r.out).back(), "extracted 0 file(s) into e");

  // Recompress refuses the same empty archive with status 1 and a fixed message.
  Outcome re = run(with_origin({"recompress", "empty.tar", "--to", "re.tar"}));
  EXPECT_EQ(re.status, 1);
  EXPECT_EQ(re.err, "recompress failed: the archive is empty; nothing to recompress\n");
}

TEST_F(Archives, RecompressShowsBothFlowsAndRefusesRarOutputAfterExtracting) {
  create("out.tar", {"src"});
  // Recompress runs an extraction and then a creation; each makes the pack ready, so the pack line
  // and the 100% line appear once per stage.
  Outcome r = run(with_origin({"recompress", "out.tar", "--to", "re.tar"}));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], pack_line());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), pack_line()), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "progress: 100%"), 2);
  EXPECT_EQ(lines.back(), fmt::format("recompressed -> {}", (dir_ / "re.tar").string()));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "re.tar"));

  // The .rar target is refused only after extraction has run: its listing is on stdout, and no
  // re.rar file is written.
  Outcome rar = run(with_origin({"recompress", "out.tar", "--to", "re.rar"}));
  EXPECT_EQ(rar.status, 1);
  EXPECT_THAT(rar.out, HasSubstr("src/sub/b.txt"));  // the extraction ran first
  EXPECT_THAT(rar.err, StartsWith("recompress failed: "));
  EXPECT_THAT(rar.err, HasSubstr("RAR"));
  EXPECT_FALSE(fs::exists(dir_ / "re.rar"));
}

TEST_F(Archives, FailuresPrintOnlyTheirLine) {
  // The fake extractor fails on both contents: broken.tar prints its own message, while quiet.tar
  // fails silently and gets the general explanation. old.arj is refused before the pack is made
  // ready, so nothing appears on stdout.
  write_file(dir_ / "broken.tar", "fake:fail");
  write_file(dir_ / "quiet.tar", "fake:quiet-fail");
  write_file(dir_ / "old.arj", std::string("\x60\xea", 2) + "arj body");
  struct Case {
    std::vector<std::string> args;
    bool events;  // the pack was made ready before the failure
    std::string err;
  };
  // RAR and CBR outputs are refused for create, whatever the case of the extension, before any
  // event is printed, with one "create failed" line.
  const std::vector<Case> cases = {
      {{"extract", "broken.tar", "--out-dir", "b"}, true,
       "extract failed: archive extract failed: fake archive-extract: cannot read broken.tar\n"},
      {{"extract", "quiet.tar", "--out-dir", "q"}, true,
       "extract failed: archive extract failed — the archive may be encrypted (wrong/no password), "
       "corrupt, or an unsupported format\n"},
      {{"extract", "old.arj", "--out-dir", "o"}, false,
       "extract failed: ARJ archives are not supported — libarchive has no ARJ reader. Re-pack as "
       "ZIP or 7z and try again.\n"},
      {{"create", "out.RAR", "src"}, false, ""},
      {{"create", "out.cbr", "src"}, false, ""},
  };
  for (const auto& c : cases) {
    Outcome r = run(with_origin(c.args));
    EXPECT_EQ(r.status, 1) << c.args[1];
    if (c.events) {
      EXPECT_THAT(lines_of(r.out), ElementsAre(pack_line(), "progress: 0%")) << c.args[1];
    } else {
      EXPECT_EQ(r.out, "") << c.args[1];
    }
    if (c.err.empty()) {
      EXPECT_THAT(r.err, StartsWith("create failed: ")) << c.args[1];
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.args[1];
    }
  }
  // The refused create leaves no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "out.RAR"));
}

TEST_F(Archives, PasswordReachesOnlyTheExtractorsEnvironment) {
  // An archive made from this content opens only with the right password at the fake extractor;
  // the working one used below is "secret".
  write_file(dir_ / "locked" / "secret.txt", "fake:locked");
  create("locked.tar", {"locked"});
  const std::string password = "pa55-Word_only";
  Outcome wrong = run(with_origin({"extract", "locked.tar", "--out-dir", "w", "--password", password}));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_THAT(wrong.err, StartsWith("extract failed: archive extract failed — the archive may be encrypted"));

  Outcome right = run(with_origin({"extract", "locked.tar", "--out-dir", "r", "--password", "secret"}));
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(lines_of(right.out).back(), "extracted 1 file(s) into r");

  Outcome re = run(with_origin({"recompress", "locked.tar", "--to", "open.tar", "--password", password}));
  EXPECT_EQ(re.status, 1);

  // An empty password is passed on as empty, not left out.
  Outcome empty = run(with_origin({"extract", "out-none.tar", "--out-dir", "n", "--password", ""}));
  EXPECT_EQ(empty.status, 1);

  // The password never appears in what the program prints.
  for (const Outcome* r : {&wrong, &right, &re, &empty}) EXPECT_THAT(r->out + r->err, Not(HasSubstr(password)));
  // The extractor saw the password in MC_ARCHIVE_PASSWORD and never among its arguments.
  const auto log = lines_of(read_file(dir_ / "engine.log"));
  int extract_runs = 0;
  for (const auto& line : log) {
    if (!line.starts_with("archive-extract|")) continue;
    ++extract_runs;
    // Finds the second '|', so the substring covers the tool name and the argument field. For
    // "archive-extract|ARGS|ENV..." it gives "archive-extract|ARGS".
    const auto args_end = line.find('|', line.find('|') + 1);
    EXPECT_THAT(line.substr(0, args_end), Not(HasSubstr(password)));
    EXPECT_THAT(line.substr(0, args_end), Not(HasSubstr("secret")));
  }
  // Four extractor runs: the wrong password, the right one, the recompress extraction and the
  // missing archive.
  EXPECT_EQ(extract_runs, 4);  // the missing archive fails inside the extractor too
  const std::string env = read_file(dir_ / "engine.log");
  // The trailing space ends the value, so each check matches that exact value. The last check
  // shows an empty password was still set.
  EXPECT_THAT(env, HasSubstr("MC_ARCHIVE_PASSWORD=" + password + " "));
  EXPECT_THAT(env, HasSubstr("MC_ARCHIVE_PASSWORD=secret "));
  EXPECT_THAT(env, HasSubstr("MC_ARCHIVE_PASSWORD= "));
}

TEST_F(Archives, WithoutOriginTheDefaultOriginIsAsked) {
  // The default origin is an address no test can reach: the failure names it.
  Outcome r = run({"extract", "a.tar", "--out-dir", "o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, AllOf(StartsWith("extract failed: "), HasSubstr(pm::default_pack_origin())));
}

// ---- bundle commands ----------------------------------------------------------------------

class Bundles : public Flows {
 protected:
  // The expected listing: the target, the default packs except ai-stems in their given order with
  // their count, the exclusion line and the caveat line.
  std::vector<std::string> listing() const {
    std::vector<std::string> ids;
    for (const auto& id : vantorix::test_origin::OriginOptions::default_packs()) {
      if (id != "ai-stems") ids.push_back(id);
    }
    return {"  target: windows-x86_64",
            fmt::format("  packs ({}): {}", ids.size(), fmt::join(ids, ", ")),
            "  excluded ai-stems (OptIn)",
            "  caveat: EPS/PS rendering uses the optional Ghostscript pack (AGPL) — not in the offline "
            "bundle; enable + fetch it explicitly"};
  }

  void build(const std::string& out) {
    // The output folder is relative to the work folder.
    Outcome r = run({"bundle", "build", "--origin", origin_.string(), "--out", out});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(Bundles, BuildThenVerifyListTheSamePacks) {
  make_origin();
  // The output path is printed as typed, "./offline".
  Outcome built = run({"bundle", "build", "--origin", origin_.string(), "--out", "./offline"});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.err, "");
  std::vector<std::string> expected = {"built offline bundle at ./offline"};  // as typed
  for (auto& line : listing()) expected.push_back(line);
  EXPECT_EQ(lines_of(built.out), expected);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "offline" / "bundle.json"));
  // The excluded pack's artifact is not copied into the bundle.
  EXPECT_FALSE(fs::exists(dir_ / "offline" / "packs" / "ai-stems-1.0.0.tar.zst"));

  // --db comes before the subcommand; verify must not create that database.
  Outcome verified = run({"--db", "ignored.db", "bundle", "verify", "offline"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  // Verify prints the same listing as build, under its own first line.
  expected[0] = "bundle OK — in lockstep with its manifest";
  EXPECT_EQ(lines_of(verified.out), expected);
  EXPECT_FALSE(fs::exists(dir_ / "ignored.db"));
}

TEST_F(Bundles, TamperedBundlesAreRefused) {
  make_origin();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> tamper;
    std::string err;
  };
  // Each case changes a fresh bundle in one way and expects one exact error, with status 1 and
  // nothing on stdout.
  const std::vector<Case> cases = {
      {"pack file changed",
       [](const fs::path& b) { append_file(b / "packs" / "images-1.0.0.tar.zst", "x"); },
       "bundle verify failed: integrity check failed for pack `images` (sha256 mismatch)\n"},
      {"pack file removed", [](const fs::path& b) { fs::remove(b / "packs" / "media-1.0.0.tar.zst"); },
       "bundle verify failed: fetch failed: missing bundled artifact for media\n"},
      {"excluded pack added",
       [this](const fs::path& b) {
         // Copies the excluded pack's artifact from the origin into the bundle.
         fs::copy_file(origin_ / "packs" / "ai-stems-1.0.0.tar.zst", b / "packs" / "ai-stems-1.0.0.tar.zst");
       },
       "bundle verify failed: integrity check failed for pack `excluded pack `ai-stems` must not be in "
       "the offline bundle` (sha256 mismatch)\n"},
      {"index drifted",
       [](const fs::path& b) {
         // Drops the last included entry and writes the index back, so it no longer matches the
         // signed manifest.
         auto index = pm::read_bundle_index(read_file(b / "bundle.json"));
         ASSERT_TRUE(index);
         index->included.pop_back();
         write_file(b / "bundle.json", *pm::write_bundle_index(*index));
       },
       "bundle verify failed: integrity check failed for pack `bundle drifted from manifest` (sha256 mismatch)\n"},
      {"manifest edited",
       [](const fs::path& b) {
         std::string text = read_file(b / "manifest.json");
         // Only the first "1.0.0" is changed, which is enough to break the manifest's signature.
         const auto at = text.find("1.0.0");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 5, "1.0.1");
         write_file(b / "manifest.json", text);
       },
       "bundle verify failed: manifest signature is invalid or untrusted\n"},
  };
  for (const auto& c : cases) {
    // The bundle name comes from the case index (b0, b1, ...), so each case gets its own untouched
    // bundle.
    const std::string name = fmt::format("b{}", &c - cases.data());
    build(name);
    c.tamper(dir_ / name);
    Outcome r = run({"bundle", "verify", name});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

TEST_F(Bundles, BuildsFromBadSourcesFail) {
  vantorix::test_origin::OriginOptions options;
  // The origin records a wrong digest for `documents`, so build fails on it and writes no
  // bundle.json.
  options.wrong_digest = {"documents"};
  make_origin(options);
  Outcome wrong = run({"bundle", "build", "--origin", origin_.string(), "--out", "w"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "bundle build failed: integrity check failed for pack `documents` (sha256 mismatch)\n");
  EXPECT_FALSE(fs::exists(dir_ / "w" / "bundle.json"));

  // Without --origin the default origin, an address, is no folder to read.
  Outcome no_origin = run({"bundle", "build", "--out", "d"});
  EXPECT_EQ(no_origin.status, 1);
  EXPECT_EQ(no_origin.out, "");
  EXPECT_THAT(no_origin.err, StartsWith("bundle build failed: "));

  // The origin folder is not a bundle, so verify fails.
  Outcome not_a_bundle = run({"bundle", "verify", "origin"});
  EXPECT_EQ(not_a_bundle.status, 1);
  EXPECT_EQ(not_a_bundle.out, "");
  EXPECT_THAT(not_a_bundle.err, StartsWith("bundle verify failed: "));
}

}  // namespace
