#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal.h"
#include "platform/leftovers_test_support.h"
#include "test_support.h"

namespace vantorix::platform {
namespace {

using test_support::child_reaches;
using test_support::child_state;
using test_support::process_ends;
using test_support::process_has_ended;

namespace fs = std::filesystem;

// How long a test waits for a process to end, for a state of a child or for a stream to end
// before it fails: far longer than any of them takes on a busy machine, well within the test's
// time limit.
constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(1);

// Waits until `fd` is readable or the limit passes; false (a failure of the test) at the limit.
bool readable_within(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd entry{fd, POLLIN, 0};
  if (left.count() > 0 && ::poll(&entry, 1, static_cast<int>(left.count())) > 0) return true;
  ADD_FAILURE() << "a stream of the child stayed open";
  return false;
}

// What `fd` carries up to its end (a stream still open at the limit fails the test).
std::string read_all(Fd fd) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (readable_within(fd.get(), deadline) && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, n);
  }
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

// The child's status once it has ended; one still running at the limit fails the test and is
// stopped (-1).
int end_status(Process& process) {
  process.wait_for_exit(kWaitLimit);
  const auto status = process.try_wait();
  if (status && *status) return (*status)->status();
  ADD_FAILURE() << "the child did not end";
  (void)process.kill_tree();
  (void)process.wait();
  return -1;
}

// The ids a child writes, one per line, once `count` of them have come (fewer when its output
// ends or stays silent up to the limit).
std::vector<pid_t> read_ids(Fd& out, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::string text;
  char buffer[256];
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
    if (!readable_within(out.get(), deadline)) break;
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<pid_t> ids;
  std::istringstream lines(text);
  for (pid_t id; lines >> id;) ids.push_back(id);
  return ids;
}

// Kills the processes still running of those listed when it is dropped, however the test
// ends: nothing a failed test started holds its output open or a guard at work.
struct KilledAtEnd {
  std::vector<pid_t> ids;
  ~KilledAtEnd() {
    for (pid_t id : ids) {
      if (id > 0 && !process_has_ended(id)) ::kill(id, SIGKILL);
    }
  }
};

// The parent of `pid` (for a started child: its guard), or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return -1;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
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

// A child given a TMPDIR of its own: a private folder in this program's temp folder, which
// goes once the child's tree has ended, with what the child left there (a child killed before
// it cleaned up, a folder it closed to its owner). Where that folder cannot be made, the child
// gets this program's TMPDIR.
TEST_F(TempDir, AChildsOwnTempFolderGoesWithItsTree) {
  struct Case {
    const char* what;
    const char* temp;  // this program's TMPDIR, below the test's folder
    const char* script;
    bool stopped;
    bool own;  // the child gets a folder of its own
  };
  const Case cases[] = {
      {"ends by itself", "tmp", "echo \"$TMPDIR\"; : > \"$TMPDIR/left\"", false, true},
      {"killed", "tmp",
       "trap '' TERM; echo \"$TMPDIR\"; : > \"$TMPDIR/left\"; mkdir \"$TMPDIR/closed\"; chmod 000 \"$TMPDIR/closed\"; "
       "exec sleep infinity",
       true, true},
      {"no temp folder", "missing", "echo \"$TMPDIR\"", false, false},
  };
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_temp = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path temp = dir_ / c.temp;
    if (c.own) fs::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    Invocation invocation = shell(c.script);
    invocation.own_temp_dir = true;
    invocation.pipe_stdout = true;
    auto process = start_process(invocation);
    ASSERT_TRUE(process) << process.error().text();
    Fd out = process->take_stdout();
    std::string given;
    char byte;
    while (::read(out.get(), &byte, 1) == 1 && byte != '\n') given += byte;
    if (c.own) {
      EXPECT_EQ(fs::path(given).parent_path(), temp);
      EXPECT_TRUE(fs::path(given).filename().string().starts_with("vantorix-run-")) << given;
      // It stays until the child's end is known here.
      const fs::path made = fs::path(given) / (c.stopped ? "closed" : "left");
      // Polled without asking for the child's end, which would remove the folder.
      const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
      while (!fs::exists(made)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << made << " never came: " << child_state(*process);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(fs::status(given).permissions(), fs::perms(0700));
    } else {
      EXPECT_EQ(given, temp.string());
    }
    if (c.stopped) {
      ASSERT_TRUE(process->kill_tree());
    }
    EXPECT_EQ(process->wait()->success(), !c.stopped);
    if (c.own) {
      EXPECT_TRUE(fs::is_empty(temp));
    }
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_temp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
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
  Invocation invocation = shell("sleep infinity & sleep infinity");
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
  Invocation invocation = shell("sleep infinity & echo $!; exit 0");
  invocation.pipe_stdout = true;
  invocation.pipe_stderr = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  Fd out = process->take_stdout();
  Fd err = process->take_stderr();
  const std::vector<pid_t> leftover = read_ids(out, 1);
  ASSERT_EQ(leftover.size(), 1u);
  const KilledAtEnd leftovers{leftover};
  EXPECT_TRUE(process->wait()->success());
  EXPECT_TRUE(process_ends(leftover[0])) << "what the child left in its group outlived it";
  EXPECT_EQ(read_all(std::move(err)), "");
}

// Should the guard itself be killed outright, the kernel ends its child with it: no child
// runs on with no one left to stop it.
TEST(Process, AChildEndsWhenItsGuardIsKilledOutright) {
  auto process = start_process(shell("exec sleep infinity"));
  ASSERT_TRUE(process);
  const pid_t child = process->id();
  const pid_t guard = parent_of(child);
  ASSERT_GT(guard, 1);
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  EXPECT_TRUE(process_ends(child)) << "the child outlived its guard";
  EXPECT_EQ(process->wait()->status(), 128 + SIGKILL);
}

TEST(Process, WaitForExitWakesWhenTheChildEnds) {
  auto process = start_process(shell("exit 0"));
  ASSERT_TRUE(process);
  // A wait that slept on past the child's end would hold the test until its time limit.
  while (!process->try_wait()->has_value()) process->wait_for_exit(std::chrono::hours(1));
  EXPECT_TRUE(process->try_wait()->has_value());
}

// What runs as the guard of a child started now: the program file of the child's parent.
std::string guard_program_of_a_child() {
  Invocation invocation = shell("readlink /proc/$PPID/exe");
  invocation.pipe_stdout = true;
  auto process = start_process(invocation);
  if (!process) return {};
  std::string text = read_all(process->take_stdout());
  process->wait();
  return text;
}

// Cases that need a process of their own from its start (no child started yet, /proc hidden
// from it): this test program is started again with the case named in the environment, and
// the case runs before any test and ends that process with 0 when it holds.
constexpr const char* kCaseVariable = "VANTORIX_PLATFORM_TEST_CASE";
constexpr std::string_view kFirstStartRunsTheGuardProgram = "first-start-runs-the-guard-program";
constexpr std::string_view kStopWithProcHidden = "stop-with-proc-hidden";
constexpr std::string_view kEndingWithScratch = "ending-with-scratch";
constexpr std::string_view kRemoveScratch = "remove-scratch";
constexpr std::string_view kEndingDuringAStart = "ending-during-a-start";
constexpr std::string_view kSubreaperRefused = "subreaper-refused";
constexpr std::string_view kCloseRangeRefused = "close-range-refused";
// The folder a case works in.
constexpr const char* kCaseFolderVariable = "VANTORIX_PLATFORM_TEST_FOLDER";
constexpr int kCaseSkipped = 77;

base::IoResult<Process> start_in_fresh_process(std::string_view name, const std::vector<std::string>& prefix = {},
                                               const fs::path& folder = {}) {
  Invocation invocation;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  if (prefix.empty()) {
    invocation.program = self;
  } else {
    invocation.program = prefix.front();
    invocation.args.assign(prefix.begin() + 1, prefix.end());
    invocation.args.push_back(self.string());
  }
  invocation.set_env(kCaseVariable, std::string(name));
  invocation.set_env(kCaseFolderVariable, folder.string());
  return start_process(invocation);
}

int run_in_fresh_process(std::string_view name, const std::vector<std::string>& prefix = {},
                         const fs::path& folder = {}) {
  auto process = start_in_fresh_process(name, prefix, folder);
  EXPECT_TRUE(process.has_value()) << process.error().text();
  if (!process) return -1;
  return end_status(*process);
}

// An ending by SIGTERM of a process that keeps FOLDER/scratch as its scratch folder.
[[noreturn]] void end_with_scratch(const fs::path& folder) {
  handle_ending_signals();
  static const RemovedOnSignal scratch(folder / "scratch", true);
  ::kill(::getpid(), SIGTERM);
  while (true) ::pause();
}

// An ending that begins while a child is being started, once its guard has its plan: the
// child ignores SIGTERM and makes the staging file again and again until it is killed.
[[noreturn]] void end_during_a_start(const fs::path& folder) {
  handle_ending_signals();
  static const RemovedOnSignal staging(folder / "staging.part");
  detail::set_start_hook([] {
    ::kill(::getpid(), SIGTERM);
    while (true) ::pause();  // the ending holds this thread here
  });
  Invocation invocation = shell("trap '' TERM; while :; do : > \"$0\"; sleep 0.01; done");
  invocation.args.push_back((folder / "staging.part").string());
  (void)start_process(invocation);
  ::_exit(1);  // the ending never came
}

// Makes the system refuse, in this process and every one it starts, to make a process the
// subreaper (`subreaper`) or to close a range of descriptors (else); false when it cannot.
bool refuse_in_this_process(bool subreaper) {
  const unsigned refused_call = subreaper ? SYS_prctl : SYS_close_range;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused_call, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, subreaper ? PR_SET_CHILD_SUBREAPER : 3u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (subreaper ? EPERM : ENOSYS)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  if (!subreaper) {
    // Any first descriptor: close_range is refused outright.
    filter[3] = BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0);
  }
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// Where the system refuses to make a guard the subreaper, a start fails with that error (no
// child runs that the guard could not stop), whichever kind of guard it is.
int start_with_subreaper_refused() {
  if (!refuse_in_this_process(true)) return kCaseSkipped;
  for (bool by_fork : {false, true}) {
    detail::set_guard_by_fork(by_fork);
    auto process = start_process(shell("exit 0"));
    if (process || process.error().text().find("not permitted") == std::string::npos) return 1;
  }
  return 0;
}

// Where close_range is refused, a guard forked from the program still holds none of the
// program's descriptors: the end of a pipe the program closes arrives at once.
int start_with_close_range_refused() {
  if (!refuse_in_this_process(false)) return kCaseSkipped;
  detail::set_guard_by_fork(true);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 1;
  auto process = start_process(shell("exec sleep infinity"));
  if (!process) return 1;
  ::close(ends[1]);
  pollfd end{ends[0], POLLIN, 0};
  const bool ended = ::poll(&end, 1, 30'000) == 1 && ::read(ends[0], &end, 1) == 0;
  (void)process->kill_tree();
  (void)process->wait();
  return ended ? 0 : 1;
}

// A stop whose tree holds a helper that left the group, with /proc covered by an empty folder.
int stop_with_proc_hidden() {
  if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return kCaseSkipped;
  Invocation invocation = shell("setsid sh -c 'echo $$; exec sleep infinity' & wait");
  invocation.pipe_stdout = true;
  auto process = start_process(invocation);
  if (!process) return 1;
  Fd out = process->take_stdout();
  const std::vector<pid_t> helper = read_ids(out, 1);
  if (helper.size() != 1) return 1;
  (void)process->kill_tree();
  (void)process->wait();
  // A stop that waited for the helper ended when the helper did.
  const bool prompt = ::kill(helper[0], 0) == 0;
  ::kill(helper[0], SIGKILL);
  return prompt ? 0 : 1;
}

const bool kRanAsCase = [] {
  const char* name = std::getenv(kCaseVariable);
  if (name == nullptr) return false;
  int status = 1;
  if (name == kFirstStartRunsTheGuardProgram) {
    status = guard_program_of_a_child().find("vantorix-guard") != std::string::npos ? 0 : 1;
  } else if (name == kStopWithProcHidden) {
    status = stop_with_proc_hidden();
  } else if (name == kEndingWithScratch) {
    end_with_scratch(std::getenv(kCaseFolderVariable));
  } else if (name == kRemoveScratch) {
    status = remove_tree(fs::path(std::getenv(kCaseFolderVariable)) / "scratch") ? 0 : 1;
  } else if (name == kEndingDuringAStart) {
    end_during_a_start(std::getenv(kCaseFolderVariable));
  } else if (name == kSubreaperRefused) {
    status = start_with_subreaper_refused();
  } else if (name == kCloseRangeRefused) {
    status = start_with_close_range_refused();
  }
  ::_exit(status);  // before any test, and without the checks at exit that need /proc
}();

TEST_F(TempDir, KillTreeEndsHelpersThatLeftTheGroupButOnlyItsOwn) {
  // Each child starts a helper in a session of its own, outside the child's group, and goes
  // on once the helper is there.
  int n = 0;
  auto start_with_helper = [&](const std::string& then) {
    const std::string id_file = (dir_ / std::to_string(n++)).string();
    Invocation invocation = shell("setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep infinity' '" +
                                  id_file + "' & while [ ! -e '" + id_file + "' ]; do sleep 0.01; done; cat '" +
                                  id_file + "'; " + then);
    invocation.pipe_stdout = true;
    auto process = start_process(invocation);
    EXPECT_TRUE(process);
    Fd out = process->take_stdout();
    const std::vector<pid_t> helper = read_ids(out, 1);
    EXPECT_EQ(helper.size(), 1u);
    return std::pair{std::move(*process), helper.empty() ? -1 : helper[0]};
  };
  auto [stopped, stopped_helper] = start_with_helper("wait");
  auto [other, other_helper] = start_with_helper("wait");
  auto [finished, finished_helper] = start_with_helper("exit 0");
  const KilledAtEnd leftovers{{stopped_helper, other_helper, finished_helper}};

  ASSERT_TRUE(stopped.kill_tree());
  const auto status = stopped.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status(), 128 + 9);
  EXPECT_TRUE(process_ends(stopped_helper));
  // Another child's helper is not touched, and a child that ends on its own has taken its
  // helper along by the time its end is known.
  EXPECT_TRUE(finished.wait()->success());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(process_has_ended(other_helper));
  EXPECT_TRUE(process_has_ended(finished_helper));

  ASSERT_TRUE(other.kill_tree());
  ASSERT_TRUE(other.wait().has_value());
  EXPECT_TRUE(process_ends(other_helper));
}

// A stopped child is asked first, so that a wrapper can remove its work files (or finish a
// move it began, within the grace its invocation gives); one that will not end is killed all
// the same, a moment later.
TEST_F(TempDir, KillTreeLetsTheChildCleanUpButKillsOneThatIgnoresIt) {
  struct Case {
    const char* script;  // makes the file named by $0 and then waits
    std::chrono::milliseconds grace;
    bool file_left;
  };
  const Case cases[] = {
      // A grace far longer than the clean-up needs on a busy machine: the stop waits only
      // until the child has ended.
      {"trap 'rm -f \"$0\"; exit 143' TERM; : > \"$0\"; sleep infinity & wait", std::chrono::minutes(1), false},
      {"trap '' TERM; : > \"$0\"; exec sleep infinity", Invocation{}.stop_grace, true},
      {"trap 'sleep 1; rm -f \"$0\"; exit 143' TERM; : > \"$0\"; sleep infinity & wait", std::chrono::minutes(1),
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path work = dir_ / std::to_string(n++);
    Invocation invocation = shell(c.script);
    invocation.args.push_back(work.string());
    invocation.stop_grace = c.grace;
    auto process = start_process(invocation);
    ASSERT_TRUE(process);
    ASSERT_TRUE(child_reaches(*process, [&] { return fs::exists(work); })) << child_state(*process);
    ASSERT_TRUE(process->kill_tree());
    EXPECT_EQ(process->wait()->status(), 128 + SIGKILL);
    EXPECT_EQ(fs::exists(work), c.file_left) << c.script;
  }
}

// Where the system will not run the guard program from memory, a fork of this program guards.
TEST_F(TempDir, AGuardForkedFromTheProgramDoesTheSame) {
  detail::set_guard_by_fork(true);
  EXPECT_EQ(run(shell("exit 3")).status(), 3);
  EXPECT_EQ(run(shell("kill -TERM $$")).status(), 128 + SIGTERM);
  Invocation invocation = shell("setsid sh -c 'echo $$; exec sleep infinity' & wait");
  invocation.pipe_stdout = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  Fd out = process->take_stdout();
  const std::vector<pid_t> helper = read_ids(out, 1);
  ASSERT_EQ(helper.size(), 1u);
  const KilledAtEnd leftovers{helper};
  ASSERT_TRUE(process->kill_tree());
  const auto status = process->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status(), 128 + SIGKILL);
  EXPECT_TRUE(process_ends(helper[0]));
  detail::set_guard_by_fork(false);
}

// A program whose first start comes while few descriptors are open (the launcher's image of
// the guard program may then sit where each guard's report socket is put) still runs the
// guard program, not a fork of itself.
TEST(Process, GuardProgramRunsWhenPreparedBeforeAnyOtherDescriptorIsOpen) {
  if (guard_program_of_a_child().find("vantorix-guard") == std::string::npos) {
    GTEST_SKIP() << "this system does not run the guard program from memory";
  }
  EXPECT_EQ(run_in_fresh_process(kFirstStartRunsTheGuardProgram), 0)
      << "the first start ran a fork of the program as its guard";
}

// Where /proc cannot be read, the guard cannot find a helper that left the child's group: the
// stop must still end, not wait for that helper.
TEST(Process, AStopEndsWhenProcIsHidden) {
  const std::vector<std::string> unshare = {"/usr/bin/unshare", "-m", "--propagation", "private"};
  Invocation probe;
  probe.program = unshare[0];
  probe.args = {unshare.begin() + 1, unshare.end()};
  probe.args.push_back("true");
  auto tried = start_process(probe);
  if (!tried || !tried->wait()->success()) GTEST_SKIP() << "no mount namespace of its own here";
  const int status = run_in_fresh_process(kStopWithProcHidden, unshare);
  if (status == kCaseSkipped) GTEST_SKIP() << "/proc cannot be covered here";
  EXPECT_EQ(status, 0) << "the stop waited for the helper";
}

// A helper that left the group and started a child of its own: the stop takes both, whether
// the guard finds its children in the kernel's list of them or, on a kernel without that
// list, by reading every process's "stat".
TEST(Process, KillTreeEndsAHelperThatLeftTheGroupAndTheChildItStarted) {
  struct Way {
    const char* what;
    bool by_fork;
    bool scan;
  } ways[] = {
      {"the guard program", false, false},
      {"a forked guard", true, false},
      {"a forked guard without the list of its children", true, true},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    detail::set_guard_by_fork(way.by_fork);
    detail::find_children_by_scan = way.scan;
    Invocation invocation = shell("setsid sh -c 'sleep infinity & echo $!; echo $$; wait' & wait");
    invocation.pipe_stdout = true;
    auto process = start_process(invocation);
    ASSERT_TRUE(process);
    Fd out = process->take_stdout();
    const std::vector<pid_t> helpers = read_ids(out, 2);
    ASSERT_EQ(helpers.size(), 2u);
    const KilledAtEnd leftovers{helpers};
    ASSERT_TRUE(process->kill_tree());
    ASSERT_TRUE(process->wait().has_value());
    for (pid_t id : helpers) EXPECT_TRUE(process_ends(id)) << id;
  }
  detail::set_guard_by_fork(false);
  detail::find_children_by_scan = false;
}

// A stopped child is woken with its request to stop, so that it can still clean up.
TEST_F(TempDir, KillTreeWakesAStoppedChildToCleanUp) {
  const fs::path work = dir_ / "work";
  Invocation invocation = shell("trap 'rm -f \"$0\"; exit 143' TERM; : > \"$0\"; kill -STOP $$; exit 0");
  invocation.args.push_back(work.string());
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  const bool stopped = child_reaches(*process, [&] {
    std::ifstream stat("/proc/" + std::to_string(process->id()) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) == "T";
  });
  ASSERT_TRUE(stopped) << "the child never stopped itself: " << child_state(*process);
  ASSERT_TRUE(process->kill_tree());
  EXPECT_EQ(process->wait()->status(), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(work)) << "the stopped child never ran its clean-up";
}

// The guard keeps no copy of the child's streams: the end of one comes when the child closes
// it, not when the guard ends.
TEST(Process, AStreamEndsWhenTheChildClosesIt) {
  Invocation invocation = shell("exec 2>&-; exec sleep infinity");
  invocation.pipe_stderr = true;
  auto process = start_process(invocation);
  ASSERT_TRUE(process);
  Fd err = process->take_stderr();
  pollfd entry{err.get(), POLLIN, 0};
  char byte = 0;
  // The child never ends by itself: only its closing can end the stream while it runs.
  const bool ended = ::poll(&entry, 1, static_cast<int>(kWaitLimit.count())) == 1 &&
                     ::read(err.get(), &byte, 1) == 0;
  const bool child_ran = !process->try_wait()->has_value();
  ASSERT_TRUE(process->kill_tree());
  (void)process->wait();
  EXPECT_TRUE(ended) << "the stream stayed open while the guard lived";
  EXPECT_TRUE(child_ran);
}

// Where the system refuses what a guard needs or would use, a start fails with the system's
// words (the subreaper, without which the guard could not stop a helper), or goes another way
// (close_range: the descriptors /proc lists are closed one by one).
TEST(Process, AGuardWithoutTheSubreaperOrCloseRange) {
  for (std::string_view name : {kSubreaperRefused, kCloseRangeRefused}) {
    SCOPED_TRACE(name);
    const int status = run_in_fresh_process(name);
    if (status == kCaseSkipped) GTEST_SKIP() << "this system has no seccomp filters";
    EXPECT_EQ(status, 0);
  }
}

// Whether a running process names `text` on its command line.
bool a_process_names(const std::string& text) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string line(std::istreambuf_iterator<char>(cmdline), {});
    if (line.find(text) != std::string::npos && !process_has_ended(std::atoi(entry.path().filename().c_str()))) {
      return true;
    }
  }
  return false;
}

