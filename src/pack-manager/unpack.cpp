// Unpacking pack artifacts. A pack archive is downloaded code, so the tar writer works
// relative to a descriptor of the staging folder, one path component at a time with
// O_NOFOLLOW: nothing it writes can land outside that folder, whatever the entries say.
#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pack-manager/install_internal.h"
#include "pack-manager/internal.h"
#include "pack-manager/lazy_libraries.h"
#include "platform/platform.h"

namespace vantorix::pack_manager::detail {
namespace {

namespace fs = std::filesystem;

// The archive library; unpack_tar_zstd makes sure it is loaded before anything calls this.
const ArchiveLibrary& ar() { return **archive_library(); }
using base::IoError;
using base::IoErrorKind;
using base::IoResult;

// Number of bytes handed to read_open_fd as its block size, so the archive library reads the pack
// file in pieces of this size.
constexpr std::size_t kReadBlock = 8192;
// Permission bits applied to unpacked entries: setuid and setgid are dropped.
constexpr mode_t kAllowedModeBits = 01777;

using platform::Fd;

// unpack_entry treats an InvalidData error coming back from open_folder as one of these refusals
// and passes it on unchanged instead of rewording it.
IoError refuse(std::string_view entry, std::string_view reason) {
  return IoError::custom(IoErrorKind::InvalidData,
                         fmt::format("refusing archive entry `{}`: {}", entry, reason));
}

using Components = std::vector<std::string>;

// The entry's name as folder components below the staging folder.
IoResult<Components> split_entry_name(std::string_view name, std::string_view shown) {
  if (name.starts_with('/')) return std::unexpected(refuse(shown, "absolute path"));
  Components parts;
  std::size_t start = 0;
  // The test is `<=` so the text after the last '/' is also taken; with end at size, start becomes
  // size + 1 and the loop stops. Example: "a//./b/" yields ["a", "b"], because empty and "." parts
  // are dropped.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Any ".." is refused, even one that would stay inside, such as "a/../b".
    if (part == "..") return std::unexpected(refuse(shown, "its path climbs out with \"..\""));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  // An empty result means the name denotes the staging folder itself, as "." or "./" do.
  return parts;
}

// A symbolic link may only climb ("..") at the start of its target, no higher than the
// staging folder; after that it only descends. Links it passes through obey the same
// rule, so the link never resolves outside the staging folder.
bool link_target_stays_inside(std::size_t link_depth, std::string_view target) {
  // A missing target arrives here as "", so it is refused together with absolute targets.
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t ups = 0;
  bool descended = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      // A ".." after a descending part is refused: "x/../y" fails even though it would stay
      // inside.
      if (descended) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    start = end + 1;
  }
  // `link_depth` counts the folders above the link. For "a/b/l" the depth is 2, so "../../x" (2
  // ups) passes and "../../../x" (3 ups) fails.
  return ups <= link_depth;
}

// Every walk starts from the staging folder's descriptor. The class keeps the descriptor of the
// last folder it opened, for reuse by the next call, and collects folder modes that are applied
// only after all entries are written.
class StagingTree {
 public:
  explicit StagingTree(Fd root) : root_(std::move(root)) {}

  // Opens the folder made of the first `count` components, creating missing ones when
  // `create`; never passes through a link.
  IoResult<int> open_folder(const Components& parts, std::size_t count, bool create,
                            std::string_view shown) {
    // The key is the components, each followed by '/'. It is never empty when cached, because a
    // count of 0 returns at the root before caching.
    std::string key;
    for (std::size_t i = 0; i < count; ++i) key += parts[i] + '/';
    // The int returned is borrowed from the cache. It stays valid only until a call for a
    // different folder replaces cached_fd_.
    if (cached_fd_.get() >= 0 && key == cached_key_) return cached_fd_.get();
    int current = root_.get();
    Fd owned;
    for (std::size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      // O_NOFOLLOW makes a link component fail with ELOOP, and O_DIRECTORY makes a file component
      // fail with ENOTDIR, so the walk never leaves real folders.
      int next = ::openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        // EEXIST is tolerated, since something may have appeared in the meantime. The reopen below
        // uses the same flags, so even a link made meanwhile is not followed.
        if (::mkdirat(current, part, 0755) != 0 && errno != EEXIST) {
          return std::unexpected(IoError::from_errno());
        }
        next = ::openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // errno is saved before fstatat can overwrite it. The fstatat only chooses between the two
        // refusal messages.
        int err = errno;
        struct stat st {};
        if ((err == ELOOP || err == ENOTDIR) &&
            ::fstatat(current, part, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          return std::unexpected(refuse(shown, S_ISLNK(st.st_mode)
                                                   ? "it would write through a link"
                                                   : "a folder on its path is a file"));
        }
        return std::unexpected(IoError::from_os(err));
      }
      // `owned` holds the newest descriptor, and `current` points at it for the next openat.
      owned = Fd(next);
      current = next;
    }
    // The root is returned without touching the cache, so a cached folder stays usable.
    if (count == 0) return root_.get();
    cached_key_ = std::move(key);
    // Replacing cached_fd_ invalidates any descriptor handed out by an earlier call.
    cached_fd_ = std::move(owned);
    return cached_fd_.get();
  }

