// The offline bundle's index: derived from a manifest, compared, and explained.
#include <fmt/format.h>

#include <algorithm>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

namespace {
// Maps each exclusion reason to the note shown for it; a value outside the two listed cases falls
// through to the empty view.
std::string_view exclusion_note(ExclusionReason reason) {
  switch (reason) {
    case ExclusionReason::CiscoOrigin:
      return "H.264 (MP4) export needs a one-time download of Cisco's OpenH264 \u2014 not included in the "
             "offline bundle (Cisco's license forbids rebundling)";
    case ExclusionReason::OptIn:
      return "EPS/PS rendering uses the optional Ghostscript pack (AGPL) \u2014 not in the offline bundle; "
             "enable + fetch it explicitly";
  }
  return {};
}
}  // namespace

// Keeps pointers into manifest.packs, in manifest order, for packs with neither flag set; they
// stay valid only while that manifest is neither moved nor changed.
std::vector<const PackEntry*> included_packs(const Manifest& manifest) {
  std::vector<const PackEntry*> packs;
  for (const auto& pack : manifest.packs) {
    if (!pack.opt_in && !pack.cisco_origin) packs.push_back(&pack);
  }
  return packs;
}

// Fails on the first included pack that has no artifact for target, before any exclusion is
// recorded. A pack with both flags is excluded once, under the first branch's reason, because
// cisco_origin is tested before opt_in. The manifest digest ties the index to the exact signed
// manifest it came from.
PackResult<BundleIndex> build_bundle_index(const Manifest& manifest, std::string_view target) {
  BundleIndex index;
  for (const PackEntry* pack : included_packs(manifest)) {
    const PackArtifact* artifact = artifact_for(*pack, target);
    if (!artifact) {
      return std::unexpected(PackError::no_artifact_for_platform(fmt::format("{} for {}", pack->id, target)));
    }
    index.included.push_back(
        IncludedPack{pack->id, pack->version, artifact_file_name(artifact->url), artifact->sha256});
  }
  for (const auto& pack : manifest.packs) {
    if (pack.cisco_origin) {
      index.excluded.push_back(ExcludedPack{pack.id, ExclusionReason::CiscoOrigin});
    } else if (pack.opt_in) {
      index.excluded.push_back(ExcludedPack{pack.id, ExclusionReason::OptIn});
    }
  }
  index.format_version = 1;
  index.target = std::string(target);
  index.manifest_sha256 = sha256_hex(signed_payload(manifest));
  return index;
}

// One note per distinct reason, in the order reasons first appear: excluded reasons OptIn, OptIn
// give a single note.
std::vector<std::string_view> exclusion_notes(const BundleIndex& index) {
  std::vector<std::string_view> notes;
  std::vector<ExclusionReason> seen;
  for (const auto& excluded : index.excluded) {
    if (std::ranges::find(seen, excluded.reason) != seen.end()) continue;
    seen.push_back(excluded.reason);
    notes.push_back(exclusion_note(excluded.reason));
  }
  return notes;
}

// Element-wise and order-sensitive, so the same packs in another order count as different; a
// rebuilt index matches only because build_bundle_index always walks the manifest in its own
// order.
bool included_differ(std::span<const IncludedPack> a, std::span<const IncludedPack> b) {
  return !std::ranges::equal(a, b);
}

bool excluded_differ(std::span<const ExcludedPack> a, std::span<const ExcludedPack> b) {
  return !std::ranges::equal(a, b);
}

}  // namespace vantorix::pack_manager
