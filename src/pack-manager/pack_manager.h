// The pack manager: signed pack manifests, their verification and per-origin cache,
// the fetchers that bring manifests and pack artifacts from an HTTPS server, a local
// folder or an offline bundle, and offline bundles (index, build, verify).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"

namespace vantorix::pack_manager {

using Bytes = std::vector<std::uint8_t>;

// ---- errors --------------------------------------------------------------

enum class PackErrorKind {
  SchemaMismatch,
  PackNotFound,
  UnsafePathComponent,
  NoArtifactForPlatform,
  IntegrityMismatch,
  SignatureInvalid,
  MalformedPublicKey,
  FetchFailed,
  Json,
  Io,
};

// Every failure inside the pack manager. Outside it, only its display text travels.
class PackError {
 public:
  static PackError schema_mismatch(std::uint32_t expected, std::uint32_t found);
  static PackError pack_not_found(std::string id);
  static PackError unsafe_path_component(std::string component);
  static PackError no_artifact_for_platform(std::string what);
  static PackError integrity_mismatch(std::string what);
  static PackError signature_invalid();
  static PackError malformed_public_key();
  static PackError fetch_failed(std::string what);
  // A JSON reader error; `line` 0 means the error has no position.
  static PackError json(std::string message, std::size_t line, std::size_t column);
  static PackError io(base::IoError error);

  PackErrorKind kind() const { return kind_; }
  // The carried text: pack id, description, or the JSON reader's message.
  const std::string& text() const { return text_; }
  std::uint32_t expected() const { return expected_; }
  std::uint32_t found() const { return found_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  const std::optional<base::IoError>& io_error() const { return io_; }

 private:
  PackErrorKind kind_ = PackErrorKind::Io;
  std::string text_;
  std::uint32_t expected_ = 0;
  std::uint32_t found_ = 0;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::optional<base::IoError> io_;
};

std::string fmt_pack_error(const PackError& error);

template <class T>
using PackResult = std::expected<T, PackError>;

// ---- manifest model ------------------------------------------------------

struct PackArtifact {
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::vector<std::string> chunk_hashes;
  std::map<std::string, std::string> engine_versions;  // keys in ascending byte order
  bool operator==(const PackArtifact&) const = default;
};

struct PackEntry {
  std::string id;
  std::string version;
  std::map<std::string, PackArtifact> artifacts;  // by platform target, ascending byte order
  bool opt_in = false;
  bool cisco_origin = false;
  bool operator==(const PackEntry&) const = default;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::vector<PackEntry> packs;
  std::string signature;  // base64, as read (not trimmed)
  bool operator==(const Manifest&) const = default;
};

// The first pack with exactly this id, or null.
const PackEntry* find_pack(const Manifest& manifest, std::string_view id);
// The artifact stored under exactly this target key, or null.
const PackArtifact* artifact_for(const PackEntry& pack, std::string_view target);
// "windows-x86_64": the artifact key this system installs and bundles.
std::string platform_target();

// ---- manifest text and signed payload ------------------------------------

// Reads a manifest text (object or array forms); schema 2 only.
PackResult<Manifest> parse_manifest(std::string_view utf8_text);
// The canonical compact JSON of the manifest without its signature: the bytes that are signed.
std::string signed_payload(const Manifest& manifest);

class VerificationKey;
// UTF-8, then the text, then the schema, then the signature.
PackResult<Manifest> parse_verified_manifest(std::span<const std::uint8_t> bytes,
                                             const VerificationKey& key);

// ---- signatures and digests ----------------------------------------------

// An Ed25519 public key whose encoding decodes to a curve point.
class VerificationKey {
 public:
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  friend PackResult<VerificationKey> parse_public_key(std::string_view text);
  std::array<std::uint8_t, 32> bytes_{};
};

// 64 hex digits (either case), white space around allowed.
PackResult<VerificationKey> parse_public_key(std::string_view text);
// Standard base64; trailing "=" of any number, leftover bits dropped unchecked.
std::optional<Bytes> decode_base64(std::string_view text);
// Cofactorless Ed25519 verification with S < L required.
PackResult<void> verify_signature(std::string_view signature_text, std::string_view payload,
                                  const VerificationKey& key);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// Compares with `expected` trimmed, ignoring ASCII case.
bool sha256_matches(std::span<const std::uint8_t> bytes, std::string_view expected);

// ---- fetchers ------------------------------------------------------------

// Lent to a fetch: bytes done so far and the total once known.
using FetchProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// The most bytes a fetch takes from its source; none: as many as the source holds. What a
// source brings is not trusted until its signature or digest is checked, so the callers
// that know how much to expect bound it.
using ByteCeiling = std::optional<std::uint64_t>;

// How manifests and artifacts are fetched. Implementations keep nothing between calls.
// Local sources must be regular files (a FIFO or a device is refused, never waited on).
// With a ceiling, `fetch` and `fetch_with_progress` fail when the source holds more, and
// `download_to_file` stops after `*ceiling` + 1 bytes, whose digest then matches no content
// of at most `*ceiling` bytes, so the caller's digest check refuses it.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual PackResult<Bytes> fetch(std::string_view url, ByteCeiling ceiling = {}) const = 0;
  // Default: `fetch`, then one progress report (n, n).
  virtual PackResult<Bytes> fetch_with_progress(std::string_view url,
                                                const FetchProgress& progress,
                                                ByteCeiling ceiling = {}) const;
  // Default: `fetch`, written whole to `dest`, then one report (n, n); returns the digest.
  // A partly written `dest` stays for the caller to remove.
  virtual PackResult<std::string> download_to_file(std::string_view url,
                                                   const std::filesystem::path& dest,
                                                   const FetchProgress& progress,
                                                   ByteCeiling ceiling = {}) const;
};

// Local paths and "file://" URLs; http(s) URLs go to the HTTP fetcher. A download is
// streamed to `dest` and hashed on the way, then reported once as (n, n).
class DirectFetcher final : public Fetcher {
 public:
  PackResult<Bytes> fetch(std::string_view url, ByteCeiling ceiling = {}) const override;
  PackResult<std::string> download_to_file(std::string_view url, const std::filesystem::path& dest,
                                           const FetchProgress& progress,
                                           ByteCeiling ceiling = {}) const override;
};

// Reads the file named by the URL's last path segment from an offline bundle's "packs";
// downloads are streamed as for DirectFetcher.
class BundleFetcher final : public Fetcher {
 public:
  explicit BundleFetcher(std::filesystem::path packs_dir) : packs_dir_(std::move(packs_dir)) {}
  PackResult<Bytes> fetch(std::string_view url, ByteCeiling ceiling = {}) const override;
  PackResult<std::string> download_to_file(std::string_view url, const std::filesystem::path& dest,
                                           const FetchProgress& progress,
                                           ByteCeiling ceiling = {}) const override;
  const std::filesystem::path& packs_dir() const { return packs_dir_; }