  // Removes what stands at `name` in `dir` unless it is a folder (a later entry replaces
  // an earlier one, as tar does); a folder in the way of a non-folder is an error.
  IoResult<void> clear_place(int dir, const std::string& name, std::string_view shown) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A free place needs no work.
      if (errno == ENOENT) return {};
      return std::unexpected(IoError::from_errno());
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(refuse(shown, "a folder is in its place"));
    // unlinkat removes a link itself and not what the link points to.
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(IoError::from_errno());
    return {};
  }

  void remember_folder_mode(Components parts, mode_t mode) {
    folder_modes_.emplace_back(std::move(parts), mode);
  }

  // Folder permissions come last, so a read-only folder does not stop later entries.
  IoResult<void> apply_folder_modes() {
    // The cache is dropped before and after each record, so each folder is reopened from the root
    // without following links, and its descriptor is released once its mode is set.
    cached_fd_.close();
    cached_key_.clear();
    for (auto it = folder_modes_.rbegin(); it != folder_modes_.rend(); ++it) {
      // An empty entry name is passed, so a refusal here names no entry.
      auto fd = open_folder(it->first, it->first.size(), false, "");
      if (!fd) return std::unexpected(fd.error());
      if (::fchmod(*fd, it->second) != 0) return std::unexpected(IoError::from_errno());
      cached_fd_.close();
      cached_key_.clear();
    }
    return {};
  }

 private:
  // The descriptor of the staging folder, where every walk starts.
  Fd root_;
  // The components of cached_fd_'s folder, each followed by '/'.
  std::string cached_key_;
  Fd cached_fd_;
  // Components and the mode to set on that folder, in the order the entries came.
  std::vector<std::pair<Components, mode_t>> folder_modes_;
};

IoError archive_failure(archive* a) {
  // Uses the library's own error text, with a fixed fallback when it has none.
  const char* text = ar().error_string(a);
  return IoError::custom(IoErrorKind::InvalidData,
                         text != nullptr ? text : "the pack archive could not be read");
}


IoResult<void> write_file(archive* a, archive_entry* entry, int dir, const std::string& name) {
  // O_EXCL and O_NOFOLLOW make the open fail, rather than write through, if anything stands at the
  // name after clear_place. Mode 0600 keeps the file private until its own mode is set at the end.
  int raw = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(IoError::from_errno());
  Fd fd(raw);
  off_t end = 0;
  while (true) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // Blocks carry their own offsets: a sparse entry skips gaps, so each block is written at its
    // offset rather than appended.
    int r = ar().read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN and better are accepted; only worse codes end the unpacking.
    if (r < ARCHIVE_WARN) return std::unexpected(archive_failure(a));
    auto written = platform::write_all_at(
        fd.get(), std::span(static_cast<const std::uint8_t*>(block), size), static_cast<std::uint64_t>(offset));
    if (!written) return written;
    // `end` is the furthest byte written. A block of 100 bytes at offset 4096 gives 4196.
    end = std::max<off_t>(end, offset + static_cast<off_t>(size));
  }
  // A sparse file may end in a hole.
  if (ar().entry_size_is_set(entry) && ar().entry_size(entry) > end) {
    // Example: the entry's size is 10000 and its data ends at 4196, so the file is extended to
    // 10000 and the tail reads as zeros.
    if (::ftruncate(fd.get(), ar().entry_size(entry)) != 0) {
      return std::unexpected(IoError::from_errno());
    }
  }
  // The mask keeps the sticky bit and the rwx bits and clears setuid and setgid.
  if (::fchmod(fd.get(), ar().entry_perm(entry) & kAllowedModeBits) != 0) {
    return std::unexpected(IoError::from_errno());
  }
  return {};
}

