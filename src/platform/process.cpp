#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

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

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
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

IoResult<Process> start_process(const Invocation& invocation) {
  const std::filesystem::path program = resolve_program_path(invocation.program);

  SpawnActions actions;
  SpawnAttributes attributes;
  Process process;

  Fd stdout_write;
  Fd stderr_write;
  if (invocation.pipe_stdout) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    process.stdout_ = std::move(pipe->first);
    stdout_write = std::move(pipe->second);
    posix_spawn_file_actions_adddup2(&actions.actions, stdout_write.get(), STDOUT_FILENO);
  }
  if (invocation.pipe_stderr) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    process.stderr_ = std::move(pipe->first);
    stderr_write = std::move(pipe->second);
    posix_spawn_file_actions_adddup2(&actions.actions, stderr_write.get(), STDERR_FILENO);
  }
  if (invocation.stdin_mode == StdinMode::Null) {
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (invocation.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions.actions, invocation.working_dir->c_str());
  }

  // A group of its own, so the whole tree can be stopped; default signal dispositions and an
  // empty mask, so the child does not inherit this program's ignored SIGPIPE.
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.reserve(invocation.args.size() + 1);
  argv_text.push_back(program.native());
  argv_text.insert(argv_text.end(), invocation.args.begin(), invocation.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = child_environment(invocation.env);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes,
                         argv.data(), envp.data());
  if (rc != 0) return std::unexpected(IoError::from_os(rc));

  process.pid_ = pid;
  process.pidfd_ = Fd(open_pidfd(pid));
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release_handles();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() { release_handles(); }

void Process::release_handles() {
  if (pid_ > 0 && !status_) {
    (void)kill_tree();
    (void)wait();
  }
  pid_ = -1;
  pidfd_.close();
  stdout_.close();
  stderr_.close();
  status_.reset();
}

IoResult<std::optional<ExitStatus>> Process::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(IoError::from_os(ECHILD));

  // Look first without reaping: while the ended child is not reaped its id cannot be reused,
  // so the group can safely be told to end before the child is collected.
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};

  ::kill(-pid_, SIGKILL);  // whatever the child left running in its group

  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno());
  }
  status_ = decode_wait_status(raw);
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
  if (pidfd_.valid()) {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (rc >= 0 || errno == EINTR) return;
  }
  std::this_thread::sleep_for(timeout);
}

IoResult<void> Process::kill_tree() {
  if (status_ || pid_ <= 0) return {};
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::from_errno());
  }
  // The child itself, should it have left its group.
  ::kill(pid_, SIGKILL);
  return {};
}

void Process::detach() {
  if (pid_ > 0 && !status_) {
    pid_t pid = pid_;
    std::thread([pid] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pid_ = -1;
  pidfd_.close();
  stdout_.close();
  stderr_.close();
  status_.reset();
}

}  // namespace vantorix::platform
