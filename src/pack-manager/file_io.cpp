#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pack-manager/internal.h"

namespace vantorix::pack_manager::internal {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

base::IoResult<Bytes> read_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(base::IoError::from_errno());
  struct stat info {};
  Bytes bytes;
  if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode)) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::from_errno());
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

base::IoResult<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) return std::unexpected(base::IoError::from_errno());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::from_errno());
    }
    if (n == 0) return std::unexpected(base::IoError::of_kind(base::IoErrorKind::Other));
    done += static_cast<std::size_t>(n);
  }
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return std::unexpected(base::IoError::from_errno());
  return {};
}

}  // namespace vantorix::pack_manager::internal
