// Reading files that others may have put in place, writing whole files, and making the user's
// private folders.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/platform.h"

namespace vantorix::platform {

// Opening with O_NONBLOCK keeps a FIFO with no writer from stalling the open, and O_NOCTTY keeps a
// terminal from becoming the controlling one. The type is checked with fstat on the opened
// descriptor, not on the path, so the file checked is the one that is read; O_NONBLOCK is cleared
// afterwards.
base::IoResult<Fd> open_regular_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::IoError::from_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::IoError::from_errno());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::IoError::custom(
        base::IoErrorKind::InvalidInput,
        fmt::format("{} is not a regular file", base::display_path(path))));
  }
  // Reads of a regular file never wait anyway; a plain descriptor suits every reader.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(base::IoError::from_errno());
  }
  return fd;
}

// Reads 64 KiB at a time until end of file; bytes.size() never exceeds limit, so limit -
// bytes.size() cannot wrap. With limit 100, a 100-byte file is accepted, while a 150-byte one
// fails at its first read (150 > 100 - 0). A limit of 0 accepts only an empty file.
base::IoResult<std::vector<std::uint8_t>> read_at_most(int fd, std::uint64_t limit,
                                                       const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::from_errno());
    }
    if (n == 0) return bytes;
    // Fails as soon as the total would pass the limit, before the bytes are kept, so an endless
    // source costs at most limit plus one buffer.
    if (static_cast<std::uint64_t>(n) > limit - bytes.size()) {
      return std::unexpected(base::IoError::custom(
          base::IoErrorKind::InvalidData,
          fmt::format("{} holds more than {} bytes", base::display_path(path), limit)));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

base::IoResult<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  return read_at_most(fd->get(), limit, path);
}

namespace {

// Writes at `*at` when given (moving it on), else at the descriptor's own position.
base::IoResult<void> write_fully(int fd, std::span<const std::uint8_t> bytes,
                                 std::optional<std::uint64_t> at) {
  while (!bytes.empty()) {
    const ssize_t n = at ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(*at))
                         : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Waits with no timeout; a poll failure other than EINTR falls through to the error return
    // below.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor that whoever made it left non-blocking, full for now: wait for room
      // rather than lose what is left.
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) return std::unexpected(base::IoError::from_errno());
    // A write that accepts nothing from a non-empty span is a failure, or the loop would never
    // end.
    if (n == 0) return std::unexpected(base::IoError::of_kind(base::IoErrorKind::Other));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // After a partial pwrite of 4 of 10 bytes at offset 0, the next pwrite starts at offset 4 with
    // the remaining 6.
    if (at) *at += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

base::IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_fully(fd, bytes, std::nullopt);
}

base::IoResult<void> write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return write_fully(fd, bytes, at);
}

base::IoResult<void> close_reporting(Fd file) {
  // release hands the descriptor to close, so the Fd does not close it a second time, and a close
  // error reaches the caller.
  if (::close(file.release()) != 0) return std::unexpected(base::IoError::from_errno());
  return {};
}

base::IoResult<void> write_whole_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes) {
  // An existing file is truncated and rewritten in place; a failed write leaves it partly written.
  // The 0644 mode applies only to a new file and is reduced by the umask.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return std::unexpected(base::IoError::from_errno());
  if (auto written = write_all(file.get(), bytes); !written) return written;
  return close_reporting(std::move(file));
}

// Walks up to the first existing ancestor, which must be a folder, then makes the missing ones
// from the top down with mode 0700. For a/b/c where only a exists, missing holds a/b/c and a/b,
// and a/b is made first. Folders that already exist keep their modes. EEXIST counts as success, so
// a folder made by someone else meanwhile is accepted.
base::IoResult<void> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(base::IoError::from_os(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(base::IoError::from_errno());
    missing.push_back(p);
    // The root is its own parent, so this ends the walk for an absolute path.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(base::IoError::from_errno());
    }
  }
  return {};
}

}  // namespace vantorix::platform
