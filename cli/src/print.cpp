#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>

#include "base/base.h"
#include "cli.h"

namespace vantorix::cli {

namespace {

// The errno of the first write to standard output that failed; 0 while every write worked.
std::atomic<int> stdout_error{0};

// What stops the running `batch` or `watch` (empty while neither runs).
std::mutex work_lock;
std::function<void()> stop_work;

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A stream that whoever made it left non-blocking, full for now: wait for room
        // rather than lose the line.
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool reader_gone() { return stdout_error.load() == EPIPE; }

// The one place where standard output's reader going away ends the work of a `batch` or a
// `watch`: what has not started does not start, and engines that run are stopped.
void on_stdout_reader_gone() {
  std::function<void()> stop;
  {
    std::lock_guard hold(work_lock);
    stop = stop_work;
  }
  if (stop) stop();
}

}  // namespace

void write_stdout(std::string_view text) {
  // What follows a lost piece would only make the output look whole.
  if (stdout_error.load() != 0) return;
  const int error = write_all(STDOUT_FILENO, text);
  if (error == 0) return;
  int none = 0;
  if (!stdout_error.compare_exchange_strong(none, error)) return;  // another thread told it
  if (error == EPIPE) {
    on_stdout_reader_gone();  // quietly, like a program that SIGPIPE ends
    return;
  }
  (void)write_all(STDERR_FILENO,
                  fmt::format("write error: standard output: {}\n", std::generic_category().message(error)));
}

void write_stderr(std::string_view text) {
  if (reader_gone()) return;
  (void)write_all(STDERR_FILENO, text);  // a failure here cannot be told anywhere
}

ExitStatus exit_status_after_output(ExitStatus status) {
  return status == EXIT_OK && stdout_error.load() != 0 ? EXIT_FAILED : status;
}

StopWhenReaderGone::StopWhenReaderGone(std::function<void()> stop) {
  {
    std::lock_guard hold(work_lock);
    stop_work = stop;
  }
  if (reader_gone()) stop();  // it went before the work began
}

StopWhenReaderGone::~StopWhenReaderGone() {
  std::lock_guard hold(work_lock);
  stop_work = nullptr;
}

std::string display_path(const Path& path) { return base::display_path(path); }

}  // namespace vantorix::cli
