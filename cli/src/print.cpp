#include <poll.h>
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A stream that whoever made it left non-blocking, full for now: wait for room
        // rather than lose the line.
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // a closed or broken stream: nothing more can be told
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

std::string display_path(const Path& path) { return base::utf8_lossy(path.native()); }

}  // namespace vantorix::cli
