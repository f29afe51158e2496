// The operating-system layer: child processes and the few process-wide facts the rest of
// the system asks of the OS. POSIX only; everything here is safe to call from many threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base.h"

namespace vantorix::platform {

// An owned file descriptor, closed when dropped. Every descriptor this layer makes is
// close-on-exec, so no child inherits another child's pipe.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void close();

 private:
  int fd_ = -1;
};

// How a child's standard input is connected.
enum class StdinMode { Inherit, Null };

// What to start: a program path (no shell, no search of PATH), its arguments (argv[1..]),
// an optional working folder, environment variables added to this process's own ones
// (a later entry replaces an earlier one of the same name), and the standard streams.
struct Invocation {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> env;
  StdinMode stdin_mode = StdinMode::Inherit;
  bool pipe_stdout = false;  // else inherited
  bool pipe_stderr = false;  // else inherited

  void set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
  }
};

// How a child ended. A child ended by a signal reports 128 + the signal as its status, so
// that it can never look like a success.
struct ExitStatus {
  int code = 0;    // the exit code when the child exited, else 0
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
  int status() const { return signal != 0 ? 128 + signal : code; }
};

// A started child. It leads a process group of its own, so that it can be stopped together
// with every process it started. Once it has ended, whatever is left of its group is ended
// as well, so no pipe stays open behind a lingering grandchild. Dropping a Process that has
// not been waited for stops its group and reaps it; `detach` lets it run on instead.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t id() const { return pid_; }

  // The read ends of the pipes asked for in the invocation; empty once taken.
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Whether the child has ended, without blocking; its status once it has.
  base::IoResult<std::optional<ExitStatus>> try_wait();
  // Waits without a limit until the child has ended.
  base::IoResult<ExitStatus> wait();
  // Sleeps until the child ends or `timeout` passes, whichever comes first. It says nothing
  // about which happened: ask `try_wait`.
  void wait_for_exit(std::chrono::milliseconds timeout);
  // Stops the child and every process of its group at once (SIGKILL). A child that has
  // already ended is not an error.
  base::IoResult<void> kill_tree();
  // Gives up ownership: the child runs on and is reaped in the background when it ends.
  void detach();

 private:
  friend base::IoResult<Process> start_process(const Invocation& invocation);
  Process() = default;
  base::IoResult<std::optional<ExitStatus>> reap(bool block);
  void release_handles();

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdout_;
  Fd stderr_;
  std::optional<ExitStatus> status_;
};

// The program path that is started for `program`: when it does not already end in ".exe" and
// a file with ".exe" appended exists, that file; otherwise `program` unchanged.
std::filesystem::path resolve_program_path(const std::filesystem::path& program);

// Starts a child as `invocation` says (after `resolve_program_path`). The failure to find or
// execute the program is reported here, not as an exit status.
base::IoResult<Process> start_process(const Invocation& invocation);

// This process's id.
std::uint32_t current_process_id();

// This process's current folder.
base::IoResult<std::filesystem::path> current_dir();

// Makes a write to a closed pipe an error (EPIPE) instead of a signal that ends the program.
void ignore_sigpipe();

// Opens each standard stream that the process was started without (`2>&-`) on the null
// device, read-only: no file the program opens takes its number, and writing to it fails
// (EBADF) as it would have.
void reserve_standard_streams();

// The number of logical processors this process may run on (at least 1).
unsigned logical_processors();


// ---- files -------------------------------------------------------------------------------

// Opens an existing file for reading (links followed) and refuses anything but a regular
// file: the open never waits (a FIFO without a writer would hold it forever), and the type
// is checked on the open descriptor, so what is read is what was checked. A missing file
// fails with the system's not-found error; another type with kind InvalidInput and the
// text "{path} is not a regular file".
base::IoResult<Fd> open_regular_file(const std::filesystem::path& path);

// Reads from `fd` to its end, at most `limit` bytes: a longer content fails with kind
// InvalidData and the text "{path} holds more than {limit} bytes" (`path` names it).
base::IoResult<std::vector<std::uint8_t>> read_at_most(int fd, std::uint64_t limit,
                                                       const std::filesystem::path& path);

// `open_regular_file`, then `read_at_most`.
base::IoResult<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t limit);

// Creates `dir` and each missing folder above it with mode 0700, so that a folder this
// program makes for the user's data is the user's alone. Folders that exist are left as
// they are; a file in the way fails with the system's "not a directory".
base::IoResult<void> create_private_dirs(const std::filesystem::path& dir);

// ---- directory-change notifier -------------------------------------------------------

// The paths of entries that changed (the watched folder joined with each entry's name), or
// the notifier's own error (for instance an overflowed event queue).
struct ChangeEvent {
  std::vector<std::filesystem::path> paths;
};
using ChangeResult = std::expected<ChangeEvent, std::string>;

// Watches folders for created, changed, renamed and removed entries (not for mere reading)
// and hands each result to a handler on a thread of its own. Dropping it ends that thread.
class DirectoryNotifier {
 public:
  virtual ~DirectoryNotifier() = default;
  // Registers `folder`, and with `recursive` every folder below it, also those made later.
  virtual std::expected<void, std::string> watch(const std::filesystem::path& folder,
                                                 bool recursive) = 0;
};

using ChangeHandler = std::function<void(ChangeResult)>;

// An inotify notifier; the failure text is the system's message.
std::expected<std::unique_ptr<DirectoryNotifier>, std::string> make_directory_notifier(
    ChangeHandler handler);

}  // namespace vantorix::platform
