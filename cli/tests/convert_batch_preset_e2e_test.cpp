// Runs the built `vantorix` for `convert`, `batch` and `preset` against the signed test
// pack origin, each test with a fresh data folder, and checks the lines, the JSON records,
// the files written and the exit statuses.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "pack-manager/test_signing.h"
#include "platform/platform.h"
#include "store/store.h"
#include "test_origin.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The eight-byte PNG signature, followed by filler; tests append words such as "fake:fail" after
// it, and the expected outcomes show those words change how the engine behaves.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels ";
// A RIFF/WAVE header that contains NUL bytes, so the length of 16 must be passed; the const char*
// constructor alone would stop at the first NUL and drop the rest of the header.
const std::string kWav = std::string("RIFF\x10\0\0\0WAVEfmt ", 16) + "samples ";

using Outcome = vantorix::test_support::RunOutcome;
using vantorix::test_support::lines_of;
using vantorix::test_support::read_file;

// The origins are built once and shared by every test. Each test gets its own working folder, with
// a data folder, a temp folder and an engine log inside it.
class ConvertCli : public ::testing::Test {
 protected:
  // Builds a good origin and a bad one, once per suite. The process id in the folder name keeps
  // concurrent runs of this binary apart. remove_all first clears anything an earlier run left
  // behind.
  static void SetUpTestSuite() {
    origins_ = fs::temp_directory_path() / fmt::format("cli-convert-origins-{}", ::getpid());
    fs::remove_all(origins_);
    ASSERT_TRUE(vantorix::test_origin::build_test_origin(origins_ / "good"));
    vantorix::test_origin::OriginOptions bad;
    // The bad origin's `images` pack carries a wrong digest. A png conversion against it therefore
    // fails with the code pack-failed, as the JSON cases expect.
    bad.wrong_digest = {"images"};
    ASSERT_TRUE(vantorix::test_origin::build_test_origin(origins_ / "bad", bad));
  }
  static void TearDownTestSuite() { fs::remove_all(origins_); }

  // The folder name joins the process id with the test name, so no two tests share a data folder
  // or a preset database.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("cli-convert-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "tmp");
    // canonical needs the folder to exist, so it comes after create_directories. It resolves any
    // symlinked parts of the temp path, so the absolute paths that abs() builds carry none.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The `--origin` value for the good origin by default, or for the bad one with "bad".
  static std::string origin(std::string_view which = "good") { return (origins_ / which).string(); }

  // Runs with dir_ as the working directory, so relative inputs, globs and `--db` paths resolve
  // inside the test folder. App data, TMPDIR and the engine log are all pointed into the test
  // folder. The shipped-key test passes a different program.
  Outcome run(std::vector<std::string> args, const fs::path& program = VANTORIX_PROGRAM) const {
    return vantorix::test_support::run_program(program, args, dir_,
                                               {{"VANTORIX_APP_DATA_DIR", (dir_ / "data").string()},
                                                {"TMPDIR", (dir_ / "tmp").string()},
                                                {"FAKE_ENGINE_LOG", (dir_ / "engine.log").string()}});
  }

  // Creates parent folders first, so names like "in/a.png" work. It writes in binary mode, so
  // kWav's NUL bytes land unchanged.
  fs::path write(const fs::path& name, std::string_view bytes) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  // Joins onto the canonical dir_, giving the absolute form that JSON records are compared
  // against.
  std::string abs(const fs::path& name) const { return (dir_ / name).string(); }

  // Set in SetUpTestSuite and read by origin(); it is static because the origins outlive each
  // single test.
  static fs::path origins_;
  fs::path dir_;
};

fs::path ConvertCli::origins_;

// The lines without those of downloads, whose number depends on the fetcher.
std::vector<std::string> without_downloads(const std::vector<std::string>& lines) {
  // Drops any line that contains "downloading " anywhere. This removes both the percent form and
  // the ellipsis form, however many of them appear.
  std::vector<std::string> kept;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept), [](const std::string& line) {
    return line.find("downloading ") == std::string::npos;
  });
  return kept;
}

// ---- convert ----------------------------------------------------------------------------