// Hard links are handled before the type switch, because a hard-link entry may report a regular
// type with no data of its own.
IoResult<void> unpack_entry(archive* a, archive_entry* entry, StagingTree& tree) {
  const char* raw_name = ar().entry_pathname(entry);
  // When the name is not available in the current encoding, the UTF-8 form is tried.
  if (raw_name == nullptr) raw_name = ar().entry_pathname_utf8(entry);
  if (raw_name == nullptr) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, "an archive entry has no readable name"));
  }
  const std::string_view shown = raw_name;
  auto parts = split_entry_name(raw_name, shown);
  if (!parts) return std::unexpected(parts.error());
  const mode_t type = ar().entry_filetype(entry);
  const char* hardlink = ar().entry_hardlink(entry);

  if (parts->empty()) {
    // A plain "./" folder entry is skipped, and its mode is not recorded, so the staging folder
    // keeps its own mode.
    if (type == AE_IFDIR && hardlink == nullptr) return {};  // the staging folder itself
    return std::unexpected(refuse(shown, "it names the pack folder itself"));
  }
  const std::string& leaf = parts->back();
  // Missing parent folders are created with 0755 even when no entry for them has come yet.
  auto dir = tree.open_folder(*parts, parts->size() - 1, true, shown);
  if (!dir) return std::unexpected(dir.error());

  if (hardlink != nullptr) {
    // The target is read relative to the staging folder, under the same rules as entry names.
    auto target = split_entry_name(hardlink, shown);
    if (!target) {
      return std::unexpected(
          refuse(shown, fmt::format("hard link to `{}` leads outside the pack folder", hardlink)));
    }
    if (target->empty()) return std::unexpected(refuse(shown, "hard link to the pack folder"));
    // Open the target's folder first: it may take the tree's cached folder.
    auto target_dir_fd = tree.open_folder(*target, target->size() - 1, false, shown);
    if (!target_dir_fd) {
      if (target_dir_fd.error().kind() == IoErrorKind::InvalidData) {
        return std::unexpected(target_dir_fd.error());  // already a refusal
      }
      // Any other failure, such as a missing folder, is reported as a target that was not unpacked
      // before the link.
      return std::unexpected(refuse(
          shown, fmt::format("hard link target `{}` is not unpacked before it", hardlink)));
    }
    // A duplicate is needed because *target_dir_fd is the tree's cached descriptor, and the
    // open_folder call below may replace it.
    Fd target_dir(::fcntl(*target_dir_fd, F_DUPFD_CLOEXEC, 0));
    // Only a regular file may gain a second name: a second name for a symbolic link would
    // put the link at another depth, where its climb may lead out of the pack folder.
    struct stat target_st {};
    if (::fstatat(target_dir.get(), target->back().c_str(), &target_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(target_st.st_mode)) {
      return std::unexpected(refuse(
          shown, fmt::format("hard link target `{}` is not a file unpacked before it", hardlink)));
    }
    // The parent is reopened because the target lookup may have replaced the cache that `dir`
    // pointed into.
    dir = tree.open_folder(*parts, parts->size() - 1, true, shown);
    if (!dir) return std::unexpected(dir.error());
    // The place is cleared first because linkat does not replace an existing name.
    if (auto cleared = tree.clear_place(*dir, leaf, shown); !cleared) return cleared;
    if (::linkat(target_dir.get(), target->back().c_str(), *dir, leaf.c_str(), 0) != 0) {
      int err = errno;
      // These two errors from linkat are reported as refusals about the target; any other error
      // passes through.
      if (err == ENOENT || err == EPERM) {
        return std::unexpected(refuse(
            shown, fmt::format("hard link target `{}` is not a file unpacked before it", hardlink)));
      }
      return std::unexpected(IoError::from_os(err));
    }
    return {};
  }

  switch (type) {
    case AE_IFREG: {
      if (auto cleared = tree.clear_place(*dir, leaf, shown); !cleared) return cleared;
      return write_file(a, entry, *dir, leaf);
    }
    case AE_IFDIR: {
      struct stat st {};
      // Something that is not a folder at the leaf is removed. An existing folder is kept, with
      // the contents earlier entries put in it.
      if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        if (::unlinkat(*dir, leaf.c_str(), 0) != 0) return std::unexpected(IoError::from_errno());
      }
      // EEXIST covers a folder made earlier as a parent or by a repeated entry.
      if (::mkdirat(*dir, leaf.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::from_errno());
      }
      // The owner keeps read, write and search, so the folder can always be cleaned away.
      tree.remember_folder_mode(*parts, (ar().entry_perm(entry) & kAllowedModeBits) | S_IRWXU);
      return {};
    }
    case AE_IFLNK: {
      const char* target = ar().entry_symlink(entry);
      if (target == nullptr) target = "";
      // The depth is the number of folders above the link: "a/b/l" gives 2.
      if (!link_target_stays_inside(parts->size() - 1, target)) {
        return std::unexpected(refuse(
            shown, fmt::format("symbolic link to `{}` leads outside the pack folder", target)));
      }
      if (auto cleared = tree.clear_place(*dir, leaf, shown); !cleared) return cleared;
      if (::symlinkat(target, *dir, leaf.c_str()) != 0) return std::unexpected(IoError::from_errno());
      return {};
    }
    // Any type other than file, folder and link, such as device, pipe or socket, is refused.
    default:
      return std::unexpected(
          refuse(shown, "device, pipe and socket entries are not allowed in a pack"));
  }
}

}  // namespace

