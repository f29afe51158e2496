/*
 * Provides the streaming pieces the fetchers build on: an OpenSSL EVP SHA-256 wrapper, a read loop
 * that hashes a descriptor up to one byte past an optional ceiling and can write each piece out,
 * and a ceiling derived from an artifact's declared size. copy_hashing streams into a destination
 * file while hashing; hash_file only hashes.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "pack-manager/internal.h"
#include "platform/platform.h"

namespace vantorix::pack_manager::internal {

// Allows twice the declared size plus 64 MiB of slack, so 10 MiB gives 88080384 bytes; sizes where
// that would overflow saturate at the uint64 maximum.
std::uint64_t artifact_ceiling(std::uint64_t size_bytes) {
  constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (size_bytes > (kMax - kSlack) / 2) return kMax;
  return 2 * size_bytes + kSlack;
}

Sha256::Sha256() {
  init_crypto();
  context_ = EVP_MD_CTX_new();
  reset();
}

void Sha256::reset() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

// Finalises the context, so hashing again needs reset first; each byte becomes two lowercase hex
// digits, high nibble first.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

namespace {

// Reads `source` to its end or to one byte past the ceiling, hashing it and handing each
// piece to `write_fd` unless it is -1.
base::IoResult<CopiedFile> read_hashing(int source, std::optional<std::uint64_t> ceiling, int write_fd) {
  // Reading one byte past the ceiling lets callers tell "at the ceiling" from "over it": a ceiling
  // of 1000 allows 1001 bytes. With no ceiling, or one at the maximum, the +1 is skipped so it
  // cannot wrap to zero.
  const std::uint64_t most = ceiling && *ceiling < std::numeric_limits<std::uint64_t>::max()
                                 ? *ceiling + 1
                                 : std::numeric_limits<std::uint64_t>::max();
  Sha256 sha;
  CopiedFile copied;
  std::uint8_t buffer[65536];
  while (copied.bytes < most) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, most - copied.bytes));
    const ssize_t n = ::read(source, buffer, want);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return std::unexpected(base::IoError::from_errno());
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> piece(buffer, static_cast<std::size_t>(n));
    if (write_fd >= 0) {
      if (auto written = platform::write_all(write_fd, piece); !written) {
        return std::unexpected(written.error());
      }
    }
    // Each piece is written before it is hashed, so a write failure returns with no digest.
    sha.update(piece);
    copied.bytes += static_cast<std::uint64_t>(n);
  }
  copied.digest = sha.hex();
  return copied;
}

}  // namespace

base::IoResult<CopiedFile> copy_hashing(int source, const std::filesystem::path& dest,
                                        std::optional<std::uint64_t> ceiling) {
  // The destination is created or truncated before any byte is read.
  platform::Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return std::unexpected(base::IoError::from_errno());
  auto copied = read_hashing(source, ceiling, out.get());
  if (!copied) return copied;
  // The close result is checked, so an error on close fails the copy.
  if (auto closed = platform::close_reporting(std::move(out)); !closed) {
    return std::unexpected(closed.error());
  }
  return copied;
}

base::IoResult<CopiedFile> hash_file(int source, std::optional<std::uint64_t> ceiling) {
  return read_hashing(source, ceiling, -1);
}

}  // namespace vantorix::pack_manager::internal