TEST_F(ConvertCli, ConvertPrintsEveryEventThenTheOutput) {
  // The output file is later checked to hold exactly these bytes, so the engine copies its input;
  // "fake:progress" is what produces the five progress lines.
  write("song.wav", kWav + "fake:progress");
  Outcome r = run({"convert", "song.wav", "--to", "mp3", "--origin", origin()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = lines_of(r.out);
  // With the download lines removed, the rest must match this list exactly and in this order.
  EXPECT_THAT(without_downloads(lines),
              ElementsAre("detected: wav (Magic)", "engine: Ffmpeg",
                          fmt::format("pack `media` ready at {}", abs("data/packs/media/1.0.0")),
                          "progress: 0%", "progress: 25%", "progress: 50%", "progress: 75%",
                          "progress: 100%", "wrote song.mp3"));
  // Accepts either "downloading media: 40%" or "downloading media…", so the test holds whichever
  // way the fetcher reports progress.
  const std::regex download(R"(downloading media(: \d+%|…))");
  // Guards the index below; lines[2] must be a download line, which means at least one download
  // line comes between "engine:" and "pack … ready".
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[2], download)) << lines[2];
  EXPECT_EQ(read_file(dir_ / "song.mp3"), kWav + "fake:progress");
}

// With --json every outcome, success or failure, must be exactly one line on standard output. The
// exit status is 0 on success and 1 on failure.
TEST_F(ConvertCli, ConvertJsonWritesOneRecordWithTheCodeOfItsFailure) {
  write("a.png", kPng);
  write("broken.png", kPng + "fake:fail");
  write("unknown.zzz", "nothing to recognise");
  write("chatty.png", kPng + "fake:chatty");  // the engine writes on standard output
  struct Case {
    std::string input;
    std::string origin;
    std::string code;  // empty: success
  };
  // missing.png is never written, so it gives unreadable. The bad origin fails on a png that would
  // otherwise convert.
  const Case cases[] = {
      {"a.png", origin(), ""},
      {"chatty.png", origin(), ""},
      {"missing.png", origin(), "unreadable"},
      {"unknown.zzz", origin(), "unknown-format"},
      {"broken.png", origin(), "failed"},
      {"a.png", origin("bad"), "pack-failed"},
  };
  for (const auto& c : cases) {
    Outcome r = run({"convert", c.input, "--to", "jpg", "--origin", c.origin, "--json"});
    // ASSERT stops the whole test at the first case that prints zero lines or several.
    ASSERT_EQ(lines_of(r.out).size(), 1u) << c.input << ": " << r.out;
    const std::string& record = r.out;
    if (c.code.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      // Keys appear in alphabetical order. The output is the absolute input with its extension
      // swapped, e.g. ".../chatty.png" gives ".../chatty.jpg". Doubled braces are literal braces
      // in fmt.
      EXPECT_EQ(record, fmt::format(R"({{"input":"{}","ok":true,"output":"{}","schema":1}})"
                                    "\n",
                                    abs(c.input), abs(fs::path(c.input).replace_extension("jpg"))));
    } else {
      EXPECT_EQ(r.status, 1) << c.input;
      // Only the start (code, then error) and the tail (input, ok false, schema) are pinned; the
      // error text between them may vary.
      EXPECT_THAT(record, StartsWith(fmt::format(R"({{"code":"{}","error":")", c.code))) << record;
      EXPECT_THAT(record, HasSubstr(fmt::format(R"(","input":"{}","ok":false,"schema":1}})",
                                                abs(c.input))));
    }
  }
  // The failed conversions left nothing behind.
  EXPECT_FALSE(fs::exists(dir_ / "broken.jpg"));
}

