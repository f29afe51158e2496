/*
 * Builds test inputs in memory: Zstandard-compressed pax tar archives written with libarchive,
 * bzip2-compressed buffers and a manifest holding one pack. make_tar_zst routes libarchive's
 * output through a write callback that appends to the caller's byte vector. Each entry's header is
 * written as described, links, devices and arbitrary names included, with no checks added here.
 */
#include "pack-manager/test_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace vantorix::pack_manager::testing {
namespace {

// libarchive write callback: appends each chunk to the Bytes given as client data and reports the
// whole chunk as written.
la_ssize_t append_to(archive*, void* out, const void* data, std::size_t size) {
  auto* bytes = static_cast<Bytes*>(out);
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes->insert(bytes->end(), p, p + size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

Bytes make_tar_zst(const std::vector<TarEntry>& entries) {
  Bytes out;
  std::unique_ptr<archive, int (*)(archive*)> w(archive_write_new(), archive_write_free);
  archive_write_add_filter_zstd(w.get());
  archive_write_set_format_pax_restricted(w.get());
  // A last-block size of 1 turns off padding of the final block, so the output ends where the
  // compressed stream ends.
  archive_write_set_bytes_in_last_block(w.get(), 1);
  // The vector's address becomes the client data handed back to append_to; the open and close
  // callbacks are unused.
  if (archive_write_open2(w.get(), &out, nullptr, append_to, nullptr, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(w.get()));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // Size starts at zero for every type, so only regular files carry data; folders, links and
    // devices have no body.
    archive_entry_set_size(entry.get(), 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A hard link is written as a regular-file header naming its target, with the zero size
        // set above.
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case TarEntry::Type::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
    }
    // Warnings are let through; only results below ARCHIVE_WARN throw, carrying libarchive's
    // message.
    if (archive_write_header(w.get(), entry.get()) < ARCHIVE_WARN) {
      throw std::runtime_error(archive_error_string(w.get()));
    }
    if (e.type == TarEntry::Type::File && !e.data.empty()) {
      archive_write_data(w.get(), e.data.data(), e.data.size());
    }
  }
  // Closing flushes the compressor and writes the tar end blocks into out, so the bytes are
  // complete only after this call.
  archive_write_close(w.get());
  return out;
}

Bytes make_bzip2(std::string_view data) {
  // The buffer is the input plus 1% plus 600 bytes, bzip2's worst-case growth bound; size is
  // in-out and holds the compressed length afterwards.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(size);
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                               const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(size);
  return out;
}

Manifest one_pack_manifest(std::string id, std::string version, std::string url,
                           std::string sha256, std::uint64_t size_bytes) {
  PackArtifact artifact;
  artifact.url = std::move(url);
  artifact.sha256 = std::move(sha256);
  artifact.size_bytes = size_bytes;
  PackEntry pack;
  pack.id = std::move(id);
  pack.version = std::move(version);
  // The only artifact is keyed by platform_target().
  pack.artifacts.emplace(platform_target(), std::move(artifact));
  Manifest manifest;
  // The schema version is set explicitly; every other manifest field keeps its default.
  manifest.schema_version = 2;
  manifest.packs.push_back(std::move(pack));
  return manifest;
}

}  // namespace vantorix::pack_manager::testing
