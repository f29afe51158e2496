/*
 * Helpers for end-to-end tests: they run a child through platform::start_process and collect its
 * output, watch processes end through /proc, read and write whole files, make a fresh folder per
 * test, measure peak memory growth, and build and count trees of files. run_program reads both
 * pipes to their end before it waits, so the exit status comes after all output is taken. The
 * /proc files and inotify tie these helpers to Linux. MoveInWatch holds one inotify descriptor
 * from construction to destruction, and each moved_in call drains the events that are pending.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.h"

namespace vantorix::test_support {
namespace fs = std::filesystem;

RunOutcome run_program(const fs::path& program, const std::vector<std::string>& args,
                       const fs::path& cwd, const std::map<std::string, std::string>& env) {
  platform::Invocation invocation;
  invocation.program = program;
  invocation.args = args;
  invocation.working_dir = cwd;
  for (const auto& [name, value] : env) invocation.set_env(name, value);
  invocation.stdin_mode = platform::StdinMode::Null;
  invocation.pipe_stdout = true;
  invocation.pipe_stderr = true;
  RunOutcome result;
  // A program that cannot be started leaves status at its default -1, with the reason in err.
  auto process = platform::start_process(invocation);
  if (!process) {
    result.err = process.error().text();
    return result;
  }
  auto out = process->take_stdout();
  auto err = process->take_stderr();
  // Both pipes are drained together, so a program that fills one never stalls on it.
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // A timeout of -1 waits without limit. A failing poll ends the loop, and the wait below still
    // runs.
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A stream at its end is marked -1, which poll skips with revents 0, so it is read no more.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      // A return of 0 (end of file, including after a hang-up) or below 0 (error) both close that
      // stream in the count.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  auto status = process->wait();
  // -1 when waiting fails.
  result.status = status ? status->status() : -1;
  return result;
}

// A missing /proc entry means the process is gone. The state letter follows the last ')' and a
// space, because the command name in parentheses may hold ')' itself: in "7 (a) b) Z 1", the
// position close + 2 reads "Z". A line with no ')' counts as running.
bool process_has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 2, 1, "Z") == 0;
}

// Polls every 10 ms. At the deadline it sends SIGKILL without waiting for the end and reports
// false.
bool process_ends(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (process_has_ended(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool child_reaches(platform::Process& child, const std::function<bool()>& reached,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The end is looked at first, so that a state reached just before it still counts.
    const auto status = child.try_wait();
    // A failing try_wait counts as ended, so the loop cannot spin on an error until the deadline.
    const bool ended = !status || status->has_value();
    if (reached()) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Three cases: the state could not be read, the child still runs, or it ended with a status.
std::string child_state(platform::Process& child) {
  const auto status = child.try_wait();
  if (!status) return "its state is unknown: " + status.error().text();
  if (!*status) return "it still runs";
  return fmt::format("it ended with status {}", (*status)->status());
}

// Read in binary. A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary and truncating, so a file already there is fully replaced.
void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// getline drops each '\n', and a trailing one adds no empty line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {
// A "Vm...:  1234 kB" line of /proc/self/status, in bytes.
std::uint64_t status_bytes(std::string_view field) {
  // The name must be followed by ':' so a longer field sharing its start does not match. stoull
  // skips the spaces and stops at " kB": "VmHWM:   1234 kB" gives 1234 * 1024 = 1263616. A missing
  // field fails the test and gives 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}
}  // namespace

std::uint64_t peak_memory_growth(const std::function<void()>& work) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak is the present size again
  const std::uint64_t before = status_bytes("VmHWM");
  work();
  const std::uint64_t after = status_bytes("VmHWM");
  // Clamped to 0 when the peak did not rise above the level measured before.
  return after > before ? after - before : 0;
}

// The pid and the running test's name keep concurrent runs and separate tests apart. Leftovers
// from an earlier run are removed first. Call it only within a running test.
fs::path fresh_test_dir(std::string_view prefix) {
  const fs::path dir =
      fs::temp_directory_path() /
      fmt::format("{}-{}-{}", prefix, ::getpid(),
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::canonical(dir);
}

std::vector<std::filesystem::path> write_entry_tree(const std::filesystem::path& root, int top, int sub,
                                                    int files, std::string_view text) {
  std::vector<std::filesystem::path> folders;
  for (int t = 0; t < top; ++t) {
    for (int s = 0; s < sub; ++s) {
      // Names are zero-padded: top 2, sub 3, files 4 gives d0000/s00 through d0001/s02, 6 folders
      // and 24 files.
      const std::filesystem::path folder = root / fmt::format("d{:04}", t) / fmt::format("s{:02}", s);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < files; ++f) {
        std::ofstream(folder / fmt::format("f{:02}.txt", f), std::ios::binary | std::ios::trunc) << text;
      }
      folders.push_back(folder);
    }
  }
  return folders;
}

FileCount count_files_reading(const std::filesystem::path& root, std::string_view text) {
  FileCount count;
  std::error_code ec;
  // With an error_code, a folder that cannot be opened or stepped through ends the walk with the
  // counts so far rather than throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++count.files;
    if (read_file(it->path()) == text) ++count.reading;
  }
  return count;
}

FileCount count_target_files_reading(const std::filesystem::path& target, std::string_view text) {
  FileCount count;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target, ec)) {
    // Only top-level entries are tested against the prefix; each other entry is counted through
    // count_files_reading.
    if (entry.path().filename().string().starts_with(".vantorix-extract.")) continue;
    const FileCount below = count_files_reading(entry.path(), text);
    count.files += below.files;
    count.reading += below.reading;
  }
  return count;
}

// Non-blocking, so the read in moved_in never stalls, and close-on-exec, so started programs do
// not inherit it. Only IN_MOVED_TO is watched, on directories only.
MoveInWatch::MoveInWatch(const std::vector<std::filesystem::path>& folders)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  for (const auto& folder : folders) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_ONLYDIR);
}

// Closing the descriptor also drops every watch on it.
MoveInWatch::~MoveInWatch() { ::close(fd_); }

bool MoveInWatch::moved_in(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  // A timeout or a poll error both give false.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
  alignas(inotify_event) char events[4096];
  // One read takes up to 4096 bytes of pending events, clearing them so a later call waits for a
  // new move. The buffer is aligned for inotify_event.
  return ::read(fd_, events, sizeof events) > 0;
}

}  // namespace vantorix::test_support
