/*
 * Builds PackError values through one factory per kind, each setting the kind and only the fields
 * that kind uses, and turns any PackError into a one-line message with fmt_pack_error. Each case
 * in the switch reads back exactly the fields its factory filled, so a new kind needs both a
 * factory and a case there.
 */
#include <fmt/format.h>

#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

PackError PackError::schema_mismatch(std::uint32_t expected, std::uint32_t found) {
  PackError e;
  e.kind_ = PackErrorKind::SchemaMismatch;
  e.expected_ = expected;
  e.found_ = found;
  return e;
}

// Expands to a factory that stores the kind and moves the given text in; the five uses below share
// this shape.
#define VANTORIX_TEXT_ERROR(name, kind)        \
  PackError PackError::name(std::string text) { \
    PackError e;                                \
    e.kind_ = PackErrorKind::kind;              \
    e.text_ = std::move(text);                  \
    return e;                                   \
  }
VANTORIX_TEXT_ERROR(pack_not_found, PackNotFound)
VANTORIX_TEXT_ERROR(unsafe_path_component, UnsafePathComponent)
VANTORIX_TEXT_ERROR(no_artifact_for_platform, NoArtifactForPlatform)
VANTORIX_TEXT_ERROR(integrity_mismatch, IntegrityMismatch)
VANTORIX_TEXT_ERROR(fetch_failed, FetchFailed)
#undef VANTORIX_TEXT_ERROR

PackError PackError::signature_invalid() {
  PackError e;
  e.kind_ = PackErrorKind::SignatureInvalid;
  return e;
}

PackError PackError::malformed_public_key() {
  PackError e;
  e.kind_ = PackErrorKind::MalformedPublicKey;
  return e;
}

// A line of zero means the error carries no position; fmt_pack_error then prints the message
// alone.
PackError PackError::json(std::string message, std::size_t line, std::size_t column) {
  PackError e;
  e.kind_ = PackErrorKind::Json;
  e.text_ = std::move(message);
  e.line_ = line;
  e.column_ = column;
  return e;
}

PackError PackError::io(base::IoError error) {
  PackError e;
  e.kind_ = PackErrorKind::Io;
  e.io_ = std::move(error);
  return e;
}

// Text fields go to fmt::format as arguments, never as the format string, so braces in them print
// as they are: fetch_failed("not found: /x {}") gives "fetch failed: not found: /x {}".
std::string fmt_pack_error(const PackError& error) {
  switch (error.kind()) {
    case PackErrorKind::SchemaMismatch:
      return fmt::format("manifest schema mismatch: app expects v{}, manifest is v{}",
                         error.expected(), error.found());
    case PackErrorKind::PackNotFound:
      return fmt::format("pack `{}` not found in manifest", error.text());
    case PackErrorKind::UnsafePathComponent:
      return fmt::format("manifest names an unsafe path component: `{}`", error.text());
    case PackErrorKind::NoArtifactForPlatform:
      return fmt::format("no artifact for platform `{}`", error.text());
    case PackErrorKind::IntegrityMismatch:
      return fmt::format("integrity check failed for pack `{}` (sha256 mismatch)", error.text());
    case PackErrorKind::SignatureInvalid:
      return "manifest signature is invalid or untrusted";
    case PackErrorKind::MalformedPublicKey:
      return "malformed Ed25519 public key";
    case PackErrorKind::FetchFailed:
      return fmt::format("fetch failed: {}", error.text());
    case PackErrorKind::Json:
      if (error.line() == 0) return error.text();
      return fmt::format("{} at line {} column {}", error.text(), error.line(), error.column());
    case PackErrorKind::Io:
      // An Io error with no IoError stored yields an empty message.
      return error.io_error() ? error.io_error()->text() : std::string();
  }
  // Reached only for a kind value outside the enumerators, which gets an empty string.
  return {};
}

}  // namespace vantorix::pack_manager
