// Leases on the folders a run works in: an exclusive flock on the folder itself. The kernel
// keeps it for the open descriptor alone, whoever looks (another process namespace, another
// user) and, where the file system carries locks, from another machine; it goes when the
// descriptor is closed, which the end of the program does however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace vantorix::platform {
namespace {

// The folder (or file) at `path` itself, never through a link, for locking: read-only, which
// is all a lock needs, and without waiting (a FIFO put in its place has no writer).
Fd open_to_lock(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// flock without waiting: 0, or the error (EWOULDBLOCK when another holds it).
int try_exclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether `path` still names what `fd` has open.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

base::IoResult<Lease> Lease::take(const std::filesystem::path& path) {
  Fd fd = open_to_lock(path);
  if (!fd.valid()) return std::unexpected(base::IoError::from_errno());
  const int error = try_exclusive(fd.get());
  // Another holds it: one that took the path for a leftover in the moment after it was made.
  if (error == EWOULDBLOCK) return std::unexpected(base::IoError::from_os(error));
  // Taken, but maybe of a folder that such a one removed meanwhile: then the path is gone.
  if (!still_at(fd.get(), path)) return std::unexpected(base::IoError::from_os(ENOENT));
  // A file system that keeps no locks: no one can take it for a leftover either.
  if (error != 0) fd.close();
  return Lease(std::move(fd));
}

bool remove_if_abandoned(const std::filesystem::path& path) {
  // What cannot be opened or locked here (another user's closed folder, a link, a file
  // system without locks) cannot be told from a folder at work, and stays.
  const Fd fd = open_to_lock(path);
  if (!fd.valid() || try_exclusive(fd.get()) != 0 || !still_at(fd.get(), path)) return false;
  // Removed while the lease is held here, so that no one takes the path up meanwhile.
  return remove_tree(path);
}

}  // namespace vantorix::platform
