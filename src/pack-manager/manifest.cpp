// Reading manifest texts (object and array forms) and trusting them.
#include "json/json.h"
#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

namespace {

// The only schema version accepted; it is compared only after the whole text has been read.
constexpr std::uint32_t kSchemaVersion = 2;

json::Result<PackArtifact> read_artifact(json::Reader& r) {
  // Case numbers in the callback follow the positions in this array, so the two must be reordered
  // together. Defaulted fields may be absent and then keep the value they have in a fresh
  // PackArtifact.
  static constexpr json::Field fields[] = {
      {"url", json::Presence::Required},
      {"size_bytes", json::Presence::Required},
      {"sha256", json::Presence::Required},
      {"chunk_hashes", json::Presence::Defaulted},
      {"engine_versions", json::Presence::Defaulted},
  };
  PackArtifact artifact;
  auto done = r.read_record("struct PackArtifact", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_string(), artifact.url);
      // A 64-bit unsigned read: the tests show 18446744073709551615 accepted and -1 or 1.0
      // rejected.
      case 1: return json::store(r.read_unsigned(64), artifact.size_bytes);
      case 2: return json::store(r.read_string(), artifact.sha256);
      case 3: return json::store(r.read_string_list(), artifact.chunk_hashes);
      default: return json::store(r.read_string_map(), artifact.engine_versions);
    }
  });
  if (!done) return std::unexpected(done.error());
  return artifact;
}

json::Result<PackEntry> read_pack(json::Reader& r) {
  static constexpr json::Field fields[] = {
      {"id", json::Presence::Required},
      {"version", json::Presence::Required},
      {"artifacts", json::Presence::Required},
      {"opt_in", json::Presence::Defaulted},
      {"cisco_origin", json::Presence::Defaulted},
  };
  PackEntry pack;
  auto done = r.read_record("struct PackEntry", fields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0: return json::store(r.read_string(), pack.id);
      case 1: return json::store(r.read_string(), pack.version);
      case 2:
        pack.artifacts.clear();
        // Each key of the artifacts object is a target name, and its value is read as a whole
        // artifact record through the same reader before the next key.
        return r.read_map([&](std::string target) -> json::Result<void> {
          auto artifact = read_artifact(r);
          if (!artifact) return std::unexpected(artifact.error());
          pack.artifacts.insert_or_assign(std::move(target), std::move(*artifact));  // a later key wins
          return {};
        });
      case 3: return json::store(r.read_bool(), pack.opt_in);
      default: return json::store(r.read_bool(), pack.cisco_origin);
    }
  });
  if (!done) return std::unexpected(done.error());
  return pack;
}

}  // namespace

PackResult<Manifest> internal::parse_manifest_text(std::string_view utf8_text, bool signature_required) {
  // Not static, unlike the nested field tables, because the signature's presence depends on the
  // argument.
  const json::Field fields[] = {
      {"schema_version", json::Presence::Required},
      {"packs", json::Presence::Required},
      {"signature", signature_required ? json::Presence::Required : json::Presence::Defaulted},
  };
  auto read = json::read_document(utf8_text, [&](json::Reader& r) -> json::Result<Manifest> {
    Manifest manifest;
    auto done = r.read_record("struct Manifest", fields, [&](std::size_t i) -> json::Result<void> {
      switch (i) {
        case 0: {
          // Read as 32 bits so values above 4294967295 fail with a position; the cast below then
          // cannot truncate.
          auto version = r.read_unsigned(32);
          if (!version) return std::unexpected(version.error());
          manifest.schema_version = static_cast<std::uint32_t>(*version);
          return {};
        }
        case 1:
          manifest.packs.clear();
          // Packs keep the order they have in the array.
          return r.read_array([&]() -> json::Result<void> {
            auto pack = read_pack(r);
            if (!pack) return std::unexpected(pack.error());
            manifest.packs.push_back(std::move(*pack));
            return {};
          });
        default: return json::store(r.read_string(), manifest.signature);
      }
    });
    if (!done) return std::unexpected(done.error());
    return manifest;
  });
  // Reader errors keep their message, line and column in the PackError.
  if (!read) return std::unexpected(PackError::json(read.error().message, read.error().line, read.error().column));
  // Checked only after a complete read, so a syntax or missing-field error is reported in
  // preference to a schema mismatch.
  if (read->schema_version != kSchemaVersion) {
    return std::unexpected(PackError::schema_mismatch(kSchemaVersion, read->schema_version));
  }
  return std::move(*read);
}

// Requires the signature field but does not verify it.
PackResult<Manifest> parse_manifest(std::string_view utf8_text) {
  return internal::parse_manifest_text(utf8_text, /*signature_required=*/true);
}

PackResult<Manifest> parse_verified_manifest(std::span<const std::uint8_t> bytes, const VerificationKey& key) {
  const std::string_view text = internal::as_text(bytes);
  // UTF-8 is checked before parsing and reported as a fetch failure, not as a JSON error.
  if (!base::is_valid_utf8(text)) return std::unexpected(PackError::fetch_failed("manifest is not valid UTF-8"));
  auto manifest = parse_manifest(text);
  if (!manifest) return manifest;
  // The signature is checked against signed_payload, the manifest re-serialised from its values,
  // not against the raw bytes. Reformatting a signed text therefore leaves it valid, while any
  // changed value breaks it. Schema mismatches have already been rejected inside parse_manifest.
  if (auto verified = verify_signature(manifest->signature, signed_payload(*manifest), key); !verified) {
    return std::unexpected(verified.error());
  }
  return manifest;
}

}  // namespace vantorix::pack_manager
