// Removing a tree that a converter, an archive or a killed run left: by descriptor, so that any
// depth goes and no link is ever followed; a folder whose modes shut out its owner is opened
// up first (an archive may carry a folder entry of mode 000 or 0600). Nothing here allocates,
// since an ending by a signal removes its trees while other threads are held.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/internal.h"

namespace vantorix::platform {
namespace {

// How many folders a removal holds open at once; a folder found deeper is first moved up to
// the top of the tree being removed, so that any depth is removed with as many descriptors.
constexpr int kRemovalDepth = 32;
// How often a folder is read again while its reading removes entries (entries that go while a
// folder is read may make the reading skip others); a pass that removes nothing ends it.
constexpr int kRemovalPasses = 100;

struct RemovalWalk {
  int top;                                          // the folder being removed
  std::chrono::steady_clock::time_point deadline;  // steady_clock reads allocate nothing
  unsigned moved = 0;                               // subtrees moved up to the top so far

  bool past_deadline() const { return std::chrono::steady_clock::now() >= deadline; }
};

// Writes the decimal digits of `value` at `at`; returns the end.
char* put_number(char* at, unsigned value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
  return at;
}

// Gives the folder open at `fd` (by O_PATH or for reading) read, write and search for its
// owner, keeping its other bits. A folder of someone else's stays as it is.
void open_up_folder(int fd, mode_t mode) {
  if ((mode & S_IRWXU) == S_IRWXU) return;
  // chmod through the descriptor's own entry in /proc reaches the folder itself (an O_PATH
  // descriptor takes no fchmod); the folder was opened without following a link.
  char proc_path[48] = "/proc/self/fd/";
  put_number(proc_path + std::strlen(proc_path), static_cast<unsigned>(fd));
  if (::fchmod(fd, (mode & 07777) | S_IRWXU) != 0) ::chmod(proc_path, (mode & 07777) | S_IRWXU);
}

// Opens the folder `name` in `dir` (AT_FDCWD with a path) to read and remove its entries,
// never through a link, opening it up for its owner first where its modes shut them out; -1
// when it is no folder or cannot be opened.
int open_folder_to_empty(int dir, const char* name) {
  int folder = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    if (errno != EACCES) return -1;
    // A folder that may not be read (mode 000, 0300): reached by O_PATH, which needs no right
    // on the folder itself, opened up, then opened again through that descriptor.
    const int place = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (place < 0) return -1;
    struct stat info {};
    if (::fstat(place, &info) == 0) open_up_folder(place, info.st_mode);
    folder = ::openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(place);
    if (folder < 0) return -1;
  }
  struct stat info {};
  if (::fstat(folder, &info) == 0) open_up_folder(folder, info.st_mode);
  return folder;
}

std::size_t remove_entry(int dir, const char* name, int depth, RemovalWalk& walk);

// Removes what the open folder `folder` holds; how many entries went (a subtree moved up
// counts as one). An entry that cannot be removed is left, and counts nothing.
std::size_t remove_entries(int folder, int depth, RemovalWalk& walk) {
  std::size_t total = 0;
  for (int pass = 0; pass < kRemovalPasses && !walk.past_deadline(); ++pass) {
    std::size_t removed = 0;
    ::lseek(folder, 0, SEEK_SET);
    // A reading that fails once entries went is read again from the start. The time limit is
    // read at every entry, so that one large folder cannot overrun it.
    detail::for_each_entry(folder, [&](const char* entry) {
      if (walk.past_deadline()) return false;
      if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) {
        removed += remove_entry(folder, entry, depth + 1, walk);
      }
      return true;
    });
    total += removed;
    if (removed == 0) break;
  }
  return total;
}

// Moves the folder `name` in `dir` up to the top of the removal, under a name of its own,
// where a later pass over the top removes it; whether it moved.
bool move_up(int dir, const char* name, RemovalWalk& walk) {
  for (int tries = 0; tries < 8; ++tries) {
    char moved_name[32] = ".vantorix-deep-";
    put_number(moved_name + std::strlen(moved_name), walk.moved++);
    if (::renameat2(dir, name, walk.top, moved_name, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system that refuses RENAME_NOREPLACE: a plain rename to a name seen free. Only
    // this walk makes such names at the top, so none comes between the look and the rename.
    struct stat there {};
    if (::fstatat(walk.top, moved_name, &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    return ::renameat(dir, name, walk.top, moved_name) == 0;
  }
  return false;
}

// Removes `name` in `dir`, and when it is a folder everything in it first; links are removed,
// never followed. How many entries went.
std::size_t remove_entry(int dir, const char* name, int depth, RemovalWalk& walk) {
  if (::unlinkat(dir, name, 0) == 0) return 1;
  if (errno == ENOENT) return 0;
  const int folder = open_folder_to_empty(dir, name);
  if (folder < 0) return 0;
  if (depth >= kRemovalDepth) {
    ::close(folder);
    return move_up(dir, name, walk) ? 1 : 0;
  }
  std::size_t removed = remove_entries(folder, depth, walk);
  ::close(folder);
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) ++removed;
  return removed;
}

}  // namespace

namespace detail {

bool remove_tree_until(const char* path, std::chrono::steady_clock::time_point deadline) {
  if (::unlink(path) == 0 || errno == ENOENT) return true;
  const int top = open_folder_to_empty(AT_FDCWD, path);
  if (top < 0) return false;
  RemovalWalk walk{top, deadline};
  remove_entries(top, 0, walk);
  ::close(top);
  return ::rmdir(path) == 0 || errno == ENOENT;
}

}  // namespace detail

bool remove_tree(const std::filesystem::path& path) {
  return detail::remove_tree_until(path.c_str(), std::chrono::steady_clock::time_point::max());
}

}  // namespace vantorix::platform
