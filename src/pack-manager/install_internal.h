// Inside pack installation: the archive unpacker, bzip2, and the stage hook that tests
// use to stop an installation at a chosen point.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/base.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager::detail {

// Unpacks a Zstandard-compressed tar archive into the existing folder `into`, applying
// each entry's permission bits (setuid and setgid dropped; a folder always keeps its
// owner's read, write and search, so that it can be removed again). A hard link may only
// name a regular file unpacked before it. Every entry must land inside
// `into`: absolute names, "..", links that lead outside and writes through links are
// refused, and no link is followed on the way. Never changes the working folder.
base::IoResult<void> unpack_tar_zstd(const std::filesystem::path& archive,
                                     const std::filesystem::path& into);

// The most a decompressed OpenH264 library may hold (real ones hold a few MiB).
inline constexpr std::uint64_t kLibraryCeiling = std::uint64_t{256} << 20;

// What `bunzip2_file` wrote: the digest of the decompressed bytes, and whether the data
// held more than the ceiling (then one byte past it was written and the rest not read).
struct Decompressed {
  std::string digest;
  bool over_ceiling = false;
};

// Decompresses the bzip2 file `compressed` (one stream or several in a row) into the new
// file `dest`, streaming and hashing on the way; whatever stands at `dest` is removed first
// and the file is created without following a link. At most `ceiling` + 1 bytes are written.
base::IoResult<Decompressed> bunzip2_file(const std::filesystem::path& compressed,
                                          const std::filesystem::path& dest,
                                          std::uint64_t ceiling);

// Creates `path` anew for the installer's own content: what the unpacked archive left at
// that name (a link, a folder) is removed first, and the file is made without following a
// link, so the write can only ever land at `path`.
base::IoResult<int> create_new_file(const std::filesystem::path& path);

enum class InstallStage {
  Downloaded,         // the artifact is on disk, not yet checked
  EntryUnpacked,      // one more archive entry is in the staging folder
  BeforeFinalRename,  // staging complete with its marker, not yet moved into place
};
// Called at each stage on the installing thread; empty (the default) does nothing.
void set_install_stage_hook(std::function<void(InstallStage)> hook);
void run_install_stage_hook(InstallStage stage);

}  // namespace vantorix::pack_manager::detail
