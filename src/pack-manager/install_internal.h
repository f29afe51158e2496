// Inside pack installation: the archive unpacker, bzip2, and the stage hook that tests
// use to stop an installation at a chosen point.
#pragma once

#include <filesystem>
#include <functional>
#include <span>

#include "base/base.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager::detail {

// Unpacks a Zstandard-compressed tar archive into the existing folder `into`, applying
// each entry's permission bits (setuid and setgid dropped). Every entry must land inside
// `into`: absolute names, "..", links that lead outside and writes through links are
// refused, and no link is followed on the way. Never changes the working folder.
base::IoResult<void> unpack_tar_zstd(const std::filesystem::path& archive,
                                     const std::filesystem::path& into);

// Decompresses whole bzip2 data (one stream or several in a row) in memory.
base::IoResult<Bytes> bunzip2(std::span<const std::uint8_t> compressed);

enum class InstallStage {
  Downloaded,         // the artifact is on disk, not yet checked
  EntryUnpacked,      // one more archive entry is in the staging folder
  BeforeFinalRename,  // staging complete with its marker, not yet moved into place
};
// Called at each stage on the installing thread; empty (the default) does nothing.
void set_install_stage_hook(std::function<void(InstallStage)> hook);
void run_install_stage_hook(InstallStage stage);

}  // namespace vantorix::pack_manager::detail
