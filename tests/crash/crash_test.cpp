// `vantorix` killed with SIGKILL while it converts, while a batch runs and while it installs
// a pack: no destination file is ever half-written (only dot-named staging files may stay
// behind), a pack counts as installed only when whole, and running the command again
// succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "child_process.h"
#include "origin/test_origin.h"
#include "pack-manager/pack_manager.h"
#include "pack-manager/test_signing.h"

namespace vantorix_tests {
namespace {

namespace pm = vantorix::pack_manager;
using namespace std::chrono_literals;

const fs::path kProgram = VANTORIX_PROGRAM;
// Taken before any test points TMPDIR at a folder of its own.
const fs::path kTempRoot = fs::temp_directory_path();

std::vector<std::string> names_in(const fs::path& dir, bool dot_named) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') == dot_named) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below `dir`, by relative path, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = read_text(entry.path());
    }
  }
  return files;
}

// The first of `paths` that `user` cannot reach as each needs, or "" when it reaches them
// all: 'X' a program to run or a folder to search, 'R' a file to read. A folder above one that
// it may not search is named instead.
std::string unreachable_as(const char* user, const std::vector<std::pair<char, fs::path>>& paths) {
  std::vector<std::string> args = {"setpriv", std::string("--reuid=") + user, std::string("--regid=") + user,
                                   "--clear-groups", "/bin/sh", "-c",
                                   "set -f\n"
                                   "for want; do\n"
                                   "  p=${want#?:}; d=\n"
                                   "  IFS=/\n"
                                   "  for part in ${p#/}; do\n"
                                   "    d=$d/$part\n"
                                   "    [ \"$d\" = \"$p\" ] || [ -x \"$d\" ] || { echo \"$d\"; exit 1; }\n"
                                   "  done\n"
                                   "  unset IFS\n"
                                   "  case $want in\n"
                                   "  X:*) [ -x \"$p\" ] ;;\n"
                                   "  *) [ -r \"$p\" ] ;;\n"
                                   "  esac || { echo \"$p\"; exit 1; }\n"
                                   "done",
                                   "sh"};
  for (const auto& [need, path] : paths) args.push_back(std::string(1, need) + ":" + path.string());
  const fs::path log = fs::path(kTempRoot) / fmt::format("vantorix-reach-{}.log", ::getpid());
  const int code = wait_child(start_child("/usr/bin/env", args, log)).exit_code;
  std::string said = read_text(log);
  fs::remove(log);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  if (code == 0) return "";
  return said.empty() ? fmt::format("(setpriv ended with {})", code) : said;
}

class CrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_root_ = kTempRoot / fmt::format("vantorix-crash-{}", ::getpid());
    fs::remove_all(suite_root_);
    auto built = vantorix::test_origin::build_test_origin(suite_root_ / "origin");
    ASSERT_TRUE(built) << built.error();
  }
  static void TearDownTestSuite() { fs::remove_all(suite_root_); }

  void SetUp() override {
    dir_ = suite_root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const char* sub : {"data", "tmp", "in", "out"}) fs::create_directories(dir_ / sub);
    ::setenv("VANTORIX_APP_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The fake engine notes each run here as it starts.
    ::setenv("FAKE_ENGINE_LOG", engine_log().c_str(), 1);
  }

  fs::path engine_log() const { return dir_ / "engine.log"; }
  bool engine_started(std::string_view input_name) const {
    return read_text(engine_log()).find(input_name) != std::string::npos;
  }

  void TearDown() override {
    end_leftovers(dir_);
    fs::remove_all(dir_);
    ::setenv("TMPDIR", kTempRoot.c_str(), 1);
  }

  fs::path origin() const { return suite_root_ / "origin"; }

  // Runs the program to its end (showing it `processors` processors, when given); its exit
  // code, with its output in `output_` for messages.
  int run(const std::vector<std::string>& args, unsigned processors = 0) {
    const pid_t pid = start_child(kProgram, args, dir_ / "run.log", processors);
    const int code = wait_child(pid).exit_code;
    output_ = read_text(dir_ / "run.log");
    return code;
  }

  // Starts the program (showing it `processors` processors, when given) and kills it once
  // `ready` holds; then ends what it left running. A program that ends before, or never gets
  // there, fails the test with its status and log. Whether `ready` was seen.
  bool start_and_kill(const std::vector<std::string>& args, const std::function<bool()>& ready,
                      unsigned processors = 0) {
    const fs::path log = dir_ / "killed.log";
    const pid_t pid = start_child(kProgram, args, log, processors);
    const Waited waited = wait_for(pid, ready);
    if (waited == Waited::Reached) {
      kill_child(pid);
    } else {
      ADD_FAILURE() << "killed before it got there: " << stop_child(pid, log);
    }
    expect_nothing_runs_on();
    return waited == Waited::Reached;
  }

  // Starts the program and kills it `moment` after its start, unless it has ended by then.
  void start_and_kill_after(const std::vector<std::string>& args, std::chrono::milliseconds moment) {
    const pid_t pid = start_child(kProgram, args, dir_ / "killed.log");
    wait_for(pid, [] { return false; }, moment);
    stop_child(pid, dir_ / "killed.log");
    expect_nothing_runs_on();
  }

  // No code of a killed program ran, yet nothing it started runs on: no engine, nor what an
  // engine started (a wrapper's own tool, a helper that left its process group). What does is
  // ended.
  void expect_nothing_runs_on() {
    EXPECT_TRUE(wait_until([&] { return running_with(dir_).empty(); }))
        << running_with(dir_).size() << " processes of the killed program still run";
    end_leftovers(dir_);
  }

  // Starts the program (showing it `processors` processors, when given), sends `signal` to it
  // alone or to its process group once `ready` holds, and checks that it ended by that signal
  // and that soon after nothing it started runs on.
  void start_and_signal(const std::vector<std::string>& args, const std::function<bool()>& ready,
                        int signal, bool to_group, unsigned processors = 0) {
    const fs::path log = dir_ / "signalled.log";
    const pid_t pid = start_child(kProgram, args, log, processors);
    const Waited waited = wait_for(pid, ready);
    if (waited != Waited::Reached) {
      ADD_FAILURE() << "never got to the moment of the signal: " << stop_child(pid, log);
      end_leftovers(dir_);
      return;
    }
    ASSERT_EQ(::kill(to_group ? -pid : pid, signal), 0);
    const Ended ended = wait_child(pid);
    const std::string text = read_text(log);
    EXPECT_EQ(ended.signal, signal) << describe(ended) << ": " << text;
    // The work the ending stopped is not reported as failed: the program just ends.
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    EXPECT_TRUE(wait_until([&] { return running_with(dir_).empty(); }))
        << running_with(dir_).size() << " processes of the ended program still run";
    end_leftovers(dir_);
  }

  // The staging files in `dir` and the scratch folders in the temp folder.
  std::vector<std::string> unfinished(const fs::path& dir) const {
    std::vector<std::string> names = names_in(dir, true);
    for (const auto& name : names_in(dir_ / "tmp", false)) names.push_back("tmp/" + name);
    return names;
  }

  static inline fs::path suite_root_;
  fs::path dir_;
  std::string output_;
};

