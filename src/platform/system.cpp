/*
 * Gives small process-wide facts and setup steps: the process id, the current folder as an
 * IoResult, SIGPIPE ignored, standard descriptors 0 to 2 filled when closed, and the number of
 * processors this process may use.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace vantorix::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

base::IoResult<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(base::IoError::from_error_code(ec));
  return dir;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void reserve_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only for a number that is not open; an open descriptor, or any
    // other error, is left as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", O_RDONLY);
    // A descriptor that lands on another number is closed again, and a failed open changes
    // nothing.
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

unsigned logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only processors this process may run on; the online count is the
  // fallback, and 1 the floor.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace vantorix::platform
