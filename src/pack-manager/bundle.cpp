// Offline bundles: built from a pack source folder, verified against their own manifest.
#include <unistd.h>

#include <fmt/format.h>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"
#include "platform/platform.h"

namespace vantorix::pack_manager {

namespace fs = std::filesystem;

namespace {

PackError io_error(const std::error_code& ec) { return PackError::io(base::IoError::from_error_code(ec)); }

// Copying a file onto itself (a bundle rebuilt in place) leaves it as it is.
PackResult<void> copy_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::equivalent(from, to, ec)) return {};
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// Two packs whose artifacts share a file name would share one file in "packs": the later
// one would replace the earlier. (The same artifact named twice is harmless.)
PackResult<void> refuse_shared_artifact_files(const BundleIndex& index) {
  for (std::size_t i = 0; i < index.included.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (index.included[j].artifact_file == index.included[i].artifact_file &&
          index.included[j].sha256 != index.included[i].sha256) {
        return std::unexpected(PackError::io(base::IoError::custom(
            base::IoErrorKind::InvalidInput,
            fmt::format("packs `{}` and `{}` both name the artifact file `{}`; an offline bundle "
                        "keeps one file per name",
                        index.included[j].id, index.included[i].id,
                        base::escape_controls(index.included[i].artifact_file)))));
      }
    }
  }
  return {};
}

// Brings one artifact into "packs": fetched under a temporary name, checked, then renamed,
// so the file at `artifact_file` is always a whole, checked artifact (or what was there).
PackResult<void> bundle_artifact(const PackArtifact& artifact, const IncludedPack& included,
                                 const fs::path& packs) {
  const fs::path final_path = packs / included.artifact_file;
  const fs::path temporary =
      packs / fmt::format(".{}.{}.part", included.artifact_file, ::getpid());
  auto discard = [&](PackError error) -> PackResult<void> {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(std::move(error));
  };
  auto digest = DirectFetcher().download_to_file(
      artifact.url, temporary, [](std::uint64_t, std::optional<std::uint64_t>) {},
      internal::artifact_ceiling(artifact.size_bytes));
  if (!digest) return discard(digest.error());
  if (!internal::digest_matches(*digest, artifact.sha256)) return discard(PackError::integrity_mismatch(included.id));
  std::error_code ec;
  fs::rename(temporary, final_path, ec);
  if (ec) return discard(io_error(ec));
  return {};
}

}  // namespace

PackResult<Manifest> load_manifest_dir(const fs::path& dir) {
  auto key_bytes = platform::read_regular_file(dir / "pack-signing.pub", internal::kDocumentCeiling);
  if (!key_bytes) return std::unexpected(PackError::io(key_bytes.error()));
  const std::string_view key_text = internal::as_text(*key_bytes);
  if (!base::is_valid_utf8(key_text)) {
    return std::unexpected(
        PackError::io(base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  }
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto manifest_bytes = platform::read_regular_file(dir / "manifest.json", internal::kDocumentCeiling);
  if (!manifest_bytes) return std::unexpected(PackError::io(manifest_bytes.error()));
  return parse_verified_manifest(*manifest_bytes, *key);
}

PackResult<BundleIndex> build_bundle(const fs::path& source, const fs::path& out) {
  auto manifest = load_manifest_dir(source);
  if (!manifest) return std::unexpected(manifest.error());
  const std::string target = platform_target();
  auto index = build_bundle_index(*manifest, target);
  if (!index) return index;
  if (auto unique = refuse_shared_artifact_files(*index); !unique) return std::unexpected(unique.error());

  // A rebuild over another bundle first takes away its index, so that a rebuild that fails
  // part-way never leaves a folder that passes for a complete bundle. A bundle rebuilt in
  // place keeps it: every file written there is checked against that same manifest first.
  std::error_code ec;
  const bool in_place = fs::equivalent(source, out, ec);
  ec.clear();
  if (!in_place && !fs::remove(out / "bundle.json", ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error(ec));
  }
  const fs::path packs = out / "packs";
  fs::create_directories(packs, ec);
  if (ec) return std::unexpected(io_error(ec));

  for (const auto& included : index->included) {
    const PackArtifact* artifact = artifact_for(*find_pack(*manifest, included.id), target);
    if (auto brought = bundle_artifact(*artifact, included, packs); !brought) {
      return std::unexpected(brought.error());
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
  if (auto written = platform::write_whole_file(out / "bundle.json", internal::as_bytes(*text)); !written) {
    return std::unexpected(PackError::io(written.error()));
  }
  return index;
}

PackResult<BundleIndex> verify_bundle(const fs::path& dir) {
  auto manifest = load_manifest_dir(dir);
  if (!manifest) return std::unexpected(manifest.error());
  auto index_bytes = platform::read_regular_file(dir / "bundle.json", internal::kDocumentCeiling);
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
    auto missing = [&] {
      return PackError::fetch_failed(fmt::format("missing bundled artifact for {}", included.id));
    };
    // The lockstep test above makes sure the manifest names this pack's artifact.
    const PackArtifact* artifact = artifact_for(*find_pack(*manifest, included.id), index->target);
    auto file = platform::open_regular_file(packs / included.artifact_file);
    if (!file) return std::unexpected(missing());
    // Hashed as it is read, and never more of it than its stated size allows.
    auto hashed = internal::hash_file(file->get(), internal::artifact_ceiling(artifact->size_bytes));
    if (!hashed) return std::unexpected(missing());
    if (!internal::digest_matches(hashed->digest, included.sha256)) {
      return std::unexpected(PackError::integrity_mismatch(included.id));
    }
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
