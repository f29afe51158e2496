// Pack installation: download beside the version folder, check the digest, unpack into a
// staging folder beside it and move that into place with one rename, so a version folder
// is either absent or complete. Concurrent installers meet only at the rename; the one lock
// is the version's lock, which keeps an outdated folder in place while an engine uses it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "pack-manager/install_internal.h"
#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"
#include "platform/platform.h"

namespace vantorix::pack_manager {
namespace {

namespace fs = std::filesystem;
using base::IoError;
using base::IoResult;

constexpr std::string_view kMarkerName = ".mc-artifact-sha256";

// Makes every temporary name of this process unique, whichever thread asks.
std::atomic<std::uint64_t> install_counter{0};

// The installer's own items beside the version folders are "KIND-{pid}-{count}".
constexpr std::string_view kTemporaryKinds[] = {"download", "incoming", "stale"};

std::string temporary_name(std::string_view kind) {
  return fmt::format("{}-{}-{}", kind, ::getpid(), install_counter.fetch_add(1));
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` has the shape of the installer's own items (temporary_name). No version may
// have it, so that a version folder is never taken for a leftover.
bool is_temporary_name(std::string_view name) {
  for (std::string_view kind : kTemporaryKinds) {
    if (!name.starts_with(kind) || name.size() == kind.size() || name[kind.size()] != '-') continue;
    const std::string_view numbers = name.substr(kind.size() + 1);
    const std::size_t dash = numbers.find('-');
    if (dash != std::string_view::npos && is_decimal(numbers.substr(0, dash)) && is_decimal(numbers.substr(dash + 1))) {
      return true;
    }
  }
  return false;
}

bool is_safe_component(std::string_view text, bool allow_dot) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              (allow_dot && c == '.');
    if (!ok) return false;
  }
  return true;
}

void remove_file_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Removes what installers that no longer run left in the pack's folder `parent` (killed while
// they downloaded, unpacked or removed an outdated version): each holds the lease of what it
// makes there while it runs. Only installers make such names there: the folder is the
// program's own, nothing unpacked lands directly in it, and no version may take such a name.
void remove_leftovers_of_ended_installers(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    if (is_temporary_name(entry.path().filename().native())) platform::remove_if_abandoned(entry.path());
  }
}

// A temporary folder or file of this installation beside the version folder, under its lease,
// registered for removal by an ending.
struct TemporaryItem {
  fs::path path;
  platform::RemovedOnSignal removed;
  platform::Lease lease;
};

// Makes the folder (or the empty file) "KIND-{pid}-{count}" in `parent`. What stands at that
// name is removed first when no one holds it (a killed installer's); one in use (an installer
// in another process namespace may have the same process id) or taken for a leftover in the
// moment after it was made is left, and the next count is tried.
IoResult<TemporaryItem> make_temporary(const fs::path& parent, std::string_view kind, bool folder) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 8; ++attempt) {
    TemporaryItem item;
    item.path = parent / temporary_name(kind);
    platform::remove_if_abandoned(item.path);
    error = 0;
    // Registered as it is made: an ending never removes what stood there before.
    platform::make_and_register_as_one([&] {
      const int made = folder ? ::mkdir(item.path.c_str(), 0755)
                              : ::open(item.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (made < 0) {
        error = errno;
        return;
      }
      if (!folder) ::close(made);
      item.removed = platform::RemovedOnSignal(item.path, folder);
    });
    if (error == EEXIST) continue;
    if (error != 0) break;
    auto lease = platform::Lease::take(item.path);
    if (lease) {
      item.lease = std::move(*lease);
      return item;
    }
    // One that another holds is its to remove.
    error = lease.error().os_error();
    if (error != EWOULDBLOCK) platform::remove_tree(item.path);
  }
  return std::unexpected(IoError::from_os(error));
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Writes a file of the installer's own into the staging folder (detail::create_new_file:
// never through what the archive left at that name).
IoResult<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto made = detail::create_new_file(path);
  if (!made) return std::unexpected(made.error());
  platform::Fd file(*made);
  if (auto written = platform::write_all(file.get(), bytes); !written) return written;
  return platform::close_reporting(std::move(file));
}

// The marker's text when it can be read as text.
std::optional<std::string> read_marker(const fs::path& dir) {
  auto bytes = platform::read_regular_file(dir / kMarkerName, internal::kDocumentCeiling);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Lists every folder of the unpacked tree (links not followed), so an installation whose
// tree cannot be examined ends before it counts as installed.
PackResult<void> walk_unpacked_tree(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(PackError::io(IoError::from_error_code(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(PackError::io(IoError::from_error_code(ec)));
    if (fs::is_directory(status)) {
      if (auto walked = walk_unpacked_tree(it->path()); !walked) return walked;
    }
  }
  if (ec) return std::unexpected(PackError::io(IoError::from_error_code(ec)));
  return {};
}

// The library file of a bzip2 artifact, by the end of its url.
std::string_view library_name(std::string_view url) {
  if (url.ends_with(".dylib.bz2")) return "libopenh264.8.dylib";
  if (url.ends_with(".so.bz2")) return "libopenh264.so.8";
  return "openh264.dll";
}

// The lock file of a version: beside its folder, so that moving the folder leaves it; upper
// case, which no version may hold, so that it never takes a version's name.
fs::path lock_path(const fs::path& parent, std::string_view version) {
  return parent / fmt::format(".{}.LOCK", version);
}

bool flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The version's lock, shared. Makes the pack's folder when needed. A lock file that cannot
// be made (a read-only packs folder) gives no lock: the version is used as it is, and it is
// never moved aside.
PackResult<PackLock> lock_version(const fs::path& parent, std::string_view version) {
  // The data folder may not exist yet: what is made on the way is the user's alone.
  if (auto made = platform::create_private_dirs(parent); !made) {
    return std::unexpected(PackError::io(made.error()));
  }
  const fs::path path = lock_path(parent, version);
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) fd = platform::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PackLock();
  // Waits only while an installer moves an outdated folder aside.
  if (!flock_retrying(fd.get(), LOCK_SH)) return PackLock();
  return PackLock(std::move(fd));
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(detail::InstallStage)>& stage_hook() {
  static std::function<void(detail::InstallStage)> hook;
  return hook;
}

}  // namespace

bool PackLock::try_make_exclusive() {
  if (!held()) return false;
  if (flock_retrying(fd_.get(), LOCK_EX | LOCK_NB)) return true;
  // A refused conversion may have dropped the shared lock: take it again.
  flock_retrying(fd_.get(), LOCK_SH);
  return false;
}

void PackLock::make_shared() {
  if (held()) flock_retrying(fd_.get(), LOCK_SH);
}

namespace detail {

void set_install_stage_hook(std::function<void(InstallStage)> hook) {
  std::lock_guard lock(hook_mutex());
  stage_hook() = std::move(hook);
}

void run_install_stage_hook(InstallStage stage) {
  std::function<void(InstallStage)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = stage_hook();
  }
  if (hook) hook(stage);
}

}  // namespace detail

PackResult<InstalledPack> install_pack(const Manifest& manifest, std::string_view id,
                                       const Fetcher& fetcher, const fs::path& packs_dir,
                                       const FetchProgress& progress) {
  const PackEntry* pack = find_pack(manifest, id);
  if (pack == nullptr) return std::unexpected(PackError::pack_not_found(std::string(id)));
  if (!is_safe_component(pack->id, false)) {
    return std::unexpected(PackError::unsafe_path_component(pack->id));
  }
  // A version named like the installer's own items would be taken for one of them, and
  // removed while an engine may run from it.
  if (!is_safe_component(pack->version, true) || is_temporary_name(pack->version)) {
    return std::unexpected(PackError::unsafe_path_component(pack->version));
  }
  const std::string target = platform_target();
  const PackArtifact* artifact = artifact_for(*pack, target);
  if (artifact == nullptr) return std::unexpected(PackError::no_artifact_for_platform(target));

  const fs::path parent = packs_dir / pack->id;
  const fs::path dest = parent / pack->version;
  // Taken before the marker is read, so that no swap falls between the test and the use.
  auto lock = lock_version(parent, pack->version);
  if (!lock) return std::unexpected(std::move(lock.error()));
  InstalledPack installed{pack->id, pack->version, dest, std::move(*lock)};

  std::error_code ec;
  if (fs::exists(dest, ec)) {
    if (auto marker = read_marker(dest)) {
      std::string_view trimmed = base::trim(*marker);
      if (!trimmed.empty() && trimmed == artifact->sha256) {
        progress(artifact->size_bytes, artifact->size_bytes);
        return installed;
      }
    }
    // Outdated: move it aside and delete it, but only while no engine of it runs anywhere;
    // a folder in use counts as one that cannot be moved. If it cannot move, the final step
    // finds it still there and keeps it; the next call tries again.
    if (installed.lock.try_make_exclusive()) {
      const fs::path stale = parent / temporary_name("stale");
      const platform::RemovedOnSignal stale_removed(stale, true);
      // Under the lease from before it takes the temporary name, like every such item.
      const auto stale_lease = platform::Lease::take(dest);
      const bool moved = ::rename(dest.c_str(), stale.c_str()) == 0;
      installed.lock.make_shared();
      if (moved) platform::remove_tree(stale);
    }
  }

  remove_leftovers_of_ended_installers(parent);
  // An installation ended by a signal leaves neither, and no other takes one for a leftover.
  auto staging_item = make_temporary(parent, "incoming", true);
  if (!staging_item) return std::unexpected(PackError::io(staging_item.error()));
  const fs::path& staging = staging_item->path;
  auto download_item = make_temporary(parent, "download", false);
  if (!download_item) {
    platform::remove_tree(staging);
    return std::unexpected(PackError::io(download_item.error()));
  }
  const fs::path& download = download_item->path;

  auto fail = [&](PackError error) -> PackResult<InstalledPack> {
    remove_file_quietly(download);
    platform::remove_tree(staging);
    return std::unexpected(std::move(error));
  };

  // The download is bounded: an endless source stops early and fails the digest check.
  auto digest = fetcher.download_to_file(artifact->url, download, progress,
                                         internal::artifact_ceiling(artifact->size_bytes));
  if (!digest) return fail(digest.error());
  detail::run_install_stage_hook(detail::InstallStage::Downloaded);

  if (artifact->url.ends_with(".bz2")) {
    // A macOS library is signed after compression, so its digest is of the library itself;
    // every other download is checked before a single byte of it is decompressed.
    const bool digest_of_library = artifact->url.ends_with(".dylib.bz2");
    if (!digest_of_library && !internal::digest_matches(*digest, artifact->sha256)) {
      return fail(PackError::integrity_mismatch(pack->id));
    }
    // Decompressed straight into the library file, hashed on the way, under a ceiling.
    fs::create_directories(staging / "lib", ec);
    if (ec) return fail(PackError::io(IoError::from_error_code(ec)));
    auto library = detail::bunzip2_file(download, staging / "lib" / library_name(artifact->url),
                                        detail::kLibraryCeiling);
    remove_file_quietly(download);
    if (!library) return fail(PackError::io(library.error()));
    if (digest_of_library && !internal::digest_matches(library->digest, artifact->sha256)) {
      return fail(PackError::integrity_mismatch(pack->id));
    }
    if (library->over_ceiling) {
      return fail(PackError::io(IoError::custom(
          base::IoErrorKind::InvalidData,
          fmt::format("the OpenH264 library holds more than {} bytes", detail::kLibraryCeiling))));
    }
  } else {
    if (!internal::digest_matches(*digest, artifact->sha256)) {
      return fail(PackError::integrity_mismatch(pack->id));
    }
    auto unpacked = detail::unpack_tar_zstd(download, staging);
    remove_file_quietly(download);
    if (!unpacked) return fail(PackError::io(unpacked.error()));
  }

  if (auto walked = walk_unpacked_tree(staging); !walked) return fail(walked.error());
  const auto& sha = artifact->sha256;
  if (auto written = write_new_file(
          staging / kMarkerName,
          std::span(reinterpret_cast<const std::uint8_t*>(sha.data()), sha.size()));
      !written) {
    return fail(PackError::io(written.error()));
  }
  detail::run_install_stage_hook(detail::InstallStage::BeforeFinalRename);

  // Another installer finished first, or the outdated folder could not be moved aside.
  if (exists_no_follow(dest)) {
    platform::remove_tree(staging);
    return installed;
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    IoError error = IoError::from_errno();
    platform::remove_tree(staging);
    if (exists_no_follow(dest)) return installed;
    return std::unexpected(PackError::io(error));
  }
  return installed;
}

}  // namespace vantorix::pack_manager
