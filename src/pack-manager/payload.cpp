// The signed payload: the manifest without its signature as compact JSON, keys in a fixed
// order, so that equal data always gives equal bytes.
#include <fmt/format.h>

#include "json/json.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

namespace {

// Every key goes through the JSON quoting helper, so escaping in the signed bytes matches what
// that helper produces.
void append_key(std::string& out, std::string_view key) {
  json::append_quoted(out, key);
  out.push_back(':');
}

void append_artifact(std::string& out, const PackArtifact& artifact) {
  out += '{';
  append_key(out, "url");
  json::append_quoted(out, artifact.url);
  out += ',';
  // Numbers are written as bare decimal without quotes, so a size of 1024 becomes 1024 rather than
  // "1024".
  append_key(out, "size_bytes");
  out += fmt::format("{}", artifact.size_bytes);
  out += ',';
  append_key(out, "sha256");
  json::append_quoted(out, artifact.sha256);
  out += ',';
  append_key(out, "chunk_hashes");
  out += '[';
  // Chunk hashes keep their vector order, so reordering them changes the signed bytes.
  for (std::size_t i = 0; i < artifact.chunk_hashes.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, artifact.chunk_hashes[i]);
  }
  out += "],";
  append_key(out, "engine_versions");
  out += '{';
  bool first = true;
  // std::map iterates in ascending key order, so engine versions come out sorted whatever order
  // the source text used.
  for (const auto& [name, version] : artifact.engine_versions) {
    if (!first) out += ',';
    first = false;
    append_key(out, name);
    json::append_quoted(out, version);
  }
  // Closes engine_versions, then the artifact object.
  out += "}}";
}

void append_pack(std::string& out, const PackEntry& pack) {
  out += '{';
  append_key(out, "id");
  json::append_quoted(out, pack.id);
  out += ',';
  append_key(out, "version");
  json::append_quoted(out, pack.version);
  out += ',';
  append_key(out, "artifacts");
  out += '{';
  bool first = true;
  // Artifacts are emitted sorted by target key, for the same reason as engine_versions.
  for (const auto& [target, artifact] : pack.artifacts) {
    if (!first) out += ',';
    first = false;
    append_key(out, target);
    append_artifact(out, artifact);
  }
  out += "},";
  append_key(out, "opt_in");
  out += pack.opt_in ? "true" : "false";
  out += ',';
  append_key(out, "cisco_origin");
  out += pack.cisco_origin ? "true" : "false";
  out += '}';
}

}  // namespace

// Field order is fixed here and the signature is left out, so a manifest with schema 2 and no
// packs always yields {"schema_version":2,"packs":[]}.
std::string signed_payload(const Manifest& manifest) {
  std::string out;
  out.reserve(128);
  out += '{';
  append_key(out, "schema_version");
  out += fmt::format("{}", manifest.schema_version);
  out += ',';
  append_key(out, "packs");
  out += '[';
  // Packs keep manifest order; moving one changes the payload.
  for (std::size_t i = 0; i < manifest.packs.size(); ++i) {
    if (i > 0) out += ',';
    append_pack(out, manifest.packs[i]);
  }
  out += "]}";
  return out;
}

}  // namespace vantorix::pack_manager
