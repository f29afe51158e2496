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
#include <span>
#include <string>
#include <string_view>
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
  bool pipe_stdout = false;  // else inherited, or the null device with `null_stdout`
  bool null_stdout = false;
  bool pipe_stderr = false;  // else inherited
  // How long the child's group may take to end once it is asked to stop, before what is left
  // is killed: room for a wrapper to remove its work files, or to finish a move it began.
  std::chrono::milliseconds stop_grace{300};
  // The child gets a TMPDIR of its own: a new private folder "vantorix-run-{pid}-XXXXXX" in
  // this program's temp folder (TMPDIR, else /tmp), removed with all it holds once the
  // child's tree has ended (its end is known), and by an ending by a signal once the tree is
  // stopped. So what a child killed before its own clean-up leaves there goes with it. It is
  // a `MarkedFolder` under this program's lease: those that programs killed outright left go
  // the first time a later program starts a child with a TMPDIR of its own in that temp
  // folder. Where the folder cannot be made, the child gets this program's TMPDIR.
  bool own_temp_dir = false;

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

namespace detail {
class ChildTemp;
}

// A started child and everything it starts.
//
// Between this program and the child stands a small guard process of its own (a program of
// a few kilobytes, or a fork of this one where the system will not run that program). The child leads a process group
// of its own, so that its tree can be stopped without touching this program's. The guard
// is the reaper of every descendant of the child that loses its parent (a helper that left
// the group with setsid, a daemon), and it stops the whole tree, such helpers included, when
// it is asked to, or when this program ends in any way, SIGKILL and the out-of-memory killer
// included. When the child ends on its own, however it ends, the guard kills what is left of
// its tree (its group, and every descendant that left it) and then ends as the child did (the
// same status, or the same signal), so the status read here is the child's own and nothing the
// child started outlives the moment its end is known. Dropping a Process that has not been waited for stops its tree and
// reaps it.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The child's id (not the guard's). Its process group has the same id.
  pid_t id() const { return child_; }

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
  // Stops the child, every process of its group and every descendant that left the group:
  // the group is sent SIGTERM, and once the child has ended or its grace (`stop_grace`) has
  // passed, all that is left gets SIGKILL. `wait` then returns once all of them have ended
  // (the status is that of a child ended by SIGKILL). A child that has already ended is not
  // an error.
  base::IoResult<void> kill_tree();

 private:
  friend base::IoResult<Process> start_process(const Invocation& invocation);
  Process() = default;
  base::IoResult<std::optional<ExitStatus>> reap(bool block);
  void release_handles();

  // Takes the child's status from the guard's report, once it has come.
  base::IoResult<std::optional<ExitStatus>> read_report(bool block);
  void forget_guard();

  pid_t guard_ = -1;
  pid_t child_ = -1;
  Fd pidfd_;   // the guard's
  Fd report_;  // the guard's report pipe: how the child ended comes there
  Fd stdout_;
  Fd stderr_;
  std::optional<ExitStatus> status_;
  std::uint64_t registration_ = 0;  // among the children an ending by a signal stops
  std::unique_ptr<detail::ChildTemp> temp_;  // the child's own TMPDIR, when it has one
};

// The program path that is started for `program`: when it does not already end in ".exe" and
// a file with ".exe" appended exists, that file; otherwise `program` unchanged.
std::filesystem::path resolve_program_path(const std::filesystem::path& program);

// Starts a child as `invocation` says (after `resolve_program_path`). The failure to find or
// execute the program is reported here, not as an exit status.
base::IoResult<Process> start_process(const Invocation& invocation);

// Prepares the next `start_process` in the background (its guard process is started ahead
// of need), for a caller that knows a start will follow other work; never required.
void prepare_process_start();

// Starts a program that is not this program's to end (the desktop program a shell command
// opens): no guard, a process group of its own, reaped in the background when it ends, and
// left running when this program ends.
base::IoResult<void> start_detached_process(const Invocation& invocation);

// ---- how the program ends ----------------------------------------------------------------

// Gives this program the ending of a console program: when Ctrl-C (SIGINT), SIGTERM or a
// closed terminal (SIGHUP) ends it, every other thread is held where it stands (so no stopped
// work is reported, and nothing more is made), every child tree it started is stopped (one
// whose start is under way too) and waited for, every path held by a `RemovedOnSignal` is
// removed (as much of a tree as can be, within a bounded time), and then the program ends by that same signal
// (a shell sees 130, 143 or 129). A signal that this program was started with ignored (as
// `nohup` does with SIGHUP) stays ignored. Call it first thing in main(), before any thread
// starts: it blocks these signals in the calling thread, every later thread inherits that,
// and one thread of its own waits for them and does the clean-up with ordinary code. Children
// start with no signal blocked. It takes one real-time signal (SIGRTMIN + 3) for itself.
void handle_ending_signals();