// An engine never gets the program's own standard input or output: one that reads its input
// sees the end of it at once even when the program's never ends. A helper that a successful
// engine leaves running in a session of its own is ended with the engine, before the
// conversion returns, so it holds neither the program's output nor anything else.
TEST_F(ConvertCli, AnEngineHasNeitherTheProgramsInputNorItsOutput) {
  write("reads.png", kPng + "fake:stdin");
  write("leaves.png", kPng + "fake:keeps-output");
  // The FIFO sits in the test folder, so the shell below, which runs in dir_, can open it by its
  // relative name.
  ASSERT_EQ(::mkfifo((dir_ / "never-ends").c_str(), 0600), 0);
  // Opened for reading and writing, the FIFO gives the program an input that never ends.
  const std::vector<std::string> never_ending_input = {
      "-c", "exec \"$0\" \"$@\" 0<>never-ends", VANTORIX_PROGRAM};
  std::vector<std::string> args = never_ending_input;
  for (const char* arg : {"convert", "reads.png", "--to", "jpg", "--origin"}) args.push_back(arg);
  args.push_back(origin());
  // Runs through /bin/sh instead of run(), without FAKE_ENGINE_LOG. If the engine inherited this
  // stdin it would block and the test would hang rather than fail.
  Outcome r = vantorix::test_support::run_program(
      "/bin/sh", args, dir_,
      {{"VANTORIX_APP_DATA_DIR", (dir_ / "data").string()}, {"TMPDIR", (dir_ / "tmp").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "reads.jpg"));

  r = run({"convert", "leaves.png", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 0) << r.err;
  pid_t helper = 0;
  // The engine for "fake:keeps-output" leaves its helper's process id in helper.pid. A missing or
  // empty file leaves helper at 0, and the ASSERT then fails.
  std::ifstream(dir_ / "helper.pid") >> helper;
  ASSERT_GT(helper, 0);
  // Signal 0 checks that the process exists without signalling it. A helper that is still alive is
  // killed, so the test leaves no process behind.
  const bool helper_ran_on = ::kill(helper, 0) == 0;
  if (helper_ran_on) ::kill(helper, SIGKILL);
  EXPECT_FALSE(helper_ran_on) << "the helper of an engine that succeeded outlived the conversion";
}

// The tests run a build of the program that trusts the test key. The program that is
// shipped trusts the configured key alone: the test key only when none was configured.
TEST_F(ConvertCli, ShippedProgramTrustsOnlyTheConfiguredKey) {
  write("a.png", kPng);
  Outcome r = run({"convert", "a.png", "--to", "jpg", "--origin", origin()}, VANTORIX_SHIPPED_PROGRAM);
  // Which outcome is right depends on how the shipped build was configured, so both outcomes are
  // checked.
  if (vantorix::pack_manager::test_signing::shipped_program_trusts_test_key()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).back(), "wrote a.jpg");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("manifest signature is invalid or untrusted"));
    EXPECT_FALSE(fs::exists(dir_ / "a.jpg"));
    // A rejected signature installs no images pack at all.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "packs" / "images"));
  }
}