IoResult<void> unpack_tar_zstd(const fs::path& archive_path, const fs::path& into) {
  // ar() dereferences the loaded library, so this check must come before any other archive call.
  if (auto library = archive_library(); !library) {
    return std::unexpected(IoError::custom(
        IoErrorKind::Unsupported,
        fmt::format("cannot read pack archives: the archive library is missing ({})",
                    library.error())));
  }
  // O_NOFOLLOW makes the open fail when `into` is itself a link.
  int raw_root = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw_root < 0) return std::unexpected(IoError::from_errno());
  StagingTree tree{Fd(raw_root)};

  int raw_file = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw_file < 0) return std::unexpected(IoError::from_errno());
  Fd file(raw_file);

  // The reader is freed on every return path.
  struct ArchiveCloser {
    void operator()(archive* a) const { ar().read_free(a); }
  };
  std::unique_ptr<archive, ArchiveCloser> reader(ar().read_new());
  archive* a = reader.get();
  // The empty format lets decompressed content that is empty read as an archive with no entries.
  if (a == nullptr || ar().read_support_filter_zstd(a) != ARCHIVE_OK ||
      ar().read_support_format_tar(a) != ARCHIVE_OK ||
      ar().read_support_format_empty(a) != ARCHIVE_OK) {
    return std::unexpected(IoError::custom(IoErrorKind::Unsupported,
                                           "this build cannot read Zstandard tar archives"));
  }
  if (ar().read_open_fd(a, file.get(), kReadBlock) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(a));
  }
  // The filter is known only once reading has begun, so the check runs after the first header
  // read, whatever that read returned.
  bool checked_compression = false;
  while (true) {
    archive_entry* entry = nullptr;
    int r = ar().read_next_header(a, &entry);
    if (!checked_compression) {
      // Without a compression filter libarchive would also read a bare tar.
      if (ar().filter_code(a, 0) != ARCHIVE_FILTER_ZSTD) {
        return std::unexpected(IoError::custom(
            IoErrorKind::InvalidData, "the pack archive is not Zstandard-compressed"));
      }
      checked_compression = true;
    }
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated here, as in write_file.
    if (r < ARCHIVE_WARN) return std::unexpected(archive_failure(a));
    if (auto done = unpack_entry(a, entry, tree); !done) return done;
    run_install_stage_hook(InstallStage::EntryUnpacked);
  }
  // Folder modes are applied only after every entry has succeeded. An earlier failure returns
  // without applying them.
  return tree.apply_folder_modes();
}

IoResult<int> create_new_file(const fs::path& path) {
  std::error_code removed;
  // remove_all removes a file or a whole folder tree at `path`. A missing path is not an error.
  fs::remove_all(path, removed);
  if (removed) return std::unexpected(IoError::from_error_code(removed));
  // O_EXCL and O_NOFOLLOW make the open fail if something reappears at the path after the removal.
  // The caller owns the returned descriptor.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno());
  return fd;
}