TEST_F(CrashTest, ConvertKilledWhileTheEngineRunsLeavesOnlyAStagingFile) {
  const fs::path input = dir_ / "in" / "report.txt";
  const fs::path output = dir_ / "out" / "report.md";
  const std::vector<std::string> args = {"convert", input.string(), "--to", "md", "--origin",
                                         origin().string(), "--out", output.string()};
  write_text(input, "report\nfake:helper\nfake:sleep\n");
  ASSERT_TRUE(start_and_kill(args, [&] { return engine_started("report.txt"); }))
      << "the engine never started";

  EXPECT_EQ(names_in(dir_ / "out", false), std::vector<std::string>{});
  EXPECT_LE(names_in(dir_ / "out", true).size(), 1u);

  write_text(input, "report, second try\n");
  ASSERT_EQ(run(args), 0) << output_;
  EXPECT_EQ(read_text(output), "report, second try\n");
  EXPECT_EQ(names_in(dir_ / "out", false), std::vector<std::string>{"report.md"});
}

// The TMPDIR of its own that an engine gets stays when its program is killed outright (no code
// of the program runs), and goes with the next program's first engine run in that temp
// folder; that of a program at work there stays until that program ends.
TEST_F(CrashTest, AnEnginesTempFolderLeftByAKilledProgramGoesWithTheNextRunAndOneAtWorkStays) {
  const auto run_folders = [&] {
    std::vector<std::string> names;
    for (const auto& name : names_in(dir_ / "tmp", false)) {
      if (name.starts_with("vantorix-run-")) names.push_back(name);
    }
    return names;
  };
  const auto convert = [&](const std::string& name) {
    write_text(dir_ / "in" / (name + ".txt"), name + (name == "next" ? "\n" : "\nfake:sleep\n"));
    return std::vector<std::string>{"convert", (dir_ / "in" / (name + ".txt")).string(), "--to", "md", "--origin",
                                    origin().string(), "--out", (dir_ / "out" / (name + ".md")).string()};
  };
  // Each engine sleeps until it is stopped.
  const auto start_engine = [&](const std::string& name, std::size_t folders) {
    const fs::path log = dir_ / (name + ".log");
    const pid_t pid = start_child(kProgram, convert(name), log);
    if (wait_for(pid, [&] { return engine_started(name + ".txt") && run_folders().size() == folders; }) !=
        Waited::Reached) {
      ADD_FAILURE() << "the engine of " << name << " never started: " << stop_child(pid, log);
      return pid_t{-1};
    }
    return pid;
  };
  const pid_t at_work = start_engine("at-work", 1);
  ASSERT_GT(at_work, 0);
  const std::vector<std::string> working = run_folders();
  const pid_t killed = start_engine("killed", 2);
  ASSERT_GT(killed, 0);
  kill_child(killed);  // its lease ends with it; its engine is stopped by its guard
  ASSERT_EQ(run_folders().size(), 2u) << "the killed program's engine's TMPDIR went with it";

  EXPECT_EQ(run(convert("next")), 0) << output_;
  EXPECT_EQ(run_folders(), working);

  ASSERT_EQ(::kill(at_work, SIGTERM), 0);
  const Ended ended = wait_child(at_work);
  EXPECT_EQ(ended.signal, SIGTERM) << describe(ended) << ": " << read_text(dir_ / "at-work.log");
  EXPECT_EQ(run_folders(), std::vector<std::string>{});
}