 private:
  std::filesystem::path packs_dir_;
};

// True when `dir`/"bundle.json" exists (as anything).
bool is_bundle_dir(const std::filesystem::path& dir);

// ---- manifest loading and cache ------------------------------------------

// The pack origin used when none is named (a build setting).
std::string default_pack_origin();
// The manifest signer's public key built into the program, as 64 lower-case hex digits: the
// configured key in the shipped program, the build tree's test key in test programs.
std::string_view built_in_key_text();

// Verified manifests per origin: 300 s for an https origin, 5 s for a folder, in whole
// seconds. The lock is never held while fetching or verifying.
class ManifestCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Settings {
    Clock now;                                    // the monotonic clock
    std::shared_ptr<const Fetcher> https_fetcher;  // fetches "{origin}/manifest.json"
    std::string key_text;                         // the trusted signer's key
  };

  // The steady clock, the HTTP fetcher and the built-in key.
  ManifestCache();
  explicit ManifestCache(Settings settings);
  ~ManifestCache();
  ManifestCache(const ManifestCache&) = delete;
  ManifestCache& operator=(const ManifestCache&) = delete;

  // The verified manifest of `origin` (a copy), or the failure's message text.
  std::expected<Manifest, std::string> load(const std::filesystem::path& origin);

 private:
  struct State;
  Settings settings_;
  std::unique_ptr<State> state_;
};

// `load` of the process-wide cache.
std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& origin);

// ---- offline bundles -----------------------------------------------------

enum class ExclusionReason : std::uint8_t { CiscoOrigin, OptIn };

struct IncludedPack {
  std::string id;
  std::string version;
  std::string artifact_file;
  std::string sha256;
  bool operator==(const IncludedPack&) const = default;
};

struct ExcludedPack {
  std::string id;
  ExclusionReason reason = ExclusionReason::OptIn;
  bool operator==(const ExcludedPack&) const = default;
};

struct BundleIndex {
  std::uint32_t format_version = 1;
  std::string target;
  std::string manifest_sha256;
  std::vector<IncludedPack> included;
  std::vector<ExcludedPack> excluded;
  bool operator==(const BundleIndex&) const = default;
};

