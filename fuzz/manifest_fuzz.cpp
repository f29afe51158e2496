// Pack manifests on hostile text: the reader, the signed payload and verification.
// A manifest that reads must read back unchanged from its own signed payload, and the
// payload must be what verification checks (here against the built-in key, so it fails).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "pack-manager/pack_manager.h"

using namespace vantorix::pack_manager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const VerificationKey key = *parse_public_key(built_in_key_text());

  (void)parse_verified_manifest(std::span(data, size), key);
  auto manifest = parse_manifest(text);
  if (!manifest) {
    (void)fmt_pack_error(manifest.error());
    return 0;
  }
  // The payload is a compact object ending in "}"; with the signature added it is a
  // manifest text again.
  std::string payload = signed_payload(*manifest);
  if (payload.empty() || payload.back() != '}') std::abort();
  payload.pop_back();
  payload += ",\"signature\":" + vantorix::json::quoted(manifest->signature) + "}";
  auto again = parse_manifest(payload);
  if (!again || *again != *manifest) std::abort();

  for (const auto& pack : manifest->packs) {
    if (find_pack(*manifest, pack.id) == nullptr) std::abort();
    for (const auto& [target, artifact] : pack.artifacts) {
      if (artifact_for(pack, target) != &artifact) std::abort();
      (void)artifact_file_name(artifact.url);
    }
  }
  (void)included_packs(*manifest);
  if (auto index = build_bundle_index(*manifest, platform_target())) {
    auto written = write_bundle_index(*index);
    if (!written) std::abort();
    auto read_back = read_bundle_index(*written);
    if (!read_back || *read_back != *index) std::abort();
    (void)exclusion_notes(*index);
  }
  return 0;
}
