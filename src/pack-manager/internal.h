// Helpers shared by the pack manager's own files; not part of its interface.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/base.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager::internal {

// The whole file, or the system's error.
base::IoResult<Bytes> read_file(const std::filesystem::path& path);
// Creates or truncates `path` and writes all of `bytes`.
base::IoResult<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The HTTP fetcher with five stalled retries, as every http(s) fetch uses it.
std::shared_ptr<const Fetcher> default_http_fetcher();

}  // namespace vantorix::pack_manager::internal

namespace vantorix::pack_manager::internal {
// `parse_manifest` that, for the signing tool, may also take a text without "signature".
PackResult<Manifest> parse_manifest_text(std::string_view utf8_text, bool signature_required);
}  // namespace vantorix::pack_manager::internal

namespace vantorix::pack_manager::detail {
// S < L for the 32 little-endian bytes of a signature's S. Decided here, not left to the
// curve library, so that the acceptance rules do not hang on one library version.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s);
// The 64 bytes of a signature text (trimmed base64) whose S passes `scalar_is_canonical`.
std::optional<Bytes> decode_signature(std::string_view text);
}  // namespace vantorix::pack_manager::detail
