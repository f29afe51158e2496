/*
 * Builds a signed folder pack origin for end-to-end tests. For each requested id it writes a zstd
 * tar at packs/ID-1.0.0.tar.zst, then records the archive's absolute path, size and SHA-256 as a
 * manifest entry under pm::platform_target(). Ids in `missing` still get an archive but no entry,
 * and ids in `wrong_digest` get 64 '0' characters as their digest. The manifest is then signed
 * with the test key and written as manifest.json beside a copy of the public key.
 */
#include "test_origin.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pack-manager/pack_manager.h"
#include "pack-manager/test_signing.h"
#include "test_support.h"

namespace vantorix::test_origin {
namespace fs = std::filesystem;
namespace pm = vantorix::pack_manager;

namespace {

// Every pack gets all of these names under bin/, so whichever pack a test resolves, each wrapper
// program is there.
constexpr const char* kWrappers[] = {
    "vips", "heic-decode", "heic-encode", "magick", "dcm-decode", "raw-convert",
    "soffice-convert", "pdf-reflow", "pdf-table", "pandoc-convert", "ddjvu-convert",
    "pdf-render", "ffmpeg-convert", "ocr-text", "ocr-pdf", "mobi-convert", "resvg",
    "gs-convert", "vtracer", "whisper-transcribe", "tts-speak", "upscale", "bg-remove",
    "stem-split", "images-to-pdf", "pdf-tools", "archive-create", "archive-extract"};

using test_support::read_file;

struct TarFile {
  std::string name;
  std::string content;
  int mode;
};

// Entries are written in the given order as regular files with their own permissions. Only a
// failure to open the file returns the library's message, and the handle is freed on that path
// too.
std::expected<void, std::string> write_tar_zstd(const fs::path& path,
                                                const std::vector<TarFile>& files) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_zstd(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::string error = archive_error_string(a);
    archive_write_free(a);
    return std::unexpected(error);
  }
  for (const auto& file : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, file.name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(file.content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, file.mode);
    archive_write_header(a, entry);
    archive_write_data(a, file.content.data(), file.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return {};
}

// Example: "ocr-lang-deu" drops its 9-character prefix and gains tessdata/deu.traineddata holding
// "lang ocr-lang-deu". Plain "ai-stt" lacks the trailing dash, so only "ai-stt-small" and
// "ai-stt-turbo" get model.bin.
std::vector<TarFile> pack_files(const std::string& id, const std::string& wrapper) {
  std::vector<TarFile> files;
  for (const char* name : kWrappers) files.push_back({fmt::format("bin/{}", name), wrapper, 0755});
  if (id.starts_with("ocr-lang-")) {
    files.push_back({fmt::format("tessdata/{}.traineddata", id.substr(9)), "lang " + id, 0644});
  }
  if (id.starts_with("ai-stt-")) files.push_back({"model.bin", "model " + id, 0644});
  return files;
}

}  // namespace

std::vector<std::string> OriginOptions::default_packs() {
  return {"images", "media",        "documents",    "ebooks",        "vector",
          "vector-eps-ps", "ocr",   "ocr-lang-deu", "ocr-lang-fra",  "pdftools",
          "archives", "ai-stt",     "ai-stt-small", "ai-stt-turbo",  "ai-tts",
          "ai-upscale", "ai-bgremove", "ai-stems"};
}

std::expected<void, std::string> build_test_origin(const fs::path& dir,
                                                   const OriginOptions& options) {
  std::error_code ec;
  fs::create_directories(dir / "packs", ec);
  if (ec) return std::unexpected(ec.message());
  const std::string wrapper =
      !options.wrapper.empty()
          ? options.wrapper
          : read_file(fs::path(VANTORIX_SOURCE_DIR) / "tests" / "origin" / "fake-wrapper.sh");
  // An empty script, whether supplied or read back, stops the build before any archive is written.
  if (wrapper.empty()) return std::unexpected("fake-wrapper.sh not found");

  pm::Manifest manifest;
  manifest.schema_version = 2;
  for (const std::string& id : options.packs) {
    // The file name's version matches the entry's fixed "1.0.0".
    const fs::path file = dir / "packs" / fmt::format("{}-1.0.0.tar.zst", id);
    if (auto written = write_tar_zstd(file, pack_files(id, wrapper)); !written) return written;
    // The archive is written before this check, so a missing pack exists on disk without a
    // manifest entry.
    if (options.missing.contains(id)) continue;
    // The digest and size come from the bytes read back from disk, so they describe the compressed
    // archive exactly as written.
    const std::string bytes = read_file(file);
    pm::PackArtifact artifact;
    artifact.url = fs::absolute(file).string();
    artifact.size_bytes = bytes.size();
    artifact.sha256 = options.wrong_digest.contains(id) ? std::string(64, '0') : pm::sha256_hex(bytes);
    pm::PackEntry entry;
    entry.id = id;
    entry.version = "1.0.0";
    entry.artifacts.emplace(pm::platform_target(), std::move(artifact));
    entry.opt_in = options.opt_in.contains(id);
    manifest.packs.push_back(std::move(entry));
  }
  auto text = pm::test_signing::signed_manifest_text(manifest);
  if (!text) return std::unexpected(text.error());
  std::ofstream(dir / "manifest.json", std::ios::binary) << *text;
  // Overwriting lets the same folder be rebuilt by a later run.
  fs::copy_file(pm::test_signing::test_public_key_file(), dir / "pack-signing.pub",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace vantorix::test_origin