// Killed at moments spread over a whole quick conversion (pack installation included, on
// the first tries): the destination is absent or complete, never anything between.
TEST_F(CrashTest, ConvertKilledAtAnyMomentLeavesNoPartialDestination) {
  const fs::path input = dir_ / "in" / "notes.txt";
  const fs::path output = dir_ / "out" / "notes.md";
  std::string content;
  for (int i = 0; i < 20000; ++i) content += fmt::format("line {} of the notes\n", i);
  write_text(input, content);
  const std::vector<std::string> args = {"convert", input.string(), "--to", "md", "--origin",
                                         origin().string(), "--out", output.string(),
                                         "--collision", "overwrite"};
  for (int delay_ms : {0, 1, 3, 10, 30, 60, 100, 200, 400}) {
    SCOPED_TRACE(fmt::format("killed after {} ms", delay_ms));
    start_and_kill_after(args, std::chrono::milliseconds(delay_ms));
    for (const auto& name : names_in(dir_ / "out", false)) {
      EXPECT_EQ(name, "notes.md");
      EXPECT_TRUE(read_text(dir_ / "out" / name) == content) << name << " is not whole";
    }
  }
  ASSERT_EQ(run(args), 0) << output_;
  EXPECT_TRUE(read_text(output) == content);
  EXPECT_EQ(names_in(dir_ / "out", false), std::vector<std::string>{"notes.md"});
}