// Ends the program the way `signal` ends it under `handle_ending_signals` (the same clean-up,
// then the signal itself with its default action), for a caller that has to end the program
// as if it had been sent that signal, such as a program whose output reader has gone away.
// Works from any thread and without `handle_ending_signals`; when two threads call it, the
// first ends the program and the second waits for that.
[[noreturn]] void end_like_signal(int signal);

// Returns at once unless an ending by a signal has begun; then waits for it to end the
// program. main() calls it before it returns, so that no static object is destroyed while
// the ending runs.
void wait_for_an_ending();

// Runs `step`, which makes a file or folder and registers it with a `RemovedOnSignal`, as one
// step for an ending by a signal: the ending removes what it made, or it is never made (a
// step that has not begun when an ending begins never does). The registry of those paths is
// held while it runs, so no other thread registers or forgets one meanwhile: keep `step` to
// the making and the registration, and run no `run_never_cut_by_ending` inside it.
void make_and_register_as_one(const std::function<void()>& step);

// Runs `step` to its end even when an ending by a signal comes meanwhile: the ending waits
// for it (writing `notice`, a line that ends in a newline, to standard error once the wait
// has lasted more than a moment), and a step that has not begun when an ending begins never
// does. For long work that must not be cut in the middle, such as moving an extraction's
// entries into its target; other threads go on, and register paths, until the ending holds
// them.
void run_never_cut_by_ending(const char* notice, const std::function<void()>& step);

// A path that is removed should the program be ended by a signal (or `end_like_signal`)
// while this object lives: the staging file of an output that has not been committed, or a
// private folder of intermediate files (`tree`: with everything in it). Dropping it only
// forgets the path.
class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  explicit RemovedOnSignal(const std::filesystem::path& path, bool tree = false);
  RemovedOnSignal(RemovedOnSignal&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RemovedOnSignal& operator=(RemovedOnSignal&& other) noexcept;
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;
  ~RemovedOnSignal() { release(); }

  // Forgets the path now.
  void release();

 private:
  std::uint64_t id_ = 0;
};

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

// Writes all of `bytes` to `fd`, again after an interrupted or short write, and after waiting
// for room on a non-blocking descriptor that is full; a write that makes no progress fails
// with kind Other.
base::IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// `write_all` at the file offset `at` (the descriptor's own position is left alone).
base::IoResult<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t at);

// Closes `file` and reports what the close says: a write the system delayed may fail only
// there (a full disk on a network file system).
base::IoResult<void> close_reporting(Fd file);

// Creates or truncates `path` (mode 0644 before the umask) and writes all of `bytes`.
base::IoResult<void> write_whole_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes);

// Removes `path`: a file or a link (never followed), or a folder with everything in it,
// walked by descriptor so that any depth goes. A folder whose modes shut out its owner (000,
// 0600), as a converter or an archive may leave one, is given read, write and search for
// its owner first. What cannot be removed stays; whether nothing is left.
bool remove_tree(const std::filesystem::path& path);

// Creates `dir` and each missing folder above it with mode 0700, so that a folder this
// program makes for the user's data is the user's alone. Folders that exist are left as
// they are; a file in the way fails with the system's "not a directory".
base::IoResult<void> create_private_dirs(const std::filesystem::path& dir);

// ---- free space --------------------------------------------------------------------------

// The space of the file system that holds a folder.
struct FreeSpace {
  std::uint64_t available = 0;  // bytes an unprivileged writer may still use
  std::uint64_t total = 0;      // bytes of the whole file system
  std::uint64_t device = 0;     // which file system it is (the folder's device number)
};

// The space of the file system that holds `folder` (links followed).
base::IoResult<FreeSpace> free_space(const std::filesystem::path& folder);

// ---- leases on work folders --------------------------------------------------------------

// Marks a folder (or a file) that this program works in as in use, for every process that
// looks: one in another process namespace (a container, a toolbox) or of another user as much
// as one beside it, and one on another machine where the file system carries locks. It is an
// exclusive `flock` on the folder itself, held while this object lives and never longer than
// the program: no child inherits it, and it ends with the program however that ends. A path
// whose lease can be taken is the leftover of a run that no longer goes on.
class Lease {
 public:
  Lease() = default;

