/*
 * Starts a program as a child in a process group of its own, with its output going to a log file
 * and, optionally, an environment that preloads a library that shows it a chosen number of
 * processors. child_ended and wait_for only look at the child and leave it unreaped, so
 * wait_child, stop_child or kill_child can still collect it once. end_leftovers and running_with
 * scan /proc for other processes whose command line or environment mentions a folder.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vantorix_tests {

namespace {

// This process's environment, with what shows a program `processors` processors when they
// are given.
std::vector<std::string> child_environment(unsigned processors) {
  std::vector<std::string> env;
  std::string asan_options;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // The 13 characters cut off are "ASAN_OPTIONS=". So "ASAN_OPTIONS=detect_leaks=0" ends up as
    // "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0". An inherited LD_PRELOAD is dropped
    // here and replaced below.
    if (processors > 0 && text.starts_with("ASAN_OPTIONS=")) {
      asan_options = text.substr(13);
    } else if (processors == 0 || !text.starts_with("LD_PRELOAD=")) {
      env.emplace_back(text);
    }
  }
  if (processors > 0) {
    env.push_back(fmt::format("LD_PRELOAD={}", VANTORIX_SHOWN_PROCESSORS_LIBRARY));
    env.push_back(fmt::format("SHOWN_PROCESSORS={}", processors));
    // The sanitizer's runtime then comes second among the program's libraries, which it
    // accepts when told to.
    env.push_back("ASAN_OPTIONS=" + (asan_options.empty() ? "" : asan_options + ":") +
                  "verify_asan_link_order=0");
  }
  return env;
}

}  // namespace

pid_t start_child(const fs::path& program, const std::vector<std::string>& args,
                  const fs::path& log, unsigned processors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // This runs after the open of standard output, so standard error shares the same open log file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of 0 makes the child's group id equal its own pid. That lets end_leftovers
  // recognise it as a group leader and signal the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The argv pointers point into `all`, which is not resized after this, so they stay valid
  // through the spawn.
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(processors);
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. On failure the pid is forced
  // back to -1.
  if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env.data()) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Ended wait_child(pid_t pid) {
  Ended ended;
  int status = 0;
  struct rusage usage {};
  // An interrupted wait is retried. Any other failure returns the default Ended, with exit code -1
  // and signal 0.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return ended;
  }
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  ended.max_rss_kib = usage.ru_maxrss;
  return ended;
}

// A failed waitid, such as for a pid that is not this process's child, counts as ended. With
// WNOHANG and no change, si_pid stays 0 because info was zeroed.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its id names no other process meanwhile.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid == pid;
}

Waited wait_for(pid_t pid, const std::function<bool()>& reached, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The end is looked at first, so that a state the child reached just before it ended
    // still counts.
    const bool ended = child_ended(pid);
    if (reached()) return Waited::Reached;
    if (ended) return Waited::ChildEnded;
    if (std::chrono::steady_clock::now() >= deadline) return Waited::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string describe(const Ended& ended) {
  return ended.signal != 0 ? fmt::format("ended by signal {}", ended.signal)
                           : fmt::format("exited with {}", ended.exit_code);
}

std::string stop_child(pid_t pid, const fs::path& log) {
  std::string state = "was still running";
  if (child_ended(pid)) {
    state = describe(wait_child(pid));
  } else {
    kill_child(pid);
  }
  std::string text = read_text(log);
  constexpr std::size_t kShown = 4000;
  // Only the last 4000 bytes are kept, which is where a crash's message sits.
  if (text.size() > kShown) text = "…" + text.substr(text.size() - kShown);
  return fmt::format("the program {}; its log:\n{}", state, text);
}

void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  wait_child(pid);
}

namespace {

// Calls `visit` with every other process's id and its /proc folder.
template <class Visit>
void for_each_other_process(Visit visit) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are process folders, so entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid()) visit(pid, entry.path());
  }
}

}  // namespace

void end_leftovers(const fs::path& folder) {
  const std::string needle = folder.string();
  for_each_other_process([&](pid_t pid, const fs::path& proc) {
    if (read_text(proc / "cmdline").find(needle) == std::string::npos) return;
    // A group leader's whole group is killed first, then the process itself in case it leads none.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  });
}

std::vector<pid_t> running_with(const fs::path& folder) {
  const std::string needle = folder.string();
  std::vector<pid_t> found;
  for_each_other_process([&](pid_t pid, const fs::path& proc) {
    if (read_text(proc / "environ").find(needle) == std::string::npos) return;
    const std::string stat = read_text(proc / "stat");
    // The state letter follows the last ')' and one space, because the command name in parentheses
    // may itself contain ')'. In "12 (a) b) Z 1", close+2 lands on 'Z'.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0) return;
    found.push_back(pid);
  });
  return found;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Less often than a child's state: what is looked at here (every process's environment,
    // say) can take a while to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[1 << 16];
  // A final short read fails the stream but still sets gcount, so its bytes are appended. A file
  // that cannot be opened yields "".
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace vantorix_tests