// A batch killed while some of its inputs convert keeps every output it finished whole and
// has none of the others; run again, it converts them all. With one permit (a machine of
// three processors or fewer) the inputs convert one after another, so the kill comes while
// the first slow input converts and those after it wait; with several, the slow inputs
// convert side by side while the others finish around them.
TEST_F(CrashTest, BatchKilledMidwayKeepsEveryFinishedOutputWhole) {
  constexpr int kInputs = 10;
  const std::set<int> sleepers = {2, 7};
  auto content = [&](int i, bool sleep) {
    return fmt::format("document {}\n{}", i, sleep ? "fake:sleep\n" : "");
  };
  struct Case {
    const char* what;
    unsigned processors;
    std::vector<int> converting;  // when killed
    std::vector<int> finished;
  } cases[] = {
      {"one permit (two processors)", 2, {2}, {0, 1}},
      {"several permits (eight processors)", 8, {2, 7}, {0, 1, 3, 4, 5, 6, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    write_text(engine_log(), "");
    for (int i = 0; i < kInputs; ++i) {
      write_text(dir_ / "in" / fmt::format("doc{}.txt", i), content(i, sleepers.contains(i)));
    }
    std::vector<std::string> args = {"batch", (dir_ / "in" / "*.txt").string(), "--to", "md",
                                     "--origin", origin().string(), "--out-dir",
                                     (dir_ / "out").string()};
    std::vector<std::string> finished;
    for (int i : c.finished) finished.push_back(fmt::format("doc{}.md", i));
    start_and_kill(
        args,
        [&] {
          for (int i : c.converting) {
            if (!engine_started(fmt::format("doc{}.txt", i))) return false;
          }
          return names_in(dir_ / "out", false).size() >= finished.size();
        },
        c.processors);

    for (const auto& name : names_in(dir_ / "out", false)) {
      int i = -1;
      ASSERT_EQ(std::sscanf(name.c_str(), "doc%d.md", &i), 1) << name;
      EXPECT_FALSE(sleepers.contains(i)) << name << " was still converting when killed";
      EXPECT_EQ(read_text(dir_ / "out" / name), content(i, false)) << name;
    }
    // The inputs that waited for a permit have no output either.
    EXPECT_EQ(names_in(dir_ / "out", false), finished);

    for (int i : sleepers) write_text(dir_ / "in" / fmt::format("doc{}.txt", i), content(i, false));
    args.insert(args.end(), {"--collision", "overwrite"});
    ASSERT_EQ(run(args, c.processors), 0) << output_;
    std::vector<std::string> expected;
    for (int i = 0; i < kInputs; ++i) {
      expected.push_back(fmt::format("doc{}.md", i));
      EXPECT_EQ(read_text(dir_ / "out" / expected.back()), content(i, false));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir_ / "out", false), expected);
  }
}

// Ctrl-C, SIGTERM or a closed terminal in the middle of a conversion, to the program's process
// group (as a terminal sends it) or to the program alone (as `timeout` or `kill` do): the
// program ends by that signal, and nothing it started runs on, not even a helper that left its
// engine's group, and no staging file is left.
TEST_F(CrashTest, EndingSignalsEndTheProgramItsEnginesAndItsUnfinishedOutputs) {
  struct Case {
    const char* what;
    int signal;
    bool to_group;
  } cases[] = {
      {"Ctrl-C in the terminal", SIGINT, true},   {"SIGINT to the program", SIGINT, false},
      {"SIGTERM to the group", SIGTERM, true},    {"SIGTERM to the program", SIGTERM, false},
      {"the terminal closed", SIGHUP, true},      {"SIGHUP to the program", SIGHUP, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("report{}", n++);
    const fs::path input = dir_ / "in" / (name + ".txt");
    write_text(input, "report\nfake:partial\nfake:helper\nfake:sleep\n");
    start_and_signal({"convert", input.string(), "--to", "md", "--origin", origin().string(),
                      "--out", (dir_ / "out" / (name + ".md")).string()},
                     [&] { return engine_started(name) && !names_in(dir_ / "out", true).empty(); },
                     c.signal, c.to_group);
    EXPECT_EQ(unfinished(dir_ / "out"), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir_ / "out", false), std::vector<std::string>{});
  }
}

// An old-style tar archive of `pages` (name, content): no format marker, so a comic archive
// is told by its extension.
void write_comic(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& pages) {
  const fs::path folder = archive.parent_path() / (archive.filename().string() + ".pages");
  fs::create_directories(folder);
  std::string names;
  for (const auto& [name, content] : pages) {
    write_text(folder / name, content);
    names += " '" + name + "'";
  }
  const std::string script = fmt::format("tar --format=v7 -cf '{}' -C '{}'{}", archive.string(),
                                         folder.string(), names);
  ASSERT_EQ(std::system(script.c_str()), 0) << script;
}

std::string jpg(std::string_view tag) { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(tag); }

// Every command that runs engines or wrapper programs ends the same way on Ctrl-C: a batch, a
// conversion whose engine made its output a folder, a chain (whose intermediate lies in the
// scratch folder), the watch loop, an extraction, a
// recompression, and a comic conversion at each of its stages (the page list's title, from the
// input's name, makes the EPUB build sleep).
TEST_F(CrashTest, CtrlCEndsEveryCommandThatRunsEnginesAndLeavesNothingUnfinished) {
  const std::string slow = "fake:partial\nfake:sleep\n";
  write_text(dir_ / "in" / "doc0.txt", "doc0\n" + slow);
  write_text(dir_ / "in" / "doc1.txt", "doc1\n" + slow);
  write_text(dir_ / "in" / "talk.pdf", "%PDF-1.7\nwords\n" + slow);
  write_text(dir_ / "in" / "folder.txt", "fake:folder-output\nfake:sleep\n");
  fs::create_directories(dir_ / "packed");
  write_text(dir_ / "packed" / "note.txt", "fake:sleep\n");
  ASSERT_EQ(std::system(fmt::format("tar -cf '{}' -C '{}' note.txt", (dir_ / "in" / "notes.tar").string(),
                                    (dir_ / "packed").string())
                            .c_str()),
            0);
  fs::copy_file(dir_ / "in" / "notes.tar", dir_ / "in" / "again.tar");
  write_text(dir_ / "packed" / "pack.txt", "fake:slow-pack\n");
  ASSERT_EQ(std::system(fmt::format("tar -cf '{}' -C '{}' pack.txt", (dir_ / "in" / "slow-pack.tar").string(),
                                    (dir_ / "packed").string())
                            .c_str()),
            0);
  write_comic(dir_ / "in" / "slow-extract.cbz", {{"1.jpg", jpg("one fake:sleep")}});
  write_comic(dir_ / "in" / "slow-pdf.cbz", {{"1.jpg", jpg("one")}, {"2.jpg", jpg("two fake:pdf-sleep")}});
  write_comic(dir_ / "in" / "fake:sleep.cbz", {{"1.jpg", jpg("one")}});
  write_text(dir_ / "in" / "scan.pdf", "%PDF-1.4\nfake:page\nfake:page\n");
  // Only the page renders read it: the second page's render sleeps.
  ::setenv("MC_FAKE_RENDER", "sleep:2", 1);
  ASSERT_EQ(run({"preset", "save", "to-md", "--to", "md"}), 0) << output_;
  const fs::path watched = dir_ / "watched";
  fs::create_directories(watched);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path outputs;
    std::function<bool()> ready;
    unsigned processors = 0;  // shown to the program; 0: the machine's own
  } cases[] = {
      // One input converts while the other waits for the permit.
      {"batch with one permit (two processors)",
       {"batch", (dir_ / "in" / "doc*.txt").string(), "--to", "md", "--origin", origin().string(),
        "--out-dir", (dir_ / "out").string()},
       dir_ / "out",
       [&] { return engine_started("doc0.txt") && names_in(dir_ / "out", true).size() == 1; },
       2},
      // Both inputs convert side by side.
      {"batch with several permits (eight processors)",
       {"batch", (dir_ / "in" / "doc*.txt").string(), "--to", "md", "--origin", origin().string(),
        "--out-dir", (dir_ / "out").string()},
       dir_ / "out",
       [&] { return engine_started("doc0.txt") && engine_started("doc1.txt") &&
                    names_in(dir_ / "out", true).size() == 2; },
       8},
      {"output made a folder",
       {"convert", (dir_ / "in" / "folder.txt").string(), "--to", "md", "--origin", origin().string(),
        "--out", (dir_ / "out" / "folder.md").string()},
       dir_ / "out",
       [&] {
         const auto staged = names_in(dir_ / "out", true);
         return engine_started("folder.txt") && !staged.empty() && fs::exists(dir_ / "out" / staged.front() / "inner");
       }},
      {"chain",
       {"convert", (dir_ / "in" / "talk.pdf").string(), "--to", "mp3", "--origin", origin().string(),
        "--out", (dir_ / "out" / "talk.mp3").string()},
       dir_ / "out",
       [&] { return engine_started("talk.pdf") && !names_in(dir_ / "tmp", false).empty(); }},
      {"watch",
       {"watch", watched.string(), "--preset", "to-md", "--origin", origin().string()},
       watched / "converted",
       [&] {
         // The second line comes once the folder is watched.
         if (read_text(dir_ / "signalled.log").find("(outputs → ") == std::string::npos) return false;
         if (!fs::exists(watched / "page.txt")) write_text(watched / "page.txt", "page\n" + slow);
         return engine_started("page.txt") && !names_in(watched / "converted", true).empty();
       }},
      {"extract",
       {"extract", (dir_ / "in" / "notes.tar").string(), "--out-dir", (dir_ / "extracted").string(),
        "--origin", origin().string()},
       dir_ / "extracted",
       [&] { return engine_started("notes.tar"); }},
      {"recompress",
       {"recompress", (dir_ / "in" / "again.tar").string(), "--to", (dir_ / "out" / "again.zip").string(),
        "--origin", origin().string()},
       dir_ / "out",
       [&] { return engine_started("again.tar"); }},
      {"recompression while it packs",
       {"recompress", (dir_ / "in" / "slow-pack.tar").string(), "--to", (dir_ / "out" / "slow-pack.zip").string(),
        "--origin", origin().string()},
       dir_ / "out",
       [&] { return engine_started("archive-create|"); }},
      {"comic extraction",
       {"convert", (dir_ / "in" / "slow-extract.cbz").string(), "--to", "pdf", "--origin",
        origin().string(), "--out", (dir_ / "out" / "slow-extract.pdf").string()},
       dir_ / "out",
       [&] { return engine_started("archive-extract|" + (dir_ / "in" / "slow-extract.cbz").string()); }},
      {"comic page render",
       {"convert", (dir_ / "in" / "scan.pdf").string(), "--to", "cbz", "--origin",
        origin().string(), "--out", (dir_ / "out" / "scan.cbz").string()},
       dir_ / "out",
       [&] { return engine_started("p00002.jpg"); }},
      {"comic PDF build",
       {"convert", (dir_ / "in" / "slow-pdf.cbz").string(), "--to", "pdf", "--origin",
        origin().string(), "--out", (dir_ / "out" / "slow-pdf.pdf").string()},
       dir_ / "out",
       [&] { return engine_started("images-to-pdf|"); }},
      {"comic EPUB build",
       {"convert", (dir_ / "in" / "fake:sleep.cbz").string(), "--to", "epub", "--origin",
        origin().string(), "--out", (dir_ / "out" / "book.epub").string()},
       dir_ / "out",
       [&] { return engine_started("pandoc-convert|comic.md"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(engine_log(), "");
    start_and_signal(c.args, c.ready, SIGINT, true, c.processors);
    EXPECT_EQ(unfinished(c.outputs), std::vector<std::string>{});
  }
  ::unsetenv("MC_FAKE_RENDER");
}

// An extraction killed outright while it unpacks leaves its hidden work folder, with what it
// unpacked; the next extraction into that folder, by another run of the program, takes it
// for its own leftover and removes it.
TEST_F(CrashTest, AnExtractionKilledOutrightLeavesAWorkFolderTheNextOneRemoves) {
  fs::create_directories(dir_ / "packed");
  write_text(dir_ / "packed" / "slow.txt", "fake:slow-unpack\n");
  write_text(dir_ / "packed" / "quick.txt", "quick\n");
  for (const char* name : {"slow", "quick"}) {
    ASSERT_EQ(std::system(fmt::format("tar -cf '{}/in/{}.tar' -C '{}' {}.txt", dir_.string(), name,
                                      (dir_ / "packed").string(), name).c_str()),
              0);
  }
  const fs::path target = dir_ / "extracted";
  const auto extract = [&](const char* name) {
    return std::vector<std::string>{"extract", (dir_ / "in" / name).string(), "--out-dir", target.string(), "--origin",
                                    origin().string()};
  };
  ASSERT_TRUE(start_and_kill(extract("slow.tar"), [&] {
    const auto work = names_in(target, true);
    return work.size() == 1 && fs::exists(target / work.front() / "unpacking" / "slow.txt");
  }));
  ASSERT_EQ(names_in(target, true).size(), 1u);
  ASSERT_EQ(run(extract("quick.tar")), 0) << output_;
  EXPECT_EQ(names_in(target, true), std::vector<std::string>{});
  EXPECT_EQ(names_in(target, false), std::vector<std::string>{"quick.txt"});
}

// The intermediate files of a flow killed outright (the split and rendered pages of a PDF
// turned into a comic, the first output of a chain, the entries a recompression unpacked)
// stay in its scratch folder; the next run's first such flow removes them, and leaves the
// killed run's scratch folder itself.
TEST_F(CrashTest, TheIntermediatesOfAFlowKilledOutrightGoWithTheNextRun) {
  write_text(dir_ / "in" / "scan.pdf", "%PDF-1.4\nfake:page\nfake:page\n");
  write_text(dir_ / "in" / "talk.pdf", "%PDF-1.7\nwords\nfake:partial\nfake:sleep\n");
  fs::create_directories(dir_ / "packed" / "docs");
  write_text(dir_ / "packed" / "docs" / "pack.txt", "fake:slow-pack\n");
  ASSERT_EQ(std::system(fmt::format("tar -cf '{}' -C '{}' docs", (dir_ / "in" / "docs.tar").string(),
                                    (dir_ / "packed").string())
                            .c_str()),
            0);
  // What the flows' folders in the scratch folders of the temp folder hold, by path below it
  // ("vantorix-.../mc-comic-.../pages/p00001.jpg"), their marks left out.
  const auto intermediates = [&] {
    std::vector<std::string> found;
    for (const std::string& scratch : names_in(dir_ / "tmp", false)) {
      if (scratch.starts_with("vantorix-run-")) continue;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir_ / "tmp" / scratch, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != ".vantorix-made" && !it->is_directory()) {
          found.push_back(it->path().lexically_relative(dir_ / "tmp").string());
        }
      }
    }
    return found;
  };
  const auto holds = [&](std::string_view part) {
    for (const std::string& path : intermediates()) {
      if (path.find(part) != std::string::npos) return true;
    }
    return false;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<bool()> ready;
    std::vector<std::string> left;  // parts of the paths of what the kill left
  };
  const auto convert = [&](const char* input, const char* target, const char* output) {
    return std::vector<std::string>{"convert", (dir_ / "in" / input).string(), "--to", target, "--origin",
                                    origin().string(), "--out", (dir_ / "out" / output).string()};
  };
  const Case cases[] = {
      {"a PDF to a comic, killed while it renders its second page",
       convert("scan.pdf", "cbz", "scan.cbz"),
       [&] { return engine_started("p00002.jpg") && holds("/pages/p00001.jpg"); },
       {"/split/", "/pages/p00001.jpg"}},
      {"a chain, killed while its first step writes",
       convert("talk.pdf", "mp3", "talk.mp3"),
       [&] { return engine_started("talk.pdf") && holds("/mc-chain-"); },
       {"/mc-chain-"}},
      {"a recompression, killed while it packs what it unpacked",
       {"recompress", (dir_ / "in" / "docs.tar").string(), "--to", (dir_ / "out" / "docs.zip").string(), "--origin",
        origin().string()},
       [&] { return engine_started("archive-create|") && holds("/mc-recompress-") && holds("/docs/pack.txt"); },
       {"/mc-recompress-"}},
  };
  // Only the page renders read it: the second page's render sleeps until it is stopped.
  ::setenv("MC_FAKE_RENDER", "sleep:2", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(engine_log(), "");
    ASSERT_TRUE(start_and_kill(c.args, c.ready));
    std::vector<std::string> scratch_folders = names_in(dir_ / "tmp", false);
    std::erase_if(scratch_folders, [](const std::string& name) { return name.starts_with("vantorix-run-"); });
    for (const std::string& part : c.left) EXPECT_TRUE(holds(part)) << part;

    write_text(dir_ / "in" / "next.pdf", "%PDF-1.4\nfake:page\n");
    ASSERT_EQ(run(convert("next.pdf", "cbz", "next.cbz")), 0) << output_;
    EXPECT_EQ(intermediates(), std::vector<std::string>{});
    for (const std::string& scratch : scratch_folders) EXPECT_TRUE(fs::exists(dir_ / "tmp" / scratch)) << scratch;
  }
  ::unsetenv("MC_FAKE_RENDER");
}

// An extraction keeps the work folder of one at work in the same target, wherever that one
// runs: as another user, or while this one runs in a PID namespace of its own (a container,
// a toolbox), where the other's process id names no process or another one. It lists none of
// the other's entries as its own, and the other then finishes with all of them.
TEST_F(CrashTest, AnExtractionKeepsTheWorkFolderOfOneAtWorkElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to extract as another user and to make a PID namespace";
  constexpr const char* kOtherUser = "65534";
  fs::create_directories(dir_ / "packed");
  write_text(dir_ / "packed" / "held.txt", "held until released\nfake:wait-release\n");
  write_text(dir_ / "packed" / "quick.txt", "quick\n");
  const fs::path held = dir_ / "in" / "held.tar";
  const fs::path quick = dir_ / "in" / "quick.tar";
  for (const auto& [archive, file] : {std::pair{held, "held.txt"}, std::pair{quick, "quick.txt"}}) {
    ASSERT_EQ(std::system(fmt::format("tar -cf '{}' -C '{}' {}", archive.string(), (dir_ / "packed").string(), file).c_str()), 0);
  }
  // Folders of the other user's own, where it runs as one.
  for (const char* sub : {"user-data", "user-tmp"}) {
    fs::create_directories(dir_ / sub);
    ASSERT_EQ(::chown((dir_ / sub).c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* what;
    std::vector<std::string> at_work;  // runs `vantorix` for the extraction at work
    std::vector<std::string> second;   // and for the second one
  };
  const std::vector<std::string> as_user = {
      "VANTORIX_APP_DATA_DIR=" + (dir_ / "user-data").string(), "TMPDIR=" + (dir_ / "user-tmp").string(),
      "FAKE_ENGINE_LOG=", "setpriv", std::string("--reuid=") + kOtherUser, std::string("--regid=") + kOtherUser,
      "--clear-groups"};
  const Case cases[] = {
      {"the one at work run by another user", as_user, {}},
      {"the second in a PID namespace of its own", {}, {"unshare", "--pid", "--fork"}},
  };
  // The other user must reach the program, the archive, the origin and the targets: a build
  // or a temp folder under a folder closed to others (mode 0700) shuts it out.
  const std::string closed = unreachable_as(
      kOtherUser, {{'X', kProgram}, {'R', held}, {'R', origin() / "manifest.json"}, {'X', dir_}});
  ASSERT_EQ(closed, "") << "uid " << kOtherUser << " cannot reach " << closed
                        << ": the build and the test's folders must be open to others";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_ / fmt::format("shared{}", n++);
    fs::create_directories(target);
    fs::permissions(target, fs::perms::all);
    fs::remove(held.string() + ".release");
    const auto command = [&](const std::vector<std::string>& prefix, const fs::path& archive) {
      std::vector<std::string> args = prefix;
      args.insert(args.end(), {kProgram.string(), "extract", archive.string(), "--out-dir", target.string(),
                               "--origin", origin().string()});
      return args;
    };
    const pid_t at_work = start_child("/usr/bin/env", command(c.at_work, held), dir_ / "at-work.log");
    ASSERT_GT(at_work, 0);
    const auto work_folders = [&] {
      std::vector<std::string> names;
      for (const auto& name : names_in(target, true)) {
        if (name.starts_with(".vantorix-extract.")) names.push_back(name);
      }
      return names;
    };
    const Waited unpacked = wait_for(at_work, [&] {
      const auto names = work_folders();
      return names.size() == 1 && fs::exists(target / names.front() / "unpacking" / "held.txt");
    });
    if (unpacked != Waited::Reached) {
      FAIL() << "the extraction at work never unpacked: " << stop_child(at_work, dir_ / "at-work.log");
    }

    const int second = wait_child(start_child("/usr/bin/env", command(c.second, quick), dir_ / "second.log")).exit_code;
    const std::string said = read_text(dir_ / "second.log");
    if (second != 0 && said.find("unshare failed") != std::string::npos) {
      kill_child(at_work);
      GTEST_SKIP() << "this machine makes no PID namespace: " << said;
    }
    EXPECT_EQ(second, 0) << said;
    EXPECT_NE(said.find("extracted 1 file(s)"), std::string::npos) << said;
    EXPECT_EQ(work_folders().size(), 1u);

    write_text(held.string() + ".release", "");
    const Ended ended = wait_child(at_work);
    EXPECT_EQ(ended.exit_code, 0) << read_text(dir_ / "at-work.log");
    EXPECT_EQ(names_in(target, false), (std::vector<std::string>{"held.txt", "quick.txt"}));
    EXPECT_EQ(work_folders(), std::vector<std::string>{});
  }
}

// An origin whose documents pack carries a large file, so that installing it takes a while.
class PackInstallCrashTest : public CrashTest {
 protected:
  static constexpr std::size_t kBallastBytes = 64u << 20;

  void SetUp() override {
    CrashTest::SetUp();
    big_origin_ = dir_ / "big-origin";
    auto built = vantorix::test_origin::build_test_origin(big_origin_);
    ASSERT_TRUE(built) << built.error();
    auto text = read_text(big_origin_ / "manifest.json");
    auto manifest = pm::parse_manifest(text);
    ASSERT_TRUE(manifest);
    pm::PackEntry* documents = nullptr;
    for (auto& pack : manifest->packs) {
      if (pack.id == "documents") documents = &pack;
    }
    ASSERT_NE(documents, nullptr);
    version_ = documents->version;
    pm::PackArtifact& artifact = documents->artifacts.at(pm::platform_target());

    // Unpack, add the large file, pack again with tar and zstd; keep the unpacked tree as
    // what an installed pack must hold.
    reference_ = dir_ / "reference";
    fs::create_directories(reference_ / "share");
    // Incompressible, so the archive is as large as the file.
    std::vector<std::uint64_t> ballast(kBallastBytes / 8);
    std::mt19937_64 random(7);
    for (auto& word : ballast) word = random();
    std::ofstream(reference_ / "share" / "model.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(ballast.data()), kBallastBytes);
    const std::string script = fmt::format(
        "tar --zstd -xf '{0}' -C '{1}' && rm -f '{0}' && cd '{1}' && tar --zstd -cf '{0}' *",
        artifact.url, reference_.string());
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    const std::string bytes = read_text(artifact.url);
    artifact.size_bytes = bytes.size();
    artifact.sha256 = pm::sha256_hex(bytes);
    digest_ = artifact.sha256;
    reference_files_ = tree_of(reference_);
    auto signed_text = pm::test_signing::signed_manifest_text(*manifest);
    ASSERT_TRUE(signed_text) << signed_text.error();
    write_text(big_origin_ / "manifest.json", *signed_text);
  }

  fs::path packs() const { return dir_ / "data" / "packs" / "documents"; }

  // The pack's folder holds either nothing that counts as installed, or the whole pack;
  // everything else in it is an installer's own temporary file or folder.
  void expect_no_partial_pack() {
    for (const auto& name : names_in(packs(), false)) {
      if (name == version_) {
        const fs::path installed = packs() / version_;
        EXPECT_EQ(read_text(installed / ".mc-artifact-sha256").substr(0, 64), digest_);
        auto files = tree_of(installed);
        files.erase(".mc-artifact-sha256");
        EXPECT_TRUE(files == reference_files_) << "the installed pack is not whole";
      } else {
        EXPECT_TRUE(name.starts_with("incoming-") || name.starts_with("download-") ||
                    name.starts_with("stale-"))
            << name;
      }
    }
  }

  fs::path big_origin_, reference_;
  std::map<std::string, std::string> reference_files_;
  std::string version_, digest_;
};

TEST_F(PackInstallCrashTest, KilledWhileInstallingAPackLeavesNoPackThatCountsAsInstalled) {
  const fs::path input = dir_ / "in" / "memo.txt";
  const fs::path output = dir_ / "out" / "memo.md";
  write_text(input, "memo\n");
  const std::vector<std::string> args = {"convert", input.string(), "--to", "md", "--origin",
                                         big_origin_.string(), "--out", output.string()};
  std::set<std::string> earlier;  // left by installations killed before this one
  auto has_entry = [&](std::string_view prefix, bool non_empty) {
    for (const auto& name : names_in(packs(), false)) {
      if (!name.starts_with(prefix) || earlier.contains(name)) continue;
      const fs::path path = packs() / name;
      if (!non_empty) return true;
      std::error_code ec;
      if (fs::is_directory(path, ec) ? !fs::is_empty(path, ec) : fs::file_size(path, ec) > 0) {
        return true;
      }
    }
    return false;
  };
  struct Moment {
    const char* what;
    std::function<bool()> ready;
    bool always_seen;  // a download from a folder may be over before anyone looks
  };
  const std::vector<Moment> moments = {
      {"while the artifact downloads", [&] { return has_entry("download-", true); }, false},
      {"while the pack unpacks", [&] { return has_entry("incoming-", true); }, true},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.what);
    fs::remove_all(packs() / version_);  // each moment starts from a pack not yet installed
    for (const auto& name : names_in(packs(), false)) earlier.insert(name);
    bool seen = false;
    start_and_kill(
        args, [&] { return (seen = moment.ready()) || fs::exists(packs() / version_); });
    if (moment.always_seen) {
      EXPECT_TRUE(seen) << "the installation never got there";
    }
    if (seen) {
      EXPECT_FALSE(fs::exists(packs() / version_)) << "killed before the final rename";
      EXPECT_EQ(names_in(dir_ / "out", false), std::vector<std::string>{});
    }
    expect_no_partial_pack();
    fs::remove(output);
  }
  for (int delay_ms : {50, 150, 300, 600, 1200}) {
    SCOPED_TRACE(fmt::format("killed after {} ms", delay_ms));
    start_and_kill_after(args, std::chrono::milliseconds(delay_ms));
    expect_no_partial_pack();
    for (const auto& name : names_in(dir_ / "out", false)) {
      EXPECT_EQ(read_text(dir_ / "out" / name), "memo\n") << name;
    }
  }

  fs::remove(output);
  ASSERT_EQ(run(args), 0) << output_;
  EXPECT_EQ(read_text(output), "memo\n");
  ASSERT_TRUE(fs::exists(packs() / version_));
  expect_no_partial_pack();

  // The next installation removes what the killed ones left.
  fs::remove_all(packs() / version_);
  fs::remove(output);
  ASSERT_EQ(run(args), 0) << output_;
  EXPECT_EQ(names_in(packs(), false), std::vector<std::string>{version_});
}

// Ctrl-C while a comic conversion prepares its "documents" pack, after the pages were
// unpacked into the scratch folder: neither the scratch folder nor a part of the pack stays.
TEST_F(PackInstallCrashTest, CtrlCWhileAComicConversionPreparesAPack) {
  // The title, from the input's name, makes the EPUB build sleep, should the installation be
  // over before it is seen.
  const fs::path input = dir_ / "in" / "fake:sleep.cbz";
  write_comic(input, {{"1.jpg", jpg("one")}});
  bool unpacking = false;
  start_and_signal({"convert", input.string(), "--to", "epub", "--origin", big_origin_.string(),
                    "--out", (dir_ / "out" / "book.epub").string()},
                   [&] {
                     for (const auto& name : names_in(packs(), false)) {
                       if (name.starts_with("incoming-")) unpacking = true;
                     }
                     return unpacking || engine_started("pandoc-convert|");
                   },
                   SIGINT, true);
  EXPECT_TRUE(unpacking) << "the installation never got there";
  EXPECT_EQ(unfinished(dir_ / "out"), std::vector<std::string>{});
  EXPECT_EQ(names_in(dir_ / "out", false), std::vector<std::string>{});
  expect_no_partial_pack();
}

}  // namespace
}  // namespace vantorix_tests
