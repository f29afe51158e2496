// Offline bundles: built from a pack source folder, verified against their own manifest.
#include <fmt/format.h>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

namespace fs = std::filesystem;

namespace {

PackError io_error(const std::error_code& ec) { return PackError::io(base::IoError::from_error_code(ec)); }

PackResult<void> copy_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

}  // namespace

PackResult<Manifest> load_manifest_dir(const fs::path& dir) {
  auto key_bytes = internal::read_file(dir / "pack-signing.pub");
  if (!key_bytes) return std::unexpected(PackError::io(key_bytes.error()));
  const std::string_view key_text = internal::as_text(*key_bytes);
  if (!base::is_valid_utf8(key_text)) {
    return std::unexpected(
        PackError::io(base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto manifest_bytes = internal::read_file(dir / "manifest.json");
  if (!manifest_bytes) return std::unexpected(PackError::io(manifest_bytes.error()));
  return parse_verified_manifest(*manifest_bytes, *key);
}

PackResult<BundleIndex> build_bundle(const fs::path& source, const fs::path& out) {
  auto manifest = load_manifest_dir(source);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string target = platform_target();
  auto index = build_bundle_index(*manifest, target);
  if (!index) return index;

  // A rebuild over an earlier bundle first takes away its index, so that a rebuild that
  // fails part-way never leaves a folder that passes for a complete bundle.
  std::error_code ec;
  if (!fs::remove(out / "bundle.json", ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error(ec));
  }
  const fs::path packs = out / "packs";
  fs::create_directories(packs, ec);
  if (ec) return std::unexpected(io_error(ec));

  const DirectFetcher fetcher;
  for (const auto& included : index->included) {
    const PackArtifact* artifact = artifact_for(*find_pack(*manifest, included.id), target);
    auto bytes = fetcher.fetch(artifact->url);
    if (!bytes) return std::unexpected(bytes.error());
    if (!sha256_matches(*bytes, artifact->sha256)) return std::unexpected(PackError::integrity_mismatch(included.id));
    if (auto written = internal::write_file(packs / included.artifact_file, *bytes); !written) {
      return std::unexpected(PackError::io(written.error()));
    }
  }
  if (auto copied = copy_replacing(source / "manifest.json", out / "manifest.json"); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto copied = copy_replacing(source / "pack-signing.pub", out / "pack-signing.pub"); !copied) {
    return std::unexpected(copied.error());
  }
  auto text = write_bundle_index(*index);
  if (!text) return std::unexpected(text.error());
  if (auto written = internal::write_file(out / "bundle.json", internal::as_bytes(*text)); !written) {
    return std::unexpected(PackError::io(written.error()));
  }
  return index;
}

PackResult<BundleIndex> verify_bundle(const fs::path& dir) {
  auto manifest = load_manifest_dir(dir);
  if (!manifest) return std::unexpected(manifest.error());
  auto index_bytes = internal::read_file(dir / "bundle.json");
  if (!index_bytes) return std::unexpected(PackError::io(index_bytes.error()));
  auto index = read_bundle_index(internal::as_text(*index_bytes));
  if (!index) return index;

  if (sha256_hex(signed_payload(*manifest)) != index->manifest_sha256) {
    return std::unexpected(PackError::signature_invalid());
  }
  auto rebuilt = build_bundle_index(*manifest, index->target);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  if (included_differ(rebuilt->included, index->included) || excluded_differ(rebuilt->excluded, index->excluded)) {
    return std::unexpected(PackError::integrity_mismatch("bundle drifted from manifest"));
  }

  const fs::path packs = dir / "packs";
  for (const auto& included : index->included) {
    auto bytes = internal::read_file(packs / included.artifact_file);
    if (!bytes) {
      return std::unexpected(PackError::fetch_failed(fmt::format("missing bundled artifact for {}", included.id)));
    }
    if (!sha256_matches(*bytes, included.sha256)) return std::unexpected(PackError::integrity_mismatch(included.id));
  }
  for (const auto& excluded : index->excluded) {
    const PackEntry* pack = find_pack(*manifest, excluded.id);
    const PackArtifact* artifact = pack ? artifact_for(*pack, index->target) : nullptr;
    if (!artifact) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(packs / artifact_file_name(artifact->url), ec))) {
      return std::unexpected(PackError::integrity_mismatch(
          fmt::format("excluded pack `{}` must not be in the offline bundle", excluded.id)));
    }
  }
  return index;
}

}  // namespace vantorix::pack_manager
