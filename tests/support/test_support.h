// What end-to-end tests share: running a program and collecting its output, reading and
// writing whole files, a fresh folder per test, and the memory a piece of work costs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/platform.h"

namespace vantorix::test_support {

struct RunOutcome {
  std::string out;
  std::string err;
  int status = -1;  // 128 + the signal for a program ended by a signal
};

// Runs `program` with `args` in `cwd` with `env` added to this process's environment and
// standard input from the null device, and collects both output streams. A program that
// cannot be started gives status -1 and the reason in `err`.
RunOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd,
                       const std::map<std::string, std::string>& env = {});

// How long a test waits for a state of a child, or for a process to end, before it fails: far
// longer than any of them takes on a busy machine, well within a test's time limit.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(1);

// Whether the process `pid` is gone, or a zombie waiting for its parent.
bool process_has_ended(pid_t pid);

// Waits for the process `pid` to be gone (or a zombie waiting for its parent). One still
// running at the limit is killed, so that nothing it holds keeps the test waiting; whether it
// ended before.
bool process_ends(pid_t pid, std::chrono::milliseconds limit = kWaitLimit);

// Polls `reached` until it holds; false once the child has ended without it, or at the limit.
bool child_reaches(platform::Process& child, const std::function<bool()>& reached,
                   std::chrono::milliseconds limit = kWaitLimit);
// How the child ended, or that it still runs, for a test's message.
std::string child_state(platform::Process& child);

std::string read_file(const std::filesystem::path& path);
// Writes `bytes` to `path`, making its folder first.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::vector<std::string> lines_of(const std::string& text);

// How much this process's peak resident memory grew while `work` ran, in bytes (the peak is
// reset first).
std::uint64_t peak_memory_growth(const std::function<void()>& work);

// An empty folder for the running test, "{temp}/{prefix}-{pid}-{test name}", canonical.
std::filesystem::path fresh_test_dir(std::string_view prefix);

// Writes `top` folders below `root`, each holding `sub` folders of `files` files, every file
// reading `text` (files already there are written again); returns the folders that hold files.
std::vector<std::filesystem::path> write_entry_tree(const std::filesystem::path& root, int top, int sub,
                                                    int files, std::string_view text);

// How many regular files lie below `root`, and how many of them read `text`.
struct FileCount {
  std::size_t files = 0;
  std::size_t reading = 0;
};
FileCount count_files_reading(const std::filesystem::path& root, std::string_view text);

// The same below `target` but outside the extraction work folders in it (".vantorix-extract.*"),
// which may hold the files an update replaced until the next extraction there removes them.
FileCount count_target_files_reading(const std::filesystem::path& target, std::string_view text);

// Watches folders for an entry moved into any of them, so that a test can act as a move into
// them begins.
class MoveInWatch {
 public:
  explicit MoveInWatch(const std::vector<std::filesystem::path>& folders);
  MoveInWatch(const MoveInWatch&) = delete;
  MoveInWatch& operator=(const MoveInWatch&) = delete;
  ~MoveInWatch();
  // Waits up to `timeout` for an entry moved in; whether one came.
  bool moved_in(std::chrono::milliseconds timeout);

 private:
  int fd_;
};

}  // namespace vantorix::test_support