// An ending that begins while a child is being started (its guard has the plan, the start is
// not complete) stops that child and waits for it before it removes the staging file, which
// the child would otherwise make again.
TEST_F(TempDir, AnEndingDuringAStartStopsThatChildBeforeItRemovesFiles) {
  EXPECT_EQ(run_in_fresh_process(kEndingDuringAStart, {}, dir_), 128 + SIGTERM);
  // The child's guard may still be ending it.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  bool running = true;
  while ((running = a_process_names(dir_.string())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running) << "the child outlived the ending";
  EXPECT_FALSE(fs::exists(dir_ / "staging.part"));
}

// The ending removes a scratch folder however deep (past the longest path, and past the
// folders a removal holds open), and one holding a file its user may not remove (a folder of
// mode 0500) still lets the program end, with that file left where it is.
TEST_F(TempDir, AnEndingFinishesWhateverTheScratchFolderHolds) {
  // In memory where the system has such a folder: 300 folders removed one by one from a disk
  // that other work keeps busy can take longer than the removal may.
  char pattern[] = "/dev/shm/vantorix-platform-XXXXXX";
  const fs::path memory = fs::is_directory("/dev/shm") && ::mkdtemp(pattern) != nullptr ? fs::path(pattern) : dir_;
  const fs::path deep = memory / "deep";
  fs::create_directories(deep / "scratch");
  const std::string name(20, 'd');
  int at = ::open((deep / "scratch").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 300 && at >= 0; ++depth) {
    ::mkdirat(at, name.c_str(), 0700);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  ASSERT_GE(at, 0);
  ::close(::openat(at, "page", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ::close(at);
  EXPECT_EQ(run_in_fresh_process(kEndingWithScratch, {}, deep), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(deep / "scratch"));
  // Whatever is left, removed without a path's limit.
  (void)std::system(("rm -rf '" + deep.string() + "'").c_str());
  if (memory != dir_) fs::remove_all(memory);

}

// The ending removes for at most 1.5 s in all, and reads the time at every entry: a folder of
// 200,000 entries that its removal is still reading when the time has passed is left with
// what remains of it. The ending is held (SIGSTOP) from its first removal until its time has
// certainly passed, so that this holds however fast the machine removes.
TEST_F(TempDir, AnEndingLeavesWhatItCannotRemoveInItsTime) {
  constexpr auto kPastTheRemovalTime = std::chrono::seconds(3);
  char pattern[] = "/dev/shm/vantorix-platform-XXXXXX";
  const fs::path memory = fs::is_directory("/dev/shm") && ::mkdtemp(pattern) != nullptr ? fs::path(pattern) : dir_;
  const fs::path scratch = memory / "scratch";
  fs::create_directories(scratch);
  const Fd folder(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  for (int n = 0; n < 200'000; ++n) {
    ASSERT_EQ(::close(::openat(folder.get(), std::to_string(n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  }
  const Fd removals(::inotify_init1(IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(removals.get(), scratch.c_str(), IN_DELETE), 0);

  auto process = start_in_fresh_process(kEndingWithScratch, {}, memory);
  ASSERT_TRUE(process) << process.error().text();
  pollfd removed{removals.get(), POLLIN, 0};
  while (::poll(&removed, 1, 100) != 1 && !process->try_wait().value_or(std::nullopt)) {
  }
  const bool held = removed.revents != 0 && ::kill(process->id(), SIGSTOP) == 0;
  if (held) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPastTheRemovalTime);
    ::kill(process->id(), SIGCONT);
  }
  const auto status = process->wait();
  ASSERT_TRUE(held) << "the ending removed nothing";
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status(), 128 + SIGTERM);
  EXPECT_TRUE(fs::exists(scratch) && !fs::is_empty(scratch));
  if (memory != dir_) fs::remove_all(memory);
}

// A scratch folder removed by an ordinary user (the ending's walk, and the plain removal of
// what a converter or an archive left): its folders closed to their owner (000, 0600, 0300)
// are opened up and go, a link is removed and not followed, and a file in a folder of
// someone else's stays while the rest goes. Run as user 65534 when the test runs as root.
TEST_F(TempDir, AnOrdinaryUserRemovesFoldersClosedToThemButNotWhatOthersOwn) {
  const bool root = ::geteuid() == 0;
  const fs::path setpriv = "/usr/bin/setpriv";
  if (root && !fs::exists(setpriv)) GTEST_SKIP() << "no setpriv to run the removal as an ordinary user";
  const std::vector<std::string> as_user =
      root ? std::vector<std::string>{setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups"}
           : std::vector<std::string>{};
  const uid_t user = root ? 65534 : ::geteuid();
  const fs::path beside = dir_ / "beside.txt";
  std::ofstream(beside) << "not in the scratch folder";
  struct Case {
    std::string_view removal;
    int status;
  };
  // Where a file of someone else's stays, the plain removal says that something is left.
  for (const Case& c : {Case{kEndingWithScratch, 128 + SIGTERM}, Case{kRemoveScratch, root ? 1 : 0}}) {
    SCOPED_TRACE(std::string(c.removal));
    const fs::path folder = dir_ / std::string(c.removal);
    const fs::path scratch = folder / "scratch";
    std::vector<fs::path> owned = {folder, scratch};
    for (const char* closed : {"none", "rw", "wx"}) {
      fs::create_directories(scratch / closed / "inner");
      std::ofstream(scratch / closed / "inner" / "page") << "a page";
      owned.insert(owned.end(), {scratch / closed, scratch / closed / "inner", scratch / closed / "inner" / "page"});
    }
    // A folder of someone else's (root's, where the test runs as root), which the user may
    // neither change nor open up.
    if (root) {
      fs::create_directories(scratch / "theirs");
      std::ofstream(scratch / "theirs" / "page") << "a page of someone else's";
    }
    fs::create_symlink(beside, scratch / "link");
    for (const fs::path& path : owned) ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
    if (root) {
      ASSERT_EQ(::chown(dir_.c_str(), user, user), 0);
    }
    ::chmod((scratch / "none" / "inner").c_str(), 0);
    ::chmod((scratch / "none").c_str(), 0);
    ::chmod((scratch / "rw").c_str(), 0600);
    ::chmod((scratch / "wx").c_str(), 0300);
    EXPECT_EQ(run_in_fresh_process(c.removal, as_user, folder), c.status);
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scratch, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      left.push_back(it->path().lexically_relative(scratch).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (root ? std::vector<std::string>{"theirs", "theirs/page"} : std::vector<std::string>{}));
    EXPECT_TRUE(fs::exists(beside));
  }
}

// A guard readied ahead of need starts its child in the folder that is current when the
// child is started, not in the one that was current when the guard was readied.
TEST_F(TempDir, AChildStartsInTheFolderCurrentWhenItIsStarted) {
  prepare_process_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the launcher readies it meanwhile
  const fs::path here = fs::current_path();
  fs::current_path(dir_);
  Invocation invocation = shell("pwd -P");
  invocation.pipe_stdout = true;
  auto process = start_process(invocation);
  fs::current_path(here);
  ASSERT_TRUE(process);
  EXPECT_EQ(read_all(process->take_stdout()), fs::canonical(dir_).string() + "\n");
  EXPECT_TRUE(process->wait()->success());
}

// A guard readied ahead of need hands the child the streams this program has when the child
// is started, not the ones it had when the guard was readied.
TEST_F(TempDir, AChildGetsTheStreamsThisProgramHasWhenItIsStarted) {
  prepare_process_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the launcher readies it meanwhile
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  auto process = start_process(shell("echo here"));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->wait()->success());
  std::ifstream out(dir_ / "out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out), {}), "here\n");
}

// A program that hands its ending to the platform, ended in each way there is.
class EndingTest : public TempDir {
 protected:
  struct Probe {
    Process process;
    // The child's grandchild, the helper that left its group, the child, and its guard.
    std::vector<pid_t> tree;
  };

  // Its TMPDIR is FOLDER/tmp, or `temp` when given.
  Probe start_probe(const fs::path& folder, std::vector<std::string> args,
                    const std::string& shell_prefix = "", const fs::path& temp = {}) {
    fs::create_directories(folder / "tmp");
    Invocation invocation;
    if (shell_prefix.empty()) {
      invocation.program = ENDING_PROBE;
      invocation.args = {folder.string()};
      invocation.args.insert(invocation.args.end(), args.begin(), args.end());
    } else {
      invocation = shell(shell_prefix + " exec '" + std::string(ENDING_PROBE) + "' '" +
                         folder.string() + "'");
    }
    invocation.set_env("TMPDIR", (temp.empty() ? folder / "tmp" : temp).string());
    auto process = start_process(invocation);
    EXPECT_TRUE(process) << process.error().text();
    EXPECT_TRUE(child_reaches(*process, [&] { return fs::exists(folder / "pids"); }))
        << "the probe never started its tree: " << child_state(*process);
    std::ifstream lines(folder / "pids");
    std::vector<pid_t> tree;
    for (pid_t id; lines >> id;) tree.push_back(id);
    EXPECT_EQ(tree.size(), 3u);
    if (!tree.empty()) tree.push_back(parent_of(tree.back()));
    return Probe{std::move(*process), tree};
  }
};

TEST_F(EndingTest, EndingSignalsStopTheTreeRemoveUnfinishedFilesAndEndByTheSignal) {
  struct Case {
    const char* what;
    int signal;  // sent to the program alone; 0: it ends itself
    int status;
    bool cleaned_up;  // the tree is stopped and the files removed before the program ends
    const char* mode = "";  // the probe's
  } cases[] = {
      {"Ctrl-C", SIGINT, 128 + SIGINT, true},
      {"SIGTERM", SIGTERM, 128 + SIGTERM, true},
      {"closed terminal", SIGHUP, 128 + SIGHUP, true},
      {"end_like_signal(SIGTERM)", 0, 128 + SIGTERM, true, "end-like-sigterm"},
      {"end_like_signal while a thread fills the scratch folder", 0, 128 + SIGTERM, true,
       "end-while-filling"},
      {"Ctrl-C while the engine takes a second to stop and then writes", SIGINT, 128 + SIGINT, true,
       "slow-to-stop"},
      // The guards see their program gone and stop the tree a moment later.
      {"SIGKILL, no code of it runs", SIGKILL, 128 + SIGKILL, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / std::to_string(n++);
    Probe probe = start_probe(folder, *c.mode != '\0' ? std::vector<std::string>{c.mode}
                                                      : std::vector<std::string>{});
    const KilledAtEnd leftovers{probe.tree};
    if (c.signal != 0) {
      ASSERT_EQ(::kill(probe.process.id(), c.signal), 0);
    }
    EXPECT_EQ(end_status(probe.process), c.status);
    for (pid_t id : probe.tree) EXPECT_TRUE(c.cleaned_up ? process_has_ended(id) : process_ends(id)) << id;
    EXPECT_EQ(fs::exists(folder / "staging.part"), !c.cleaned_up);
    EXPECT_EQ(fs::exists(folder / "scratch"), !c.cleaned_up);
    // The child's own TMPDIR, which it never cleans up itself.
    EXPECT_EQ(fs::is_empty(folder / "tmp"), c.cleaned_up);
  }
}

// The main thread sees its engine end as soon as the ending stops it, and returns from main
// while the ending is still at work: the program must still end by the signal.
TEST_F(EndingTest, AMainThatReturnsDuringTheEndingStillEndsByTheSignal) {
  const fs::path folder = dir_ / "returns";
  Probe probe = start_probe(folder, {"return-when-tree-ends"});
  const KilledAtEnd leftovers{probe.tree};
  ASSERT_EQ(::kill(probe.process.id(), SIGTERM), 0);
  const int status = end_status(probe.process);
  pid_t slow = 0;
  std::ifstream(folder / "slow-pid") >> slow;
  if (slow > 0) ::kill(slow, SIGKILL);  // it ignores SIGTERM, and would sleep on
  EXPECT_EQ(status, 128 + SIGTERM);
  for (pid_t id : probe.tree) EXPECT_TRUE(process_has_ended(id)) << id;
}

TEST_F(EndingTest, ASignalIgnoredWhenTheProgramStartedStaysIgnored) {
  Probe probe = start_probe(dir_ / "nohup", {}, "trap '' HUP;");
  const KilledAtEnd leftovers{probe.tree};
  ASSERT_EQ(::kill(probe.process.id(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(probe.process.try_wait()->has_value());
  EXPECT_TRUE(fs::exists(dir_ / "nohup" / "staging.part"));
  ASSERT_EQ(::kill(probe.process.id(), SIGTERM), 0);
  EXPECT_EQ(end_status(probe.process), 128 + SIGTERM);
}

// Waits until `done` holds or the probe has ended; whether it holds.
bool holds_while_running(Process& probe, const std::function<bool()>& done) {
  while (!done()) {
    if (probe.try_wait().value_or(std::nullopt)) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An uncut step that waits to begin while another runs does not begin once an ending has
// begun, though it may get the lock before the ending does: the first finishes, the second
// never runs, and the program ends by the signal. So too where a step inside the first threw:
// the ending names the first step, and the thread's next step is a first one again.
TEST_F(EndingTest, NoUncutStepBeginsOnceAnEndingHasBegun) {
  struct Case {
    const char* what;
    const char* mode;  // the probe's
  } cases[] = {
      {"the second waits in another thread", "queued-uncut-step"},
      {"a step inside the first threw; the second follows in its thread", "uncut-step-after-a-throw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_ / c.mode;
    fs::create_directories(folder);
    Invocation invocation;
    invocation.program = ENDING_PROBE;
    invocation.args = {folder.string(), c.mode};
    invocation.pipe_stderr = true;
    auto probe = start_process(invocation);
    ASSERT_TRUE(probe) << probe.error().text();
    ASSERT_TRUE(holds_while_running(*probe, [&] { return fs::exists(folder / "second-waits"); }));
    std::vector<pid_t> tree;
    std::ifstream lines(folder / "pids");
    for (pid_t id; lines >> id;) tree.push_back(id);
    const KilledAtEnd leftovers{tree};
    ASSERT_EQ(::kill(probe->id(), SIGTERM), 0);
    // The ending says so once it has waited a moment for the first step: that step may end then.
    Fd err = probe->take_stderr();
    std::string said;
    char buffer[256];
    ssize_t n = 0;
    while (said.find('\n') == std::string::npos && (n = ::read(err.get(), buffer, sizeof buffer)) > 0) {
      said.append(buffer, static_cast<std::size_t>(n));
    }
    std::ofstream(folder / "release");
    const auto status = probe->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status(), 128 + SIGTERM) << said;
    EXPECT_EQ(said, "probe: finishing the first step\n");
    EXPECT_TRUE(fs::exists(folder / "first-ended"));
    EXPECT_FALSE(fs::exists(folder / "second-ran"));
  }
}

// A lease holds while its program runs and ends with it, killed outright too, though a
// program it started runs on: no child keeps it. (The probe is started without a guard, which
// would end what it started along with it.)
TEST_F(EndingTest, ALeaseEndsWithItsProgramNotWithWhatItStarted) {
  const fs::path folder = dir_ / "lease";
  fs::create_directories(folder);
  const pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    ::execl(ENDING_PROBE, ENDING_PROBE, folder.c_str(), "lease", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  KilledAtEnd leftovers{{probe}};
  while (!(fs::exists(folder / "leased") && fs::exists(folder / "survivor-pid")) && !process_has_ended(probe)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t survivor = 0;
  std::ifstream(folder / "survivor-pid") >> survivor;
  ASSERT_GT(survivor, 0);
  leftovers.ids.push_back(survivor);
  std::ifstream tree(folder / "pids");
  for (pid_t id; tree >> id;) leftovers.ids.push_back(id);

  EXPECT_FALSE(Lease::take(folder / "work"));
  EXPECT_FALSE(remove_if_abandoned(folder / "work"));
  EXPECT_TRUE(fs::exists(folder / "work"));
  ASSERT_EQ(::kill(probe, SIGKILL), 0);
  ::waitpid(probe, nullptr, 0);
  EXPECT_FALSE(process_has_ended(survivor));
  EXPECT_TRUE(remove_if_abandoned(folder / "work"));
  EXPECT_FALSE(fs::exists(folder / "work"));
}

// The own TMPDIR of a child of a program killed outright (which nothing of that program
// removes) goes with the first child that another program starts in that temp folder; what
// stays: that of a program at work, and every folder of that name that no program made,
// though it may look like one: a user's, a copy of a leftover (its mark names the original),
// a link to one, a file, and (as root) a leftover given to another user.
TEST_F(EndingTest, AChildsOwnTempFolderThatAProgramKilledOutrightLeftGoesWithTheNextProgramsFirstChild) {
  const fs::path temp = dir_ / "temp";
  fs::create_directories(temp);
  const auto run_folders = [&] {
    std::vector<std::string> names;
    for (const auto& name : testing::names_in(temp)) {
      if (name.starts_with("vantorix-run-")) names.push_back(name);
    }
    return names;
  };
  // Each probe's child has made its TMPDIR, and written "work" there, once its tree runs.
  const auto started_one = [&](const std::vector<std::string>& before) {
    for (const auto& name : run_folders()) {
      if (std::find(before.begin(), before.end(), name) == before.end() && fs::exists(temp / name / "work")) return name;
    }
    return std::string();
  };
  // All are started before any is killed: the first child of each removes what those
  // killed before it left.
  const bool as_root = ::geteuid() == 0;
  KilledAtEnd leftovers;
  std::vector<Probe> probes;
  std::vector<std::string> made;
  for (const char* name : {"at-work", "killed", "killed-and-given-away"}) {
    if (!as_root && std::string_view(name) == "killed-and-given-away") break;
    const std::vector<std::string> before = run_folders();
    probes.push_back(start_probe(dir_ / name, {}, "", temp));
    leftovers.ids.insert(leftovers.ids.end(), probes.back().tree.begin(), probes.back().tree.end());
    made.push_back(started_one(before));
    ASSERT_FALSE(made.back().empty()) << "the probe's child has no TMPDIR of its own in " << temp;
  }
  const std::string working = made[0];
  const std::vector<std::string> killed(made.begin() + 1, made.end());
  for (std::size_t i = 1; i < probes.size(); ++i) {
    ASSERT_EQ(::kill(probes[i].process.id(), SIGKILL), 0);
    EXPECT_EQ(end_status(probes[i].process), 128 + SIGKILL);
    for (pid_t id : probes[i].tree) EXPECT_TRUE(process_ends(id)) << id;
  }
  ASSERT_EQ(run_folders().size(), made.size());

  fs::create_directories(temp / "vantorix-run-4000000-byuser" / "notes");
  fs::copy(temp / killed[0], temp / "vantorix-run-4000001-copied", fs::copy_options::recursive);
  fs::create_directory_symlink(temp / killed[0], temp / "vantorix-run-4000002-linked");
  std::ofstream(temp / "vantorix-run-4000003-a0file") << "a file";
  if (as_root) {
    ASSERT_EQ(::chown((temp / killed[1]).c_str(), 65534, 65534), 0);
  }
  std::vector<std::string> kept = {working, "vantorix-run-4000000-byuser", "vantorix-run-4000001-copied",
                                   "vantorix-run-4000002-linked", "vantorix-run-4000003-a0file"};
  if (as_root) kept.push_back(killed[1]);
  std::sort(kept.begin(), kept.end());

  const char* saved = std::getenv("TMPDIR");
  const std::string saved_temp = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  Invocation next = shell("exit 0");
  next.own_temp_dir = true;
  const ExitStatus status = run(next);
  if (saved != nullptr) {
    ::setenv("TMPDIR", saved_temp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(status.success());
  EXPECT_EQ(run_folders(), kept);
  EXPECT_TRUE(fs::exists(temp / working / "work"));
  EXPECT_TRUE(fs::exists(temp / "vantorix-run-4000000-byuser" / "notes"));

  // The one at work ends its own way, its folder with it.
  ASSERT_EQ(::kill(probes[0].process.id(), SIGTERM), 0);
  EXPECT_EQ(end_status(probes[0].process), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(temp / working));
}

// What no one holds is a leftover, and goes whatever it holds; what a run holds stays, and
// so does what cannot be told apart from that (a link, which is never followed).
TEST_F(TempDir, OnlyWhatNoOneHoldsIsRemovedAsALeftover) {
  const auto left = testing::leave_work_folders(dir_, {"held"}, {"abandoned"});
  ASSERT_TRUE(left) << left.error();
  std::ofstream(dir_ / "abandoned-file") << "half a download";
  fs::create_directory_symlink(dir_ / "abandoned", dir_ / "link");
  struct Case {
    const char* name;
    bool leased;   // whether a lease on it can be taken
    bool removed;
  } cases[] = {
      {"held", false, false},
      {"link", false, false},
      {"missing", false, false},
      {"abandoned-file", true, true},
      {"abandoned", true, true},  // with a folder closed to its owner inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name;
    EXPECT_EQ(Lease::take(path).has_value(), c.leased);
    EXPECT_EQ(remove_if_abandoned(path), c.removed);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed && std::string(c.name) != "missing");
  }
  const auto held = Lease::take(dir_ / "held");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().os_error(), EWOULDBLOCK);
  EXPECT_TRUE(fs::exists(dir_ / "held" / "entries" / "sub" / "page.txt"));
}

// A marked folder is told by the folder itself, never by its name: the sweep of leftovers
// removes one that a run which no longer goes on left, and keeps a folder that now bears such a
// name without being that folder: one renamed to the name a finished run used, or to that of a
// leftover moved aside meanwhile (by another user where the test runs as root, in a shared
// folder without the sticky bit; by the same user otherwise), a copy of a marked folder, and
// one that was kept for good.
TEST_F(TempDir, AFolderRenamedOrCopiedToAMarkedNameIsNotTakenForALeftover) {
  const bool root = ::geteuid() == 0;
  const fs::path setpriv = "/usr/bin/setpriv";
  if (root && !fs::exists(setpriv)) GTEST_SKIP() << "no setpriv to rename as another user";
  std::vector<std::string> as_other = {"/bin/sh"};
  if (root) as_other = {setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh"};
  constexpr std::string_view kPrefix = "work-";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(shared, fs::perms::all);  // no sticky bit: anyone renames anything in it
  const auto user_folder = [&](const std::string& name) {
    fs::create_directories(shared / name / "sub");
    std::ofstream(shared / name / "sub" / "page.txt") << name;
  };
  const auto marked = [&] {
    auto made = MarkedFolder::make(shared, kPrefix);
    EXPECT_TRUE(made) << made.error().text();
    if (made) std::ofstream(made->path() / "page.txt") << "intermediate";
    return made ? made->path().filename().string() : std::string("none");
  };
  const auto rename_as_other = [&](const std::string& from, const std::string& to) {
    Invocation mv;
    mv.program = as_other.front();
    mv.args.assign(as_other.begin() + 1, as_other.end());
    mv.args.insert(mv.args.end(), {"-c", "exec mv -T -- \"$0\" \"$1\"", (shared / from).string(), (shared / to).string()});
    EXPECT_TRUE(run(mv).success()) << from << " -> " << to;
  };

  // A finished run's folder, removed with its run; then a user's folder renamed to its name.
  const std::string finished = marked();
  ASSERT_TRUE(remove_tree(shared / finished));
  user_folder("important");
  rename_as_other("important", finished);
  // A leftover moved aside, and a user's folder renamed to its name.
  const std::string moved_aside = marked();
  user_folder("mine");
  rename_as_other(moved_aside, "aside");
  rename_as_other("mine", moved_aside);
  // A copy of a leftover under the name of another leftover that went.
  const std::string copied_from = marked();
  const std::string copied_to = marked();
  ASSERT_TRUE(remove_tree(shared / copied_to));
  fs::copy(shared / copied_from, shared / copied_to, fs::copy_options::recursive);
  // One kept for good, and one at work.
  auto kept = MarkedFolder::make(shared, kPrefix);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->keep());
  const std::string kept_name = kept->path().filename().string();
  kept = MarkedFolder();
  auto at_work = MarkedFolder::make(shared, kPrefix);
  ASSERT_TRUE(at_work);

  EXPECT_EQ(remove_abandoned_marked_folders(shared, kPrefix), 1u);  // the leftover copied from
  EXPECT_FALSE(fs::exists(shared / copied_from));
  for (const std::string& name : {finished, moved_aside, copied_to, kept_name, at_work->path().filename().string(),
                                  std::string("aside")}) {
    EXPECT_TRUE(fs::exists(shared / name)) << name;
  }
  EXPECT_EQ(test_support::read_file(shared / finished / "sub" / "page.txt"), "important");
  EXPECT_EQ(test_support::read_file(shared / moved_aside / "sub" / "page.txt"), "mine");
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
