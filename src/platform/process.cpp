#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/internal.h"
#include "platform/platform.h"

extern char** environ;

namespace vantorix::platform {

using base::IoError;
using base::IoResult;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// RAII holders for the posix_spawn description objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

IoResult<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

std::string_view env_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// This process's environment with `extra` applied in order. Built per child from a copy,
// because changing the process environment is not safe while other threads run.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : extra) {
    std::erase_if(entries, [&](const std::string& e) { return env_name(e) == name; });
    entries.push_back(name + "=" + value);
  }
  return entries;
}

ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

std::filesystem::path resolve_program_path(const std::filesystem::path& program) {
  const std::string& text = program.native();
  if (text.ends_with(".exe")) return program;
  std::filesystem::path with_exe = text + ".exe";
  std::error_code ec;
  if (std::filesystem::exists(with_exe, ec)) return with_exe;
  return program;
}

namespace {

// The argument and environment arrays of a child, as execve takes them.
struct ExecText {
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecText(const std::filesystem::path& program, const Invocation& invocation)
      : env_text(child_environment(invocation.env)) {
    argv_text.reserve(invocation.args.size() + 1);
    argv_text.push_back(program.native());
    argv_text.insert(argv_text.end(), invocation.args.begin(), invocation.args.end());
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
};

// Reads one report of the guard; false when the guard ended without it.
bool read_message(const Fd& pipe, detail::GuardReport& report) {
  char* at = reinterpret_cast<char*>(&report);
  std::size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = ::read(pipe.get(), at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// `fd` when this process has it open, else -1: the child starts without that stream.
int inheritable(int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1; }

}  // namespace

namespace {

// How a child's own TMPDIR is named, before the program's id and six characters of its own.
constexpr std::string_view kRunFolderPrefix = "vantorix-run-";

// Removes, the first time this program starts a child with a TMPDIR of its own in `base`,
// the TMPDIRs that runs of programs killed outright left there: once in a program's life for
// each temp folder, so that a conversion pays for no more than its own.
void remove_abandoned_run_folders_once(const std::filesystem::path& base) {
  static std::mutex& mutex = *new std::mutex;
  static std::set<std::string>& swept = *new std::set<std::string>;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(base.native()).second) return;
  }
  remove_abandoned_marked_folders(base, kRunFolderPrefix);
}

}  // namespace

// A child's own TMPDIR (Invocation::own_temp_dir): a marked folder, made and registered with
// the ending as one step, so that an ending removes it or it is never made, and held under its
// lease while the child's tree may use it, so that another program tells it from a leftover;
// removed when dropped, which its Process does once the child's tree has ended.
class detail::ChildTemp {
 public:
  static std::unique_ptr<ChildTemp> make() {
    const char* temp = std::getenv("TMPDIR");
    std::error_code ec;
    // Absolute: the child may start in another folder.
    const std::filesystem::path base =
        std::filesystem::absolute(temp != nullptr && *temp != '\0' ? temp : "/tmp", ec);
    if (ec) return nullptr;
    remove_abandoned_run_folders_once(base);
    auto made = MarkedFolder::make(base, kRunFolderPrefix);
    if (!made) return nullptr;
    return std::unique_ptr<ChildTemp>(new ChildTemp(std::move(*made)));
  }
  ChildTemp(const ChildTemp&) = delete;
  ChildTemp& operator=(const ChildTemp&) = delete;
  // Removed while the lease is still held.
  ~ChildTemp() { (void)remove_tree(folder_.path()); }

  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  explicit ChildTemp(MarkedFolder folder) : folder_(std::move(folder)) {}