// Packs neither opt-in nor of Cisco origin, in manifest order.
std::vector<const PackEntry*> included_packs(const Manifest& manifest);
// The part of `url` after its last "/" or "\".
std::string artifact_file_name(std::string_view url);
PackResult<BundleIndex> build_bundle_index(const Manifest& manifest, std::string_view target);
// The indented text of "bundle.json".
PackResult<std::string> write_bundle_index(const BundleIndex& index);
PackResult<BundleIndex> read_bundle_index(std::string_view text);
// One note per distinct exclusion reason, in order of first occurrence.
std::vector<std::string_view> exclusion_notes(const BundleIndex& index);
bool included_differ(std::span<const IncludedPack> a, std::span<const IncludedPack> b);
bool excluded_differ(std::span<const ExcludedPack> a, std::span<const ExcludedPack> b);

// The manifest of `dir`, verified against `dir`/"pack-signing.pub".
PackResult<Manifest> load_manifest_dir(const std::filesystem::path& dir);
// Builds an offline bundle in `out` from a pack source folder; "bundle.json" comes last.
PackResult<BundleIndex> build_bundle(const std::filesystem::path& source,
                                     const std::filesystem::path& out);
PackResult<BundleIndex> verify_bundle(const std::filesystem::path& dir);

// ---- HTTP fetcher ----------------------------------------------------------

// Response header fields as received; names compare without ASCII case.
struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field named `name`, or none.
  std::optional<std::string_view> find(std::string_view name) const;
};

// The resource's whole size announced by a response: Content-Length of a 200, the part
// after the last "/" of a 206's Content-Range; none for other statuses or unreadable text.
std::optional<std::uint64_t> total_length(const HttpHeaders& response, std::uint32_t status);

struct HttpFetcherOptions {
  // A CA certificate (PEM) trusted besides the system's roots; only tests set it.
  std::filesystem::path extra_ca_file;
  // An attempt whose connection sends nothing for this long ends like a broken connection.
  std::chrono::seconds stall_timeout{30};
};

// http(s) fetches with resumable ranged downloads: every attempt is a fresh request
// for "bytes={held}-"; attempts that bring nothing new are retried after a growing
// pause, `max_stalled_retries` times in a row at most.
class HttpFetcher final : public Fetcher {
 public:
  explicit HttpFetcher(std::uint32_t max_stalled_retries, HttpFetcherOptions options = {});

  PackResult<Bytes> fetch(std::string_view url, ByteCeiling ceiling = {}) const override;
  PackResult<Bytes> fetch_with_progress(std::string_view url, const FetchProgress& progress,
                                        ByteCeiling ceiling = {}) const override;
  // `dest` is created or truncated first and stays after a failure; returns the digest.
  PackResult<std::string> download_to_file(std::string_view url,
                                           const std::filesystem::path& dest,
                                           const FetchProgress& progress,
                                           ByteCeiling ceiling = {}) const override;

  std::uint32_t max_stalled_retries() const { return max_stalled_retries_; }

 private:
  std::uint32_t max_stalled_retries_;
  HttpFetcherOptions options_;
};

// ---- pack installation -----------------------------------------------------

// A shared lock on one version of a pack, held while engines of that version's folder may
// run. An installation never moves a version folder aside while anyone, in this process or
// another, holds such a lock on it. It is a lock on a file beside the version folder (so a
// swap of the folder does not move it), opened anew for each holder: two holders in one
// process count apart. Released when dropped.
class PackLock {
 public:
  PackLock() = default;
  explicit PackLock(platform::Fd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.get() >= 0; }
  // Becomes the only holder, without waiting; true when it has. When others hold the lock it
  // stays shared (false).
  bool try_make_exclusive();
  // Back to a shared lock after `try_make_exclusive`.
  void make_shared();
  void release() { fd_.close(); }

 private:
  platform::Fd fd_;
};

struct InstalledPack {
  InstalledPack(std::string id_, std::string version_, std::filesystem::path dir_, PackLock lock_ = {})
      : id(std::move(id_)), version(std::move(version_)), dir(std::move(dir_)), lock(std::move(lock_)) {}

  std::string id;
  std::string version;
  std::filesystem::path dir;  // packs dir / id / version
  // Held from before the installed test: keep it while engines of `dir` run.
  PackLock lock;
  bool operator==(const InstalledPack& other) const {
    return id == other.id && version == other.version && dir == other.dir;
  }
};

// Makes the pack `id` of `manifest` present under `packs_dir`/id/version: nothing to do
// when its marker names the artifact's digest; otherwise download, check the digest,
// unpack into a staging folder beside it and move that into place with one rename. The
// version's lock is taken before the marker is read and handed back with the result; an
// outdated folder is moved aside only when no one else holds that lock (else it stays in
// use, the new content is discarded, and a later call tries again).
PackResult<InstalledPack> install_pack(const Manifest& manifest, std::string_view id,
                                       const Fetcher& fetcher,
                                       const std::filesystem::path& packs_dir,
                                       const FetchProgress& progress);

}  // namespace vantorix::pack_manager
