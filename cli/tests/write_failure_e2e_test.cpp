// Runs the built `vantorix` with a standard output that cannot be written: the full device,
// a closed descriptor, and a pipe whose reader has gone.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "test_origin.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels ";

enum class Stdout { Full, Closed, ReaderGone };

std::string_view name_of(Stdout kind) {
  switch (kind) {
    case Stdout::Full: return "/dev/full";
    case Stdout::Closed: return "closed";
    case Stdout::ReaderGone: return "reader gone";
  }
  return "";
}

void PrintTo(Stdout kind, std::ostream* out) { *out << name_of(kind); }

struct Outcome {
  int status = -1;  // 128 + the signal for a program ended by one
  std::string err;
};

class WriteFailureBase {
 protected:
  static void SetUpTestSuite() {
    origin_ = fs::temp_directory_path() / fmt::format("cli-write-failure-origin-{}", ::getpid());
    fs::remove_all(origin_);
    ASSERT_TRUE(vantorix::test_origin::build_test_origin(origin_));
  }
  static void TearDownTestSuite() { fs::remove_all(origin_); }

  void make_dir() {
    dir_ = vantorix::test_support::fresh_test_dir("cli-write-failure");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "tmp");
  }

  static std::string origin() { return origin_.string(); }

  // Runs the program with standard output given as `out` (-1: closed) and standard error
  // kept in a file, and waits for it to end: one that hangs fails at the test's time limit.
  Outcome run_with_stdout(const std::vector<std::string>& args, int out) const {
    const fs::path err_path = dir_ / "stderr.txt";
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
      posix_spawn_file_actions_addclose(&actions, 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());

    std::vector<std::string> env_texts = {"VANTORIX_APP_DATA_DIR=" + (dir_ / "data").string(),
                                          "TMPDIR=" + (dir_ / "tmp").string()};
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("VANTORIX_APP_DATA_DIR=") && !entry.starts_with("TMPDIR=")) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_texts = {VANTORIX_PROGRAM};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    Outcome outcome;
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, VANTORIX_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err);
    if (spawned != 0) {
      outcome.err = "cannot start the program";
      return outcome;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.err = vantorix::test_support::read_file(err_path);
    return outcome;
  }

  Outcome run(const std::vector<std::string>& args, Stdout kind) const {
    int out = -1;
    if (kind == Stdout::Full) {
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (kind == Stdout::ReaderGone) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return {};
      ::close(fds[0]);
      out = fds[1];
    }
    Outcome outcome = run_with_stdout(args, out);
    if (out >= 0) ::close(out);
    return outcome;
  }

  void write(const fs::path& name, std::string_view bytes) const {
    vantorix::test_support::write_file(dir_ / name, bytes);
  }

  static fs::path origin_;
  fs::path dir_;
};

fs::path WriteFailureBase::origin_;