  MarkedFolder folder_;
};

int detail::open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void detail::reap_quietly(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

IoResult<Process> start_process(const Invocation& invocation) {
  const std::filesystem::path program = resolve_program_path(invocation.program);
  Process process;

  Fd stdin_null;
  Fd stdout_write;
  Fd stderr_write;
  if (invocation.stdin_mode == StdinMode::Null) {
    stdin_null = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_null.valid()) return std::unexpected(IoError::from_errno());
  }
  if (invocation.null_stdout && !invocation.pipe_stdout) {
    stdout_write = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!stdout_write.valid()) return std::unexpected(IoError::from_errno());
  }
  if (invocation.pipe_stdout) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    process.stdout_ = std::move(pipe->first);
    stdout_write = std::move(pipe->second);
  }
  if (invocation.pipe_stderr) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    process.stderr_ = std::move(pipe->first);
    stderr_write = std::move(pipe->second);
  }
  auto report_pipe = make_pipe();
  if (!report_pipe) return std::unexpected(report_pipe.error());

  std::unique_ptr<detail::ChildTemp> temp;
  Invocation with_temp;
  const Invocation* described = &invocation;
  if (invocation.own_temp_dir && (temp = detail::ChildTemp::make())) {
    with_temp = invocation;
    with_temp.set_env("TMPDIR", temp->path().native());
    described = &with_temp;
  }
  ExecText text(program, *described);
  detail::GuardPlan plan;
  plan.parent = ::getpid();
  plan.program = program.c_str();
  plan.argv = text.argv.data();
  plan.envp = text.envp.data();
  // A guard readied ahead of need keeps the folder that was current then: name today's.
  std::error_code no_current_folder;
  const std::filesystem::path working_dir =
      invocation.working_dir ? *invocation.working_dir : std::filesystem::current_path(no_current_folder);
  plan.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
  // Every stream is named, inherited ones too: a guard started ahead of need still holds the
  // streams this program had then, which may since have been replaced.
  const int own[3] = {inheritable(STDIN_FILENO), inheritable(STDOUT_FILENO), inheritable(STDERR_FILENO)};
  plan.stdio[0] = stdin_null.valid() ? stdin_null.get() : own[0];
  plan.stdio[1] = stdout_write.valid() ? stdout_write.get() : own[1];
  plan.stdio[2] = stderr_write.valid() ? stderr_write.get() : own[2];
  plan.report = report_pipe->second.get();
  plan.grace_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(invocation.stop_grace.count(), 0));

  auto guard = detail::start_guard(plan);
  // Only the guard keeps these now, so a reader sees the end of its stream once the child's
  // tree and the guard have gone.
  stdin_null.close();
  stdout_write.close();
  stderr_write.close();
  report_pipe->second.close();
  if (!guard) return std::unexpected(guard.error());

  detail::run_start_hook();
  // No longer stopped by an ending once it is reaped: its id may then name another process.
  const auto forget = [&] {
    detail::unregister_child(guard->registration);
    detail::reap_quietly(guard->pid);
  };
  detail::GuardReport report;
  if (!read_message(report_pipe->first, report)) {
    forget();
    return std::unexpected(IoError::custom(base::IoErrorKind::Other,
                                           "the process guard ended before it started the program"));
  }
  if (report.kind != detail::GuardReport::Started) {
    forget();
    return std::unexpected(IoError::from_os(report.value));
  }
  detail::prepare_next_guard();
  process.guard_ = guard->pid;
  process.child_ = static_cast<pid_t>(report.value);
  process.pidfd_ = std::move(guard->pidfd);
  process.report_ = std::move(report_pipe->first);
  process.registration_ = guard->registration;
  process.temp_ = std::move(temp);
  return process;
}

void prepare_process_start() { detail::prepare_next_guard(); }

IoResult<void> start_detached_process(const Invocation& invocation) {
  const std::filesystem::path program = resolve_program_path(invocation.program);
  SpawnActions actions;
  SpawnAttributes attributes;
  if (invocation.stdin_mode == StdinMode::Null) {
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (invocation.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions.actions, invocation.working_dir->c_str());
  }
  // A group of its own, default signal dispositions and an empty mask.
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  ExecText text(program, invocation);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                               text.argv.data(), text.envp.data());
  if (rc != 0) return std::unexpected(IoError::from_os(rc));
  std::thread([pid] { detail::reap_quietly(pid); }).detach();
  return {};
}