// Concatenated bzip2 streams are decompressed one after another into `dest` while the output is
// hashed. Output stops at ceiling + 1 bytes, with over_ceiling set.
IoResult<Decompressed> bunzip2_file(const fs::path& compressed, const fs::path& dest,
                                    std::uint64_t ceiling) {
  auto failure = [](std::string_view what) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
                                           fmt::format("bzip2 decompression failed: {}", what)));
  };
  Fd in(::open(compressed.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(IoError::from_errno());
  auto made = create_new_file(dest);
  if (!made) return std::unexpected(made.error());
  Fd out(*made);

  struct Stream {
    bz_stream s{};
    bool open = false;
    ~Stream() {
      // Ends the decompressor on every exit path.
      if (open) BZ2_bzDecompressEnd(&s);
    }
  } stream;
  internal::Sha256 sha;
  Decompressed result;
  std::uint64_t written = 0;
  std::vector<char> input(65536), output(65536);
  std::size_t input_left = 0;
  bool input_ended = false;
  bool seen_any = false;
  // Starting at BZ_STREAM_END makes the first pass through the loop set up a stream.
  int r = BZ_STREAM_END;  // no stream begun yet
  while (true) {
    if (input_left == 0 && !input_ended) {
      const ssize_t n = ::read(in.get(), input.data(), input.size());
      if (n < 0) {
        // A read cut short by a signal is simply retried.
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno());
      }
      input_ended = n == 0;
      input_left = static_cast<std::size_t>(n);
      // next_in goes back to the buffer start on each refill, and input_left holds the bytes just
      // read.
      stream.s.next_in = input.data();
      seen_any = seen_any || n > 0;
    }
    if (r == BZ_STREAM_END) {  // one bzip2 stream per round, as long as data follows
      // After a stream ends, any leftover input starts the next stream. When input has run out,
      // reading stops; otherwise the loop returns to read more.
      if (input_left == 0 && input_ended) break;
      if (input_left == 0) continue;
      if (stream.open) BZ2_bzDecompressEnd(&stream.s);
      // Resetting the stream zeroes next_in, so its position in the leftover bytes is saved and
      // put back after init.
      char* next_in = stream.s.next_in;
      stream.s = bz_stream{};
      if (BZ2_bzDecompressInit(&stream.s, 0, 0) != BZ_OK) {
        stream.open = false;
        return failure("out of memory");
      }
      stream.open = true;
      stream.s.next_in = next_in;
    }
    stream.s.avail_in = static_cast<unsigned>(input_left);
    stream.s.next_out = output.data();
    stream.s.avail_out = static_cast<unsigned>(output.size());
    r = BZ2_bzDecompress(&stream.s);
    // input_left becomes the number of bytes the decompressor has not consumed.
    input_left = stream.s.avail_in;
    if (r != BZ_OK && r != BZ_STREAM_END) {
      return failure(r == BZ_DATA_ERROR_MAGIC ? "not bzip2 data" : "the data is corrupt");
    }
    std::size_t produced = output.size() - stream.s.avail_out;
    // written never exceeds the ceiling at this point, so the subtraction cannot wrap. Example:
    // ceiling 100, written 90, produced 50: 50 > 10, so 11 bytes are kept, written becomes 101 and
    // the loop ends.
    if (produced > ceiling - written) {
      // More than a library may hold: one byte past the ceiling is kept, the rest not read.
      produced = static_cast<std::size_t>(ceiling - written) + 1;
      result.over_ceiling = true;
    }
    const std::span piece(reinterpret_cast<const std::uint8_t*>(output.data()), produced);
    if (auto piece_written = platform::write_all(out.get(), piece); !piece_written) {
      return std::unexpected(piece_written.error());
    }
    sha.update(piece);
    written += produced;
    if (result.over_ceiling) break;
    // BZ_OK with all input used, input ended and output space left means no further progress is
    // possible, so the data is cut short. A full output buffer instead loops to drain more output.
    if (r == BZ_OK && input_left == 0 && input_ended && stream.s.avail_out > 0) {
      return failure("the data ends early");
    }
  }
  // A zero-byte input is refused.
  if (!seen_any) return failure("the data is empty");
  // The close is checked so that a write error reported only at close is not lost. The digest
  // covers exactly the bytes written, including the one extra byte past the ceiling.
  if (auto closed = platform::close_reporting(std::move(out)); !closed) {
    return std::unexpected(closed.error());
  }
  result.digest = sha.hex();
  return result;
}

}  // namespace vantorix::pack_manager::detail
