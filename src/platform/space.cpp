#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/platform.h"

namespace vantorix::platform {

base::IoResult<FreeSpace> free_space(const std::filesystem::path& folder) {
  struct statvfs info {};
  int status;
  do {
    status = ::statvfs(folder.c_str(), &info);
  } while (status != 0 && errno == EINTR);
  if (status != 0) return std::unexpected(base::IoError::from_errno());
  struct stat where {};
  if (::stat(folder.c_str(), &where) != 0) return std::unexpected(base::IoError::from_errno());
  // f_bavail: what an unprivileged writer may still use; the reserve kept for root is not
  // counted, so that a run as root stops as early as one of a user.
  return FreeSpace{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                   static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                   static_cast<std::uint64_t>(where.st_dev)};
}

}  // namespace vantorix::platform