TEST_F(ConvertCli, ConvertNeedsATargetOrAPreset) {
  // Without a target the error goes to standard error only. No origin is needed, because the
  // recipe is checked before anything else.
  Outcome r = run({"convert", "nowhere.png", "--origin", origin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "specify a target with --to or a recipe with --preset\n");

  // With --json the same message becomes a bad-usage record on standard output, and standard error
  // stays empty. The input is still reported as an absolute path even though the file does not
  // exist.
  r = run({"convert", "nowhere.png", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format(R"({{"code":"bad-usage","error":"specify a target with --to or a recipe with --preset","input":"{}","ok":false,"schema":1}})"
                               "\n",
                               abs("nowhere.png")));

  // A missing preset fails even when --to is there.
  write("a.png", kPng);
  // A missing preset fails before --to is looked at, and nothing is written.
  r = run({"convert", "a.png", "--preset", "nope", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no preset named `nope`\n");
  EXPECT_FALSE(fs::exists(dir_ / "a.jpg"));
}

TEST_F(ConvertCli, CollisionValuesDecideWhatHappensToAnExistingOutput) {
  write("a.png", kPng);
  write("a.jpg", "older");
  // The default collision handling keeps the existing a.jpg and picks the first free numbered
  // name, "a (1).jpg".
  Outcome r = run({"convert", "a.png", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "wrote a (1).jpg");
  EXPECT_EQ(read_file(dir_ / "a.jpg"), "older");

  // skip counts as a failure (status 1), and it must not fall back to the next numbered name "a
  // (2).jpg".
  r = run({"convert", "a.png", "--to", "jpg", "--origin", origin(), "--collision", "skip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, AllOf(StartsWith("convert failed: "), HasSubstr("output skipped by collision policy")));
  EXPECT_EQ(read_file(dir_ / "a.jpg"), "older");
  EXPECT_FALSE(fs::exists(dir_ / "a (2).jpg"));

  // overwrite replaces a.jpg in place; since the engine copies bytes, a.jpg now holds kPng.
  r = run({"convert", "a.png", "--to", "jpg", "--origin", origin(), "--collision", "overwrite"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "wrote a.jpg");
  EXPECT_EQ(read_file(dir_ / "a.jpg"), kPng);

  // --out is handed on as typed.
  fs::create_directories(dir_ / "elsewhere");
  // A relative --out with a .jpeg extension is reported exactly as given.
  r = run({"convert", "a.png", "--to", "jpg", "--origin", origin(), "--out", "elsewhere/b.jpeg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "wrote elsewhere/b.jpeg");
}

TEST_F(ConvertCli, APresetGivesTheTargetAndOptionsOverTheFlags) {
  write("a.png", kPng);
  // Saving a preset converts nothing, so it needs no origin.
  Outcome r = run({"preset", "save", "web", "--to", "webp", "--lang", "deu"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The preset's target and language both win over the flags, so the output is webp and the engine
  // never sees fra.
  r = run({"convert", "a.png", "--preset", "web", "--to", "jpg", "--lang", "fra", "--origin", origin()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "wrote a.webp");
  EXPECT_FALSE(fs::exists(dir_ / "a.jpg"));
  // The preset's language reached the engine; the flag's did not.
  const std::string log = read_file(dir_ / "engine.log");
  EXPECT_THAT(log, HasSubstr("MC_OCR_LANG=deu"));
  EXPECT_THAT(log, Not(HasSubstr("fra")));
}

// ---- batch ------------------------------------------------------------------------------

// The lines that begin with "[index] ", without the prefix, in their order.
std::vector<std::string> lines_of_input(const std::string& text, std::size_t index) {
  // The closing bracket is part of the prefix, so index 1 does not pick up lines tagged "[12] ".
  const std::string prefix = fmt::format("[{}] ", index);
  std::vector<std::string> picked;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with(prefix)) picked.push_back(line.substr(prefix.size()));
  }
  return picked;
}

TEST_F(ConvertCli, BatchTagsEachLineWithItsInputAndCountsTheConverted) {
  write("in/a.png", kPng);
  write("in/b.png", kPng + "fake:fail");
  fs::create_directories(dir_ / "out");
  // The glob expands to a.png then b.png, and the literal in/missing.png is kept even though no
  // such file exists. This makes three inputs indexed 0, 1 and 2 in that order.
  Outcome r = run({"batch", "in/*.png", "in/missing.png", "--to", "jpg", "--origin", origin(),
                   "--out-dir", "out"});
  // Any failed input makes the status 1. The summary gives converted over total, here 1/3.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out).back(), "batch: 1/3 converted");
  EXPECT_THAT(without_downloads(lines_of_input(r.out, 0)),
              ElementsAre("start in/a.png", "detected: png (Magic)", "engine: Libvips",
                          "pack `images` ready", "progress: 0%", "progress: 100%",
                          "done -> out/a.jpg"));
  // In batch mode a download line, if any, must be the ellipsis form without a percentage.
  for (const auto& line : lines_of_input(r.out, 0)) {
    if (line.starts_with("downloading ")) {
      EXPECT_EQ(line, "downloading images…");
    }
  }
  EXPECT_THAT(lines_of_input(r.out, 1), Contains("start in/b.png"));
  // Failures go to standard error, still tagged with their input's index.
  EXPECT_THAT(lines_of_input(r.err, 1),
              ElementsAre("failed: engine `Libvips` exited with status 3: fake vips: cannot convert b.png"));
  EXPECT_THAT(lines_of_input(r.out, 2), ElementsAre("start in/missing.png"));
  EXPECT_THAT(lines_of_input(r.err, 2), ElementsAre(StartsWith("failed: read error: ")));
  EXPECT_EQ(read_file(dir_ / "out" / "a.jpg"), kPng);

  // Everything converted: status 0; an output that exists gets a numbered name.
  r = run({"batch", "in/a.png", "--to", "jpg", "--origin", origin(), "--out-dir", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(lines_of_input(r.out, 0), Contains("done -> out/a (1).jpg"));
  EXPECT_EQ(lines_of(r.out).back(), "batch: 1/1 converted");

  // Skip leaves the existing output and counts the input as failed.
  r = run({"batch", "in/a.png", "--to", "jpg", "--origin", origin(), "--out-dir", "out",
           "--collision", "skip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out).back(), "batch: 0/1 converted");
  EXPECT_THAT(r.err, HasSubstr("[0] failed: "));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "a (2).jpg"));
}

// What an engine that succeeded says it left out reaches the user on standard error, in every
// mode, and nothing else of its error output does; standard output stays as it was (one JSON
// record with --json). A failed engine's notes are only part of its failure message.
TEST_F(ConvertCli, EngineNotesAreShownOnStandardErrorOnlyForASuccess) {
  // b.png carries both markers, so it writes notes and then fails.
  write("in/a.png", kPng + "fake:notes");
  write("in/b.png", kPng + "fake:notes fake:fail");
  const std::vector<std::string> notes = {"note: vips kept page 1 of 3",
                                          "note: vips left out the cover picture"};

  Outcome r = run({"convert", "in/a.png", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard error holds exactly the two note lines; the engine's "warning: a detail" line,
  // visible in the failure message below, is dropped on success.
  EXPECT_EQ(lines_of(r.err), notes);
  EXPECT_EQ(lines_of(r.out).back(), "wrote in/a.jpg");
  EXPECT_THAT(r.out, Not(HasSubstr("note")));

  r = run({"convert", "in/a.png", "--to", "jpg", "--origin", origin(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.err), notes);
  // in/a.jpg exists from the run above, so this output gets " (1)".
  EXPECT_EQ(r.out, fmt::format(R"({{"input":"{}","ok":true,"output":"{}","schema":1}})"
                               "\n",
                               abs("in/a.png"), abs("in/a (1).jpg")));

  r = run({"convert", "in/b.png", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 1);
  // On failure, the engine's whole error output, notes and warning included, becomes part of the
  // one failure message, in the engine's order.
  EXPECT_EQ(r.err, "convert failed: engine `Libvips` exited with status 3: fake vips: working\n"
                   "note: vips kept page 1 of 3\nwarning: a detail\nnote: vips left out the cover picture\n"
                   "fake vips: cannot convert b.png\n");

  // Each mode writes into its own out-dir, so the JSON run's output name is not pushed to a
  // numbered one by the first run. create_directories does nothing when the folder already exists.
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"batch", "in/a.png", "in/b.png", "--to", "jpg", "--origin", origin(),
                                     "--out-dir", json ? "json-out" : "out"};
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "json-out");
    if (json) args.push_back("--json");
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of_input(r.err, 0), notes) << json;
    if (json) {
      // In JSON mode the failure goes into the record, so input 1 writes nothing on standard
      // error.
      EXPECT_THAT(lines_of_input(r.err, 1), IsEmpty());
    } else {
      EXPECT_THAT(lines_of_input(r.err, 1),
                  ElementsAre("failed: engine `Libvips` exited with status 3: fake vips: working",
                              notes[0], "warning: a detail", notes[1], "fake vips: cannot convert b.png"));
    }
    if (json) {
      EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
      // The batch record opens with the overall ok:false and then the first result, which is the
      // successful a.png written into json-out.
      EXPECT_THAT(r.out, StartsWith(fmt::format(
                             R"({{"ok":false,"results":[{{"input":"{}","ok":true,"output":"{}"}},)",
                             abs("in/a.png"), abs("json-out/a.jpg"))));
    } else {
      EXPECT_THAT(r.out, Not(HasSubstr("note: ")));
    }
  }
}

// A file name may hold line feeds and terminal escapes. In human lines and in message texts
// it is shown escaped, so each event stays one line and the terminal is left alone; the JSON
// path fields keep the exact name.
TEST_F(ConvertCli, FileNamesCannotForgeLinesOrDriveTheTerminal) {
  // The name holds line feeds, a forged "[7]" tag and terminal control sequences. In the shown
  // form each line feed appears as \n and each control byte as \xNN.
  const std::string hostile = "in/a\n[7] done -> forged\n\x1b]0;title\x07\x1b[31mred";
  const std::string shown = "in/a\\n[7] done -> forged\\n\\x1b]0;title\\x07\\x1b[31mred";
  write(hostile + ".png", kPng);
  write(hostile + ".zzz", "nothing to recognise");

  Outcome r = run({"batch", "in/*", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(lines_of_input(r.out, 0), Contains("start " + shown + ".png"));
  EXPECT_THAT(lines_of_input(r.out, 0), Contains("done -> " + shown + ".jpg"));
  EXPECT_THAT(lines_of_input(r.err, 1),
              ElementsAre("failed: could not detect the format of " + shown + ".zzz"));
  // Every line on both streams must carry a real tag or be the summary, so the embedded "[7] done"
  // never starts a line. No raw escape byte may be printed.
  for (const std::string& text : {r.out, r.err}) {
    for (const auto& line : lines_of(text)) {
      EXPECT_TRUE(line.starts_with("[0] ") || line.starts_with("[1] ") || line.starts_with("batch: "))
          << line;
    }
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
  EXPECT_EQ(read_file(dir_ / (hostile + ".jpg")), kPng);

  // The batch run already wrote the .jpg, so this conversion gets " (1)" after the shown name.
  r = run({"convert", hostile + ".png", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "wrote " + shown + " (1).jpg");
  r = run({"convert", hostile + ".zzz", "--to", "jpg", "--origin", origin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "convert failed: could not detect the format of " + shown + ".zzz\n");

  // JSON: the input is the exact path, JSON-escaped; the message carries the shown form.
  r = run({"convert", hostile + ".zzz", "--to", "jpg", "--origin", origin(), "--json"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\"input\":\"" + abs("in/a") +
                               "\\n[7] done -> forged\\n\\u001b]0;title\\u0007\\u001b[31mred.zzz\""));
  // The error text already holds the shown form, whose backslashes are escaped again for JSON.
  // "\\\\n" in this source is the JSON text \\n, which decodes to the two characters \n.
  EXPECT_THAT(r.out, HasSubstr("\"error\":\"could not detect the format of in/a\\\\n[7] done -> "
                               "forged\\\\n\\\\x1b]0;title\\\\x07\\\\x1b[31mred.zzz\""));
}

TEST_F(ConvertCli, BatchJsonKeepsTheOrderOfTheListAndNamesEveryInputTwice) {
  write("in/a.png", kPng);
  write("in/z.png", kPng + "fake:fail");
  fs::create_directories(dir_ / "in" / "sub");
  // "*" also yields the folder, which becomes a job that fails; a file named twice is two jobs.
  Outcome r = run({"batch", "in/*", "in/a.png", "[bad", "--to", "jpg", "--origin", origin(), "--json"});
  // The bad pattern is reported on standard error even with --json, and the other patterns still
  // run. The failures make the status 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bad glob `[bad`: Pattern syntax error near position 0: invalid range pattern\n");
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  const auto record = lines_of(r.out).front();
  EXPECT_THAT(record, StartsWith(R"({"ok":false,"results":[)"));
  EXPECT_THAT(record, testing::EndsWith(R"(],"schema":1})"));
  // One result per input in list order: in/a.png, in/sub, in/z.png, in/a.png.
  const std::regex result(R"re(\{[^{}]*"input":"([^"]*)","ok":(true|false)[^{}]*\})re");
  std::vector<std::pair<std::string, std::string>> results;
  for (std::sregex_iterator it(record.begin(), record.end(), result), end; it != end; ++it) {
    results.emplace_back((*it)[1], (*it)[2]);
  }
  EXPECT_THAT(results, ElementsAre(std::pair{abs("in/a.png"), std::string("true")},
                                   std::pair{abs("in/sub"), std::string("false")},
                                   std::pair{abs("in/z.png"), std::string("false")},
                                   std::pair{abs("in/a.png"), std::string("true")}));
  EXPECT_THAT(record, HasSubstr(R"({"code":"failed","error":"engine `Libvips` exited with status 3: fake vips: cannot convert z.png")"));
  EXPECT_TRUE(fs::exists(dir_ / "in" / "a.jpg"));
  // The second a.png job found in/a.jpg already present and took the numbered name.
  EXPECT_TRUE(fs::exists(dir_ / "in" / "a (1).jpg"));
}

TEST_F(ConvertCli, BatchReportsRejectedPatternsAndAnEmptyList) {
  struct Case {
    std::string pattern;
    std::size_t position;
    std::string message;
  };
  // Each case gives a rejected pattern, the position the parser reports and its message.
  const Case cases[] = {
      {"a***", 3, "wildcards are either regular `*` or recursive `**`"},
      {"[abc", 0, "invalid range pattern"},
      {"a**/b", 0, "recursive wildcards must form a single path component"},
      {"x/**b", 4, "recursive wildcards must form a single path component"},
  };
  for (const auto& c : cases) {
    Outcome r = run({"batch", c.pattern, "--to", "jpg", "--origin", origin()});
    EXPECT_EQ(r.status, 1) << c.pattern;
    EXPECT_EQ(r.out, "") << c.pattern;
    // With the only pattern rejected nothing remains, so "no inputs matched" follows the glob
    // error.
    EXPECT_EQ(r.err, fmt::format("bad glob `{}`: Pattern syntax error near position {}: {}\n"
                                 "no inputs matched\n",
                                 c.pattern, c.position, c.message));
  }
  // A pattern that matches nothing says nothing of its own; case matters.
  write("a.heic", "x");
  // "*.HEIC" does not match a.heic, so matching is case-sensitive. The no-inputs record has no
  // input field. No origin is needed, since nothing is converted.
  Outcome r = run({"batch", "*.HEIC", "--to", "jpg", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"code\":\"no-inputs\",\"error\":\"no inputs matched\",\"ok\":false,\"schema\":1}\n");

  // The recipe is settled first: without a target no pattern is looked at.
  r = run({"batch", "[abc", "*.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "specify a target with --to or a recipe with --preset\n");
  // A missing preset is a bad-usage failure, reported the same way.
  r = run({"batch", "[abc", "--preset", "nope", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"code\":\"bad-usage\",\"error\":\"no preset named `nope`\",\"ok\":false,\"schema\":1}\n");
}

TEST_F(ConvertCli, BatchUsesAPresetFromTheDatabaseThatDbNames) {
  write("a.png", kPng);
  write("b.png", kPng);
  // A relative --db given before the subcommand resolves in the test folder.
  Outcome r = run({"--db", "presets.db", "preset", "save", "small", "--to", "webp"});
  ASSERT_EQ(r.status, 0) << r.err;
  // "?" matches a single character, so a.png and b.png. The preset's webp target wins over --to
  // jpg.
  r = run({"batch", "?.png", "--preset", "small", "--to", "jpg", "--db", "presets.db",
           "--origin", origin()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "batch: 2/2 converted");
  EXPECT_TRUE(fs::exists(dir_ / "a.webp"));
  EXPECT_TRUE(fs::exists(dir_ / "b.webp"));
  EXPECT_FALSE(fs::exists(dir_ / "a.jpg"));
  // The default database never heard of it.
  r = run({"batch", "?.png", "--preset", "small", "--origin", origin()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no preset named `small`\n");
}

// ---- preset -----------------------------------------------------------------------------

TEST_F(ConvertCli, PresetsAreSavedListedAndDeleted) {
  // Every test starts with a fresh data folder, so the list is empty.
  Outcome r = run({"preset", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no presets saved\n");
  r = run({"preset", "list", "--json"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"presets\":[],\"schema\":1}\n");

  // An unknown target, an empty --lang, a comma inside a value and a repeated --enable-pack are
  // all accepted and stored as given.
  const std::vector<std::vector<std::string>> saves = {
      {"preset", "save", "scan", "--to", "searchable-pdf", "--lang", "eng+deu"},
      {"preset", "save", "Zeta", "--to", "no-such-format"},
      {"preset", "save", "bare", "--to", "png", "--lang", "", "--enable-pack", "openh264",
       "--enable-pack", "a,b", "--enable-pack", "openh264"},
  };
  for (const auto& save : saves) {
    r = run(save);
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected text reads the name and target from argument positions 2 and 4.
    EXPECT_EQ(r.out, fmt::format("saved preset `{}` → {}\n", save[2], save[4]));
  }
  r = run({"preset", "list"});
  // The order Zeta, bare, scan matches byte order, where uppercase sorts before lowercase. lang is
  // shown only when one was given, and an empty one prints as "lang=".
  EXPECT_EQ(r.out, "Zeta\t→ no-such-format\nbare\t→ png lang=\nscan\t→ searchable-pdf lang=eng+deu\n");
  r = run({"preset", "list", "--json"});
  // lang is null when never given and "" when given empty. Packs keep their order, their
  // duplicates and the comma inside "a,b".
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"presets\":["
            "{\"lang\":null,\"name\":\"Zeta\",\"packs\":[],\"target\":\"no-such-format\"},"
            "{\"lang\":\"\",\"name\":\"bare\",\"packs\":[\"openh264\",\"a,b\",\"openh264\"],\"target\":\"png\"},"
            "{\"lang\":\"eng+deu\",\"name\":\"scan\",\"packs\":[],\"target\":\"searchable-pdf\"}"
            "],\"schema\":1}\n");

  // Saving again replaces target and options, and clears what other programs set.
  {
    // The braces close this store before the program runs again. The update sets columns that the
    // save command does not set.
    auto store = vantorix::store::open_store(dir_ / "data" / "vantorix.db");
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "UPDATE presets SET naming = '{name}-x', out_dir = '/o' WHERE name = 'scan'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  // Saving under an existing name replaces the preset.
  r = run({"preset", "save", "scan", "--to", "txt"});
  EXPECT_EQ(r.out, "saved preset `scan` → txt\n");
  r = run({"preset", "list"});
  EXPECT_THAT(lines_of(r.out), Contains("scan\t→ txt"));
  {
    auto store = vantorix::store::open_store(dir_ / "data" / "vantorix.db");
    ASSERT_TRUE(store.has_value());
    // get_preset returns a nested optional: the outer one for the lookup succeeding, the inner one
    // for the preset existing.
    auto scan = vantorix::store::get_preset(*store, "scan");
    ASSERT_TRUE(scan.has_value() && scan->has_value());
    EXPECT_EQ((**scan).naming, "");
    EXPECT_EQ((**scan).out_dir, "");
    // The options are back to their defaults, so the earlier eng+deu language is gone.
    EXPECT_EQ((**scan).options, vantorix::common::ConvertOptions{});
  }

  // Names match byte for byte.
  r = run({"preset", "delete", "zeta"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no preset named `zeta`\n");
  r = run({"preset", "delete", "Zeta"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "deleted preset `Zeta`\n");
  r = run({"preset", "list"});
  EXPECT_EQ(r.out, "bare\t→ png lang=\nscan\t→ txt\n");
  // Deleting presets leaves the database file in place.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "vantorix.db"));
}

TEST_F(ConvertCli, DbNamesTheDatabaseWhereverItStands) {
  // --db works before the subcommand, after its arguments, or between them. A nested path gets its
  // parent folder created.
  Outcome r = run({"--db", "one.db", "preset", "save", "a", "--to", "jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"preset", "save", "b", "--to", "png", "--db", "nested/one.db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "nested" / "one.db"));
  r = run({"preset", "--db", "one.db", "list"});
  EXPECT_EQ(r.out, "a\t→ jpg\n");
  r = run({"preset", "list", "--json", "--db", "nested/one.db"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"presets\":[{\"lang\":null,\"name\":\"b\",\"packs\":[],\"target\":\"png\"}],\"schema\":1}\n");
  r = run({"preset", "delete", "a", "--db", "one.db"});
  EXPECT_EQ(r.out, "deleted preset `a`\n");
  // Each database above was named with --db, so the default one has no presets.
  r = run({"preset", "list"});  // the default database stayed empty
  EXPECT_EQ(r.out, "no presets saved\n");
}

TEST_F(ConvertCli, DatabaseFailuresAreReportedWithTheCodeFailed) {
  // A folder at the database path makes opening the database fail.
  fs::create_directories(dir_ / "folder.db");
  Outcome r = run({"preset", "list", "--json", "--db", "folder.db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, StartsWith(R"({"code":"failed","error":")"));
  EXPECT_THAT(r.out, testing::EndsWith("\",\"ok\":false,\"schema\":1}\n"));
  // Preset failures carry no input field, unlike convert records.
  EXPECT_THAT(r.out, Not(HasSubstr("\"input\"")));
  for (const auto& call : std::vector<std::vector<std::string>>{
           {"preset", "list", "--db", "folder.db"},
           {"preset", "save", "x", "--to", "jpg", "--db", "folder.db"},
           {"preset", "delete", "x", "--db", "folder.db"}}) {
    // Without --json every preset command fails with a message on standard error only.
    r = run(call);
    EXPECT_EQ(r.status, 1) << call[1];
    EXPECT_EQ(r.out, "") << call[1];
    EXPECT_THAT(r.err, Not(IsEmpty())) << call[1];
  }
  // A database failure while looking up a preset is coded failed, not bad-usage, and the record
  // still names the input.
  r = run({"convert", "a.png", "--preset", "x", "--db", "folder.db", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith(R"({"code":"failed","error":")"));
  EXPECT_THAT(r.out, HasSubstr(fmt::format(R"("input":"{}")", abs("a.png"))));

  // One preset whose options text cannot be read fails the whole listing, not its deletion.
  ASSERT_EQ(run({"preset", "save", "good", "--to", "jpg", "--db", "p.db"}).status, 0);
  ASSERT_EQ(run({"preset", "save", "torn", "--to", "jpg", "--db", "p.db"}).status, 0);
  {
    auto store = vantorix::store::open_store(dir_ / "p.db");
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "UPDATE presets SET options = '{not json' WHERE name = 'torn'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  // One unreadable preset makes the whole listing fail, with nothing printed on standard output.
  r = run({"preset", "list", "--db", "p.db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, Not(IsEmpty()));
  // Deleting the unreadable preset still succeeds, after which the listing works again.
  r = run({"preset", "delete", "torn", "--db", "p.db"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"preset", "list", "--db", "p.db"});
  EXPECT_EQ(r.out, "good\t→ jpg\n");
}

}  // namespace
