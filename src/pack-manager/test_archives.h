// Pack artifacts made in tests: Zstandard tar archives with any entry (hostile ones
// included, which the archive writer takes as given), bzip2 data, and manifests.
#pragma once

#include <string>
#include <vector>

#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager::testing {

struct TarEntry {
  enum class Type { File, Folder, Symlink, Hardlink, CharDevice };
  Type type = Type::File;
  std::string name;
  std::string data;  // a file's content, or a link's target
  unsigned mode = 0644;
};

// The bytes of a Zstandard-compressed tar archive holding `entries` in order.
Bytes make_tar_zst(const std::vector<TarEntry>& entries);
// The bytes of `data` compressed with bzip2.
Bytes make_bzip2(std::string_view data);

// A manifest with one pack and its "windows-x86_64" artifact.
Manifest one_pack_manifest(std::string id, std::string version, std::string url,
                           std::string sha256, std::uint64_t size_bytes);

}  // namespace vantorix::pack_manager::testing
