#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "base/base.h"
#include "platform/platform.h"
#include "cli.h"

namespace vantorix::cli {

namespace {

// The errno of the first write to standard output that failed; 0 while every write worked.
std::atomic<int> stdout_error{0};

// Set while a `batch` or a `watch` runs: its reader going away then ends the program.
std::atomic<bool> end_when_reader_gone{false};

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view text) {
  const auto written = platform::write_all(
      fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (written) return 0;
  return written.error().os_error() != 0 ? written.error().os_error() : EIO;
}

bool reader_gone() { return stdout_error.load() == EPIPE; }

// The one place where standard output's reader going away ends a `batch` or a `watch`: as a
// signal would end the program, with its engines stopped and unfinished outputs removed, by
// the signal that the reader's going sends to programs that do not ignore it.
void on_stdout_reader_gone() {
  if (end_when_reader_gone.load()) platform::end_like_signal(SIGPIPE);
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

EndWhenReaderGone::EndWhenReaderGone() {
  end_when_reader_gone.store(true);
  if (reader_gone()) on_stdout_reader_gone();  // it went before the work began
}

EndWhenReaderGone::~EndWhenReaderGone() { end_when_reader_gone.store(false); }

std::string display_path(const Path& path) { return base::display_path(path); }

std::string percent_text(double percent) {
  if (percent == 0) percent = 0;  // never "-0"
  return fmt::format("{:.0f}", percent);
}

}  // namespace vantorix::cli
