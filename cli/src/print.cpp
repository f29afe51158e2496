#include <unistd.h>

#include <cerrno>

#include "base/base.h"
#include "cli.h"

namespace vantorix::cli {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stream: nothing more can be told
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

std::string display_path(const Path& path) { return base::display_path(path); }

}  // namespace vantorix::cli
