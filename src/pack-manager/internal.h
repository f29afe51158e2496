// Helpers shared by the pack manager's own files; not part of its interface.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager::internal {

// The most a manifest, a bundle index or a signer's key file may hold: real ones are a few
// KiB, and nothing that anyone can put in their place may fill the memory.
inline constexpr std::uint64_t kDocumentCeiling = std::uint64_t{16} << 20;

// The most bytes the source of an artifact of `size_bytes` may bring: twice the stated size
// and 64 MiB more, so that an origin whose stated size is a little off still installs (its
// digest decides) while an endless source stops early.
std::uint64_t artifact_ceiling(std::uint64_t size_bytes);

// An integrity check: `digest` (lower-case hexadecimal) against a manifest's `sha256` text,
// that text trimmed of white space, ASCII case ignored.
bool digest_matches(std::string_view digest, std::string_view expected);

// Readies libcrypto, once per process, for what is asked of it here: digests and signature
// checks. Each use calls it first. The system's OpenSSL configuration file, the error texts and
// the legacy tables of every cipher and digest name are not loaded (nothing here reads them,
// and they cost more than the check itself), and nothing is freed at exit.
void init_crypto();

// SHA-256 over bytes that come piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  // Starts again from no bytes.
  void reset();
  // The digest as 64 lower-case hexadecimal digits; ends the hashing.
  std::string hex();

 private:
  void* context_;
};

// What a copy wrote: the digest of its bytes and their number.
struct CopiedFile {
  std::string digest;
  std::uint64_t bytes = 0;
};

// Copies what `source` (an open descriptor) holds to `dest`, created or truncated, hashing it
// on the way. With a ceiling, at most `*ceiling` + 1 bytes are written: a source that holds
// more ends the copy early, and the digest, of the bytes written, then matches no content of
// at most `*ceiling` bytes.
base::IoResult<CopiedFile> copy_hashing(int source, const std::filesystem::path& dest,
                                        std::optional<std::uint64_t> ceiling);

// The digest of what `source` holds, read to its end or, with a ceiling, to at most
// `*ceiling` + 1 bytes (as `copy_hashing`, without writing anything).
base::IoResult<CopiedFile> hash_file(int source, std::optional<std::uint64_t> ceiling);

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
