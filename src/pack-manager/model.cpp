/*
 * Lookups over a parsed manifest: packs are searched in order by id, so the first duplicate wins,
 * and artifacts are found by exact target key; both return null when absent, and the pointers stay
 * valid only while the manifest is unchanged.
 */
#include <algorithm>

#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

const PackEntry* find_pack(const Manifest& manifest, std::string_view id) {
  auto it = std::ranges::find_if(manifest.packs, [&](const PackEntry& p) { return p.id == id; });
  return it == manifest.packs.end() ? nullptr : &*it;
}

const PackArtifact* artifact_for(const PackEntry& pack, std::string_view target) {
  // The map's key type is std::string with the default comparator, so the view is copied into a
  // string to look it up.
  auto it = pack.artifacts.find(std::string(target));
  return it == pack.artifacts.end() ? nullptr : &it->second;
}

std::string platform_target() { return "windows-x86_64"; }

}  // namespace vantorix::pack_manager