class WriteFailure : public WriteFailureBase, public ::testing::Test {
 protected:
  static void SetUpTestSuite() { WriteFailureBase::SetUpTestSuite(); }
  static void TearDownTestSuite() { WriteFailureBase::TearDownTestSuite(); }
  void SetUp() override { make_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
};

// One kind of unwritable output a test: each runs every command, which takes a while on a
// busy machine.
class WriteFailureOf : public WriteFailureBase, public ::testing::TestWithParam<Stdout> {
 protected:
  static void SetUpTestSuite() { WriteFailureBase::SetUpTestSuite(); }
  static void TearDownTestSuite() { WriteFailureBase::TearDownTestSuite(); }
  void SetUp() override { make_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
};

// Every kind of output: catalogue lines and records, help, progress lines, the record of
// `convert --json`, batch lines and record, preset and archive lines.
TEST_P(WriteFailureOf, EveryCommandFailsWhenItsOutputCannotBeWritten) {
  write("a.png", kPng);
  write("src/b.txt", "beta");
  const std::vector<std::vector<std::string>> calls = {
      {"--version"},
      {"--help"},
      {"info"},
      {"info", "--json"},
      {"routes"},
      {"routes", "--json"},
      {"targets", "png"},
      {"targets", "png", "--json"},
      {"route", "png", "jpg"},
      {"detect", "a.png", "--json"},
      {"convert", "a.png", "--to", "jpg", "--origin", origin()},
      {"convert", "a.png", "--to", "webp", "--origin", origin(), "--json"},
      {"batch", "*.png", "--to", "gif", "--origin", origin()},
      {"batch", "*.png", "--to", "gif", "--origin", origin(), "--json"},
      {"preset", "list"},
      {"create", "out.zip", "src", "--origin", origin()},
  };
  const Stdout kind = GetParam();
  // What standard error says.
  const std::string err = kind == Stdout::Full     ? "write error: standard output: No space left on device\n"
                          : kind == Stdout::Closed ? "write error: standard output: Bad file descriptor\n"
                                                   : "";  // a reader gone: quietly
  for (const auto& call : calls) {
    const std::string what = fmt::format("{} with {}", fmt::join(call, " "), name_of(kind));
    Outcome r = run(call, kind);
    // A batch whose reader has gone ends as that reader's going ends a program.
    const bool ended = call.front() == "batch" && kind == Stdout::ReaderGone;
    EXPECT_EQ(r.status, ended ? 128 + SIGPIPE : 1) << what;
    // `routes` tells its count on standard error too (when it can).
    if (call.front() == "routes" && call.size() == 1 && kind != Stdout::ReaderGone) {
      EXPECT_THAT(vantorix::test_support::lines_of(r.err),
                  ElementsAre(err.substr(0, err.size() - 1), "2748 conversions"))
          << what;
    } else {
      EXPECT_EQ(r.err, err) << what;
    }
  }
  // `convert` finished its work although nothing it printed could be read.
  for (const char* output : {"a.jpg", "a.webp"}) {
    EXPECT_TRUE(fs::exists(dir_ / output)) << output;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, WriteFailureOf,
                         ::testing::Values(Stdout::Full, Stdout::Closed, Stdout::ReaderGone),
                         [](const ::testing::TestParamInfo<Stdout>& info) {
                           switch (info.param) {
                             case Stdout::Full: return "Full";
                             case Stdout::Closed: return "Closed";
                             case Stdout::ReaderGone: return "ReaderGone";
                           }
                           return "";
                         });

// A status that says failure already stays; so does a usage error's.
TEST_F(WriteFailure, AFailedCommandKeepsItsStatus) {
  Outcome r = run({"targets", "nope", "--json"}, Stdout::Full);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "write error: standard output: No space left on device\n");
  r = run({"route", "png", "--bogus"}, Stdout::Closed);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("error: "));
}

// The reader reads a line and goes, as `vantorix routes | head -n 1` does.
TEST_F(WriteFailure, AReaderThatStopsEarlyEndsTheProgramQuietly) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string first_line;
  std::thread reader([&] {
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') first_line += c;
    ::close(fds[0]);
  });
  Outcome r = run_with_stdout({"routes", "--json"}, fds[1]);  // far more than a pipe holds
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(first_line, "[");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

// With its reader gone, a batch or a watch ends as SIGPIPE would end it, after the clean-up
// that Ctrl-C gets: engines stopped, unfinished outputs removed.
TEST_F(WriteFailure, BatchAndWatchEndWhenTheReaderHasGone) {
  for (const char* name : {"a.png", "b.png", "c.png"}) write(name, kPng + "fake:sleep");  // until stopped
  Outcome r = run({"batch", "*.png", "--to", "jpg", "--origin", origin()}, Stdout::ReaderGone);
  EXPECT_EQ(r.status, 128 + SIGPIPE);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // No output and no staging file.
  EXPECT_THAT(left, ElementsAre("a.png", "b.png", "c.png", "data", "stderr.txt", "tmp"));

  {
    auto store = vantorix::store::open_store(dir_ / "data" / "vantorix.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(vantorix::store::save_preset(*store, {"to-jpg", "jpg", {}, "", ""}));
  }
  fs::create_directories(dir_ / "in");
  r = run({"watch", "in", "--preset", "to-jpg", "--origin", origin()}, Stdout::ReaderGone);
  EXPECT_EQ(r.status, 128 + SIGPIPE);  // it ended by itself
  EXPECT_EQ(r.err, "");
}

}  // namespace
