// Leases on the folders a run works in: an exclusive flock on the folder itself. The kernel
// keeps it for the open descriptor alone, whoever looks (another process namespace, another
// user) and, where the file system carries locks, from another machine; it goes when the
// descriptor is closed, which the end of the program does however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace vantorix::platform {
namespace {

// The file inside a `MarkedFolder` that marks it.
constexpr std::string_view kFolderMarkName = ".vantorix-made";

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

// The text of the mark of the folder `folder`: its own device and inode.
std::string mark_text(const struct stat& folder) {
  return "made by vantorix as " + std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "\n";
}

// Whether the folder open at `dir` (whose status is `folder`) holds its own mark: a regular
// file of this user's, not reached through a link, that names this very folder.
bool carries_mark(int dir, const struct stat& folder) {
  const std::string name(kFolderMarkName);
  const Fd mark(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!mark.valid() || ::fstat(mark.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return false;
  }
  const std::string expected = mark_text(folder);
  char text[128];
  if (expected.size() >= sizeof text) return false;
  std::size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = ::read(mark.get(), text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(text, got) == expected;
}

// Marks the folder `path`, just made and leased.
base::IoResult<void> write_mark(const std::filesystem::path& path) {
  const Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder {};
  if (!dir.valid() || ::fstat(dir.get(), &folder) != 0) return std::unexpected(base::IoError::from_errno());
  const std::string name(kFolderMarkName);
  Fd mark(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!mark.valid()) return std::unexpected(base::IoError::from_errno());
  const std::string text = mark_text(folder);
  if (auto written = write_all(mark.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !written) {
    return written;
  }
  return close_reporting(std::move(mark));
}

}  // namespace

bool is_marked_folder_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const std::size_t dash = name.find('-');
  const std::string_view pid = name.substr(0, dash);
  const std::string_view own = dash == std::string_view::npos ? std::string_view() : name.substr(dash + 1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_letter_or_digit = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (pid.empty() || pid.size() > 10 || pid.front() == '0' || !std::all_of(pid.begin(), pid.end(), is_digit)) {
    return false;
  }
  if (dash == std::string_view::npos) return true;
  return !own.empty() && own.size() <= 20 && std::all_of(own.begin(), own.end(), is_letter_or_digit);
}

namespace {

// Removes the folder `path` when it is a marked folder of this user's whose lease no one
// holds, holding its lease meanwhile; whether it went.
bool remove_if_abandoned_and_marked(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat folder {};
  if (!fd.valid() || ::fstat(fd.get(), &folder) != 0 || folder.st_uid != ::geteuid() ||
      !carries_mark(fd.get(), folder)) {
    return false;
  }
  if (try_exclusive(fd.get()) != 0 || !still_at(fd.get(), path)) return false;
  return remove_tree(path);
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

base::IoResult<MarkedFolder> MarkedFolder::make_at(const std::string& name, bool pattern) {
  int error = 0;
  // A process that judges leftovers by their lease alone may take the folder for one in the
  // moment between its making and its lease, and remove it: then another is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    MarkedFolder made;
    std::string path = name;
    error = 0;
    make_and_register_as_one([&] {
      // Mode 0700 either way.
      const bool made_here = pattern ? ::mkdtemp(path.data()) != nullptr : ::mkdir(path.c_str(), 0700) == 0;
      if (!made_here) {
        error = errno;
        return;
      }
      made.removed_ = RemovedOnSignal(path, true);
    });
    if (error != 0) break;
    made.path_ = std::move(path);
    auto lease = Lease::take(made.path_);
    if (!lease) {
      error = lease.error().os_error();
      // A folder that the other holds is its to remove.
      if (error != EWOULDBLOCK) remove_tree(made.path_);
      continue;
    }
    made.lease_ = std::move(*lease);
    // Marked once leased, so that a run that finds the mark finds the lease held too.
    if (auto marked = write_mark(made.path_); !marked) {
      remove_tree(made.path_);
      return std::unexpected(marked.error());
    }
    return made;
  }
  return std::unexpected(base::IoError::from_os(error));
}

base::IoResult<MarkedFolder> MarkedFolder::make(const std::filesystem::path& parent, std::string_view prefix) {
  const std::string pattern = (parent / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).native();
  return make_at(pattern, true);
}

base::IoResult<MarkedFolder> MarkedFolder::make_named(const std::filesystem::path& path) {
  return make_at(path.native(), false);
}

base::IoResult<void> MarkedFolder::keep() {
  removed_.release();
  const std::string mark = (path_ / kFolderMarkName).native();
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) return std::unexpected(base::IoError::from_errno());
  return {};
}

bool MarkedFolder::remove_if_empty() {
  std::error_code ec;
  for (std::filesystem::directory_iterator entries(path_, ec), end; !ec && entries != end; entries.increment(ec)) {
    if (entries->path().filename() != kFolderMarkName) return false;
  }
  if (ec) return false;
  // Removed while the lease is still held, so that no one takes the name up meanwhile.
  const std::string mark = (path_ / kFolderMarkName).native();
  return (::unlink(mark.c_str()) == 0 || errno == ENOENT) && ::rmdir(path_.c_str()) == 0;
}

std::size_t remove_abandoned_marked_folders(const std::filesystem::path& parent, std::string_view prefix) {
  // The names first: entries that go while a folder is read may make the reading skip others.
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator entries(parent, ec), end; !ec && entries != end; entries.increment(ec)) {
    if (is_marked_folder_name(entries->path().filename().native(), prefix)) found.push_back(entries->path());
  }
  std::size_t removed = 0;
  for (const auto& path : found) removed += remove_if_abandoned_and_marked(path) ? 1 : 0;
  return removed;
}

}  // namespace vantorix::platform