Process::Process(Process&& other) noexcept
    : guard_(std::exchange(other.guard_, -1)),
      child_(std::exchange(other.child_, -1)),
      pidfd_(std::move(other.pidfd_)),
      report_(std::move(other.report_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      registration_(std::exchange(other.registration_, 0)),
      temp_(std::move(other.temp_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release_handles();
    guard_ = std::exchange(other.guard_, -1);
    child_ = std::exchange(other.child_, -1);
    pidfd_ = std::move(other.pidfd_);
    report_ = std::move(other.report_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
    registration_ = std::exchange(other.registration_, 0);
    temp_ = std::move(other.temp_);
  }
  return *this;
}

Process::~Process() { release_handles(); }

void Process::release_handles() {
  if (guard_ > 0 && !status_) {
    (void)kill_tree();
    (void)wait();
  }
  forget_guard();
  child_ = -1;
  stdout_.close();
  stderr_.close();
  status_.reset();
}

// Once the child's end is known: the guard is no longer stopped with the program, and it is
// reaped, now or (when it has not quite ended yet) in the background. The child's tree has
// ended with it, so nothing writes in the child's own TMPDIR any more: it goes.
void Process::forget_guard() {
  temp_.reset();
  if (registration_ != 0) detail::unregister_child(std::exchange(registration_, 0));
  if (guard_ > 0 && status_) {
    int raw = 0;
    const pid_t ended = ::waitpid(guard_, &raw, WNOHANG);
    if (ended == 0) detail::reap_guard_later(guard_);
  }
  guard_ = -1;
  pidfd_.close();
  report_.close();
}

IoResult<std::optional<ExitStatus>> Process::read_report(bool block) {
  pollfd entry{report_.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, block ? -1 : 0)) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  if (ready == 0) return std::optional<ExitStatus>{};
  detail::GuardReport report;
  const bool got = read_message(report_, report);
  report_.close();
  if (!got || report.kind != detail::GuardReport::Ended) return reap(block);  // the guard's own end
  status_ = decode_wait_status(report.value);
  forget_guard();
  return status_;
}

IoResult<std::optional<ExitStatus>> Process::reap(bool block) {
  if (status_) return status_;
  if (guard_ <= 0) return std::unexpected(IoError::from_os(ECHILD));
  if (report_.valid()) return read_report(block);
  // No report: the guard ended on its own account (something killed it); its status stands.
  // It is looked at before it is reaped, and no longer stopped with the program before its id
  // is freed: an ending must never signal a process that has come to reuse that id.
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(guard_), &ended, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  if (ended.si_pid == 0) return std::optional<ExitStatus>{};
  if (registration_ != 0) detail::unregister_child(std::exchange(registration_, 0));
  int raw = 0;
  while (::waitpid(guard_, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  status_ = decode_wait_status(raw);
  guard_ = -1;  // reaped
  forget_guard();
  return status_;
}

IoResult<std::optional<ExitStatus>> Process::try_wait() { return reap(false); }

IoResult<ExitStatus> Process::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  return **status;
}

void Process::wait_for_exit(std::chrono::milliseconds timeout) {
  if (status_) return;
  const Fd& ends = report_.valid() ? report_ : pidfd_;
  if (ends.valid()) {
    pollfd entry{ends.get(), POLLIN, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (rc >= 0 || errno == EINTR) return;
  }
  std::this_thread::sleep_for(timeout);
}

IoResult<void> Process::kill_tree() {
  if (status_ || guard_ <= 0) return {};
  // The guard is this object's to reap, so its id names it until `wait` has run.
  if (::kill(guard_, SIGTERM) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::from_errno());
  }
  return {};
}

}  // namespace vantorix::platform