  // Takes the lease on `path`, just made by the caller (or about to be moved aside by it).
  // Fails when `path` is gone, is another folder now, or another process holds its lease: one
  // that took it for a leftover in the moment after it was made, and removes it; the caller
  // makes another. On a file system that keeps no locks the lease is taken without one
  // (`locked` is false), and no one can take it for a leftover either.
  static base::IoResult<Lease> take(const std::filesystem::path& path);

  bool locked() const { return lock_.valid(); }

 private:
  explicit Lease(Fd lock) : lock_(std::move(lock)) {}
  Fd lock_;
};

// Removes `path` (a file, or a folder with everything in it, as `remove_tree` does) when its
// lease can be taken, holding it meanwhile. A path whose lease is held, or that
// cannot be opened or locked to tell (another user's closed folder, a link, a file system
// without locks), stays. Whether it was removed.
bool remove_if_abandoned(const std::filesystem::path& path);

// A folder this program works in for a while inside a folder that others use too (the temp
// folder, the target of an extraction, the scratch folder): made new and private (mode 0700),
// registered with an ending by a signal (which removes it) as it is made, held under its
// lease while this object lives, and marked as made by this program. The mark, a file
// ".vantorix-made" inside, names the folder's own device and inode: a copy of the folder, a
// folder renamed to its name (by this user or another), or one of that name that a user, a
// converter or an archive made, carries none that holds. Dropping it lets go of the lease and
// of the registration; the folder stays for its owner to remove.
class MarkedFolder {
 public:
  MarkedFolder() = default;

  // Makes one in `parent`, named "{prefix}{pid}-XXXXXX"; the system's error when it cannot.
  static base::IoResult<MarkedFolder> make(const std::filesystem::path& parent, std::string_view prefix);
  // Makes the folder `path` itself, whose name the caller made unique in the same shape
  // ("{prefix}{pid}" or "{prefix}{pid}-{up to 20 letters or digits}"); its parent must exist,
  // and a name that is taken fails with the system's "file exists".
  static base::IoResult<MarkedFolder> make_named(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  // Keeps the folder for good: no ending removes it any more, and it loses its mark, so that
  // no later run takes it for a leftover. The system's error when the mark cannot be removed
  // (the folder is then still taken for a leftover once this program has ended).
  base::IoResult<void> keep();

  // Removes the folder when it holds nothing but its mark; whether it went. One that holds
  // more keeps its mark, and goes as a leftover once this program has ended.
  bool remove_if_empty();

 private:
  static base::IoResult<MarkedFolder> make_at(const std::string& name, bool pattern);

  std::filesystem::path path_;
  RemovedOnSignal removed_;
  Lease lease_;
};

// Whether `name` has the shape of a `MarkedFolder`'s with `prefix`: "{prefix}{pid}", or that
// followed by "-" and one to 20 letters or digits (a process id without leading zeros).
bool is_marked_folder_name(std::string_view name, std::string_view prefix);

// Removes from `parent` every folder a run of this program that no longer goes on left there
// as a `MarkedFolder` with `prefix`: a name of that shape, a folder (never a link) of this
// user's, whose mark holds and whose lease no one holds. Anything else stays, a folder of that
// name that a user made or renamed there among it. How many went.
std::size_t remove_abandoned_marked_folders(const std::filesystem::path& parent, std::string_view prefix);

// ---- directory-change notifier -------------------------------------------------------

// The paths of entries that changed (the watched folder joined with each entry's name), or
// the notifier's own error (for instance an overflowed event queue).
struct ChangeEvent {
  std::vector<std::filesystem::path> paths;
};
using ChangeResult = std::expected<ChangeEvent, std::string>;

// Watches folders for created, changed, renamed and removed entries (not for mere reading)
// and hands each result to a handler on a thread of its own. Dropping it ends that thread.
// The watch ends on its own, and the notifier lets go of its handler (destroys it, and with
// it whatever the handler holds), when every folder registered with `watch` is gone (removed,
// moved away, or its file system unmounted) or when reading the events fails (that error is
// handed to the handler first).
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

namespace detail {
// The inotify notifier reading its events from `events` instead of an inotify descriptor of
// its own: lets a test make reading the events fail. `watch` registers through `events`
// too, so it fails unless that is an inotify descriptor.
std::expected<std::unique_ptr<DirectoryNotifier>, std::string> make_directory_notifier_reading(
    Fd events, ChangeHandler handler);
}  // namespace detail

}  // namespace vantorix::platform
