#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

namespace vantorix::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(Fd fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

Invocation shell(std::string script) {
  Invocation invocation;
  invocation.program = "/bin/sh";
  invocation.args = {"-c", std::move(script)};
  return invocation;
}

ExitStatus run(const Invocation& invocation) {
  auto process = start_process(invocation);
  EXPECT_TRUE(process.has_value()) << process.error().text();
  auto status = process->wait();
  EXPECT_TRUE(status.has_value());
  return *status;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantorix-platform-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Process, ReportsExitCodesAndSignalsAsStatus) {
  struct Case {
    const char* script;
    int status;
    bool success;
  } cases[] = {
      {"exit 0", 0, true},
      {"exit 3", 3, false},
      {"kill -KILL $$", 128 + 9, false},
      {"kill -TERM $$", 128 + 15, false},
  };
  for (const auto& c : cases) {
    ExitStatus status = run(shell(c.script));
    EXPECT_EQ(status.status(), c.status) << c.script;
    EXPECT_EQ(status.success(), c.success) << c.script;
  }
}

TEST(Process, ChildDoesNotInheritIgnoredSigpipe) {
  ignore_sigpipe();
  EXPECT_EQ(run(shell("kill -PIPE $$; exit 0")).status(), 128 + 13);
}

TEST(Process, PassesArgumentsVerbatimWithoutShell) {
  Invocation invocation = shell("printf '%s|' \"$@\"");
  invocation.args.insert(invocation.args.end(), {"argv0", "a b", "$HOME", "--x={output}", "'q'"});
  invocation.pipe_stdout = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  EXPECT_EQ(read_all(process->take_stdout()), "a b|$HOME|--x={output}|'q'|");
  EXPECT_TRUE(process->wait()->success());
}

TEST(Process, AddsEnvironmentLaterEntryWins) {
  Invocation invocation = shell("printf '%s %s' \"$VX_A\" \"$PATH\"");
  invocation.set_env("VX_A", "first");
  invocation.set_env("VX_A", "second");
  invocation.pipe_stdout = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  std::string out = read_all(process->take_stdout());
  EXPECT_TRUE(out.starts_with("second ")) << out;
  EXPECT_GT(out.size(), std::string("second ").size()) << "the inherited PATH is kept";
  process->wait();
}

TEST_F(TempDir, WorkingFolderNullStdinAndStderrPipe) {
  Invocation invocation = shell("pwd; cat; echo oops >&2");
  invocation.working_dir = dir_;
  invocation.stdin_mode = StdinMode::Null;
  invocation.pipe_stdout = true;
  invocation.pipe_stderr = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  EXPECT_EQ(read_all(process->take_stdout()), fs::canonical(dir_).string() + "\n");
  EXPECT_EQ(read_all(process->take_stderr()), "oops\n");
  EXPECT_TRUE(process->wait()->success());
}

// Files that others may have put in place: only a regular file is read (a FIFO without a
// writer would hold the reader forever), and never more of it than the limit.
TEST_F(TempDir, RegularFilesAloneAreReadAndNoFurtherThanTheLimit) {
  std::ofstream(dir_ / "ten") << "0123456789";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_symlink("ten", dir_ / "link-to-ten");
  fs::create_directory(dir_ / "folder");
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::string content;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"ten", 10, "0123456789", ""},
      {"link-to-ten", 100, "0123456789", ""},
      {"ten", 9, "", (dir_ / "ten").string() + " holds more than 9 bytes"},
      {"fifo", 100, "", (dir_ / "fifo").string() + " is not a regular file"},
      {"zero", 100, "", (dir_ / "zero").string() + " is not a regular file"},
      {"folder", 100, "", (dir_ / "folder").string() + " is not a regular file"},
      {"missing", 100, "", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto bytes = read_regular_file(dir_ / c.name, c.limit);
    if (c.content.empty()) {
      ASSERT_FALSE(bytes) << c.name;
      EXPECT_EQ(bytes.error().text(), c.error);
    } else {
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().text();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content);
    }
  }
}

TEST_F(TempDir, PrivateFoldersAreMadeForTheOwnerAlone) {
  fs::permissions(dir_, fs::perms(0755));
  ASSERT_TRUE(create_private_dirs(dir_ / "a" / "b" / "c"));
  for (const fs::path& made : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700)) << made;
  }
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms(0755));  // what existed stays as it was
  ASSERT_TRUE(create_private_dirs(dir_ / "a"));
  std::ofstream(dir_ / "file") << "x";
  auto blocked = create_private_dirs(dir_ / "file" / "below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().os_error(), ENOTDIR);
}

TEST_F(TempDir, MissingProgramFailsToStart) {
  Invocation invocation;
  invocation.program = dir_ / "bin" / "nothing";
  auto process = start_process(invocation);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().kind(), base::IoErrorKind::NotFound);
}

TEST_F(TempDir, ExeSuffixIsTriedWhenThatFileExists) {
  fs::path plain = dir_ / "tool";
  EXPECT_EQ(resolve_program_path(plain), plain);
  std::ofstream(dir_ / "tool.exe") << "#!/bin/sh\nexit 7\n";
  fs::permissions(dir_ / "tool.exe", fs::perms::owner_all);
  EXPECT_EQ(resolve_program_path(plain), dir_ / "tool.exe");
  EXPECT_EQ(resolve_program_path(dir_ / "tool.exe"), dir_ / "tool.exe");

  Invocation invocation;
  invocation.program = plain;
  EXPECT_EQ(run(invocation).status(), 7);
}

TEST(Process, TryWaitDoesNotBlockAndKillTreeEndsGrandchildren) {
  // The grandchild holds the stderr pipe; only stopping the whole group closes it.
  Invocation invocation = shell("sleep 100 & sleep 100");
  invocation.pipe_stderr = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  Fd err = process->take_stderr();
  auto early = process->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(process->kill_tree());
  EXPECT_EQ(process->wait()->status(), 128 + 9);
  EXPECT_EQ(read_all(std::move(err)), "");  // end of stream: no writer is left
}

TEST(Process, EndedChildTakesItsLeftoversWithIt) {
  Invocation invocation = shell("sleep 100 & exit 0");
  invocation.pipe_stderr = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  Fd err = process->take_stderr();
  EXPECT_TRUE(process->wait()->success());
  EXPECT_EQ(read_all(std::move(err)), "");
}

TEST(Process, WaitForExitWakesWhenTheChildEnds) {
  auto process = start_process(shell("exit 0"));
  ASSERT_TRUE(process);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    if (process->try_wait()->has_value()) break;
    process->wait_for_exit(std::chrono::seconds(5));
  }
  EXPECT_TRUE(process->try_wait()->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(System, ProcessFacts) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(*current_dir(), fs::current_path());
  EXPECT_GE(logical_processors(), 1u);
}

TEST(System, ClosedStandardStreamIsReservedAndStillRefusesWrites) {
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDOUT_FILENO);
  reserve_standard_streams();
  const bool reserved = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
  errno = 0;
  const bool written = ::write(STDOUT_FILENO, "x", 1) == 1;
  const int write_error = errno;
  const int next = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // takes a free number, not 1
  ::close(next);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_TRUE(reserved);
  EXPECT_FALSE(written);
  EXPECT_EQ(write_error, EBADF);
  EXPECT_GT(next, STDERR_FILENO);
  struct stat before {}, after {};
  ::fstat(STDOUT_FILENO, &before);
  reserve_standard_streams();  // open streams are left alone
  ::fstat(STDOUT_FILENO, &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
}  // namespace vantorix::platform
