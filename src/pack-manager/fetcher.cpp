#include <fmt/format.h>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"
#include "platform/platform.h"

namespace vantorix::pack_manager {

// A function-local static, so one HttpFetcher is built on first use, thread-safely, and shared by
// every later call.
std::shared_ptr<const Fetcher> internal::default_http_fetcher() {
  static const std::shared_ptr<const Fetcher> fetcher = std::make_shared<HttpFetcher>(5);
  return fetcher;
}

// The default reads the whole content through fetch, then reports it once with done equal to
// total.
PackResult<Bytes> Fetcher::fetch_with_progress(std::string_view url, const FetchProgress& progress,
                                               ByteCeiling ceiling) const {
  auto content = fetch(url, ceiling);
  if (!content) return content;
  const auto n = static_cast<std::uint64_t>(content->size());
  if (progress) progress(n, n);
  return content;
}

// The default holds the whole content in memory, writes it out and hashes the bytes it wrote; a
// failed fetch writes nothing.
PackResult<std::string> Fetcher::download_to_file(std::string_view url, const std::filesystem::path& dest,
                                                  const FetchProgress& progress, ByteCeiling ceiling) const {
  auto content = fetch(url, ceiling);
  if (!content) return std::unexpected(content.error());
  if (auto written = platform::write_whole_file(dest, *content); !written) {
    return std::unexpected(PackError::io(written.error()));
  }
  const auto n = static_cast<std::uint64_t>(content->size());
  if (progress) progress(n, n);
  return sha256_hex(*content);
}

namespace {

void no_progress(std::uint64_t, std::optional<std::uint64_t>) {}

// Opens a local source; a missing one is `not_found()`, anything else the system's error.
PackResult<platform::Fd> open_source(const std::filesystem::path& path, auto not_found) {
  auto fd = platform::open_regular_file(path);
  if (fd) return std::move(*fd);
  // Only NotFound is reworded through the callback; any other failure, such as a folder where a
  // file should be, stays an Io error.
  if (fd.error().kind() == base::IoErrorKind::NotFound) return std::unexpected(not_found());
  return std::unexpected(PackError::io(fd.error()));
}

PackResult<Bytes> read_local(const std::filesystem::path& path, ByteCeiling ceiling, auto not_found) {
  auto fd = open_source(path, not_found);
  if (!fd) return std::unexpected(fd.error());
  // With no ceiling the only limit is UINT64_MAX; a source over the ceiling comes back as an Io
  // error.
  auto bytes = platform::read_at_most(fd->get(), ceiling.value_or(UINT64_MAX), path);
  if (!bytes) return std::unexpected(PackError::io(bytes.error()));
  return std::move(*bytes);
}

// A local artifact is streamed to `dest` and hashed on the way, never held in memory.
PackResult<std::string> download_local(const std::filesystem::path& path, const std::filesystem::path& dest,
                                       const FetchProgress& progress, ByteCeiling ceiling, auto not_found) {
  auto fd = open_source(path, not_found);
  if (!fd) return std::unexpected(fd.error());
  auto copied = internal::copy_hashing(fd->get(), dest, ceiling);
  if (!copied) return std::unexpected(PackError::io(copied.error()));
  // copy_hashing stops one byte past a ceiling without failing, so an oversized artifact succeeds
  // here and is caught only by its digest.
  if (progress) progress(copied->bytes, copied->bytes);
  return std::move(copied->digest);
}

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::filesystem::path local_path(std::string_view url) {
  if (url.starts_with("file://")) url.remove_prefix(7);
  return std::filesystem::path(url);
}

}  // namespace

PackResult<Bytes> DirectFetcher::fetch(std::string_view url, ByteCeiling ceiling) const {
  if (is_http_url(url)) return internal::default_http_fetcher()->fetch_with_progress(url, no_progress, ceiling);
  // The url in the not-found message has its control characters escaped.
  return read_local(local_path(url), ceiling,
                    [&] { return PackError::fetch_failed(fmt::format("not found: {}", base::escape_controls(url))); });
}

PackResult<std::string> DirectFetcher::download_to_file(std::string_view url, const std::filesystem::path& dest,
                                                        const FetchProgress& progress, ByteCeiling ceiling) const {
  if (is_http_url(url)) {
    // As for a local file, the caller hears of the download once, when it is whole.
    auto digest = internal::default_http_fetcher()->download_to_file(url, dest, no_progress, ceiling);
    if (!digest) return digest;
    std::error_code ec;
    // The size is read back from the written file, because the HTTP download was given no progress
    // callback.
    const std::uint64_t n = std::filesystem::file_size(dest, ec);
    if (ec) return std::unexpected(PackError::io(base::IoError::from_error_code(ec)));
    if (progress) progress(n, n);
    return digest;
  }
  return download_local(local_path(url), dest, progress, ceiling,
                        [&] { return PackError::fetch_failed(fmt::format("not found: {}", base::escape_controls(url))); });
}

PackResult<Bytes> BundleFetcher::fetch(std::string_view url, ByteCeiling ceiling) const {
  // Only the url's last segment is used, whatever host or folder it names; a url ending in a
  // separator yields packs_dir_ itself, which cannot be opened as a regular file.
  const std::filesystem::path path = packs_dir_ / artifact_file_name(url);
  return read_local(path, ceiling, [&] {
    return PackError::fetch_failed(fmt::format("not in offline bundle: {}", base::display_path(path)));
  });
}

PackResult<std::string> BundleFetcher::download_to_file(std::string_view url, const std::filesystem::path& dest,
                                                        const FetchProgress& progress, ByteCeiling ceiling) const {
  const std::filesystem::path path = packs_dir_ / artifact_file_name(url);
  return download_local(path, dest, progress, ceiling, [&] {
    return PackError::fetch_failed(fmt::format("not in offline bundle: {}", base::display_path(path)));
  });
}

bool is_bundle_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link or a folder named bundle.json also
  // counts; on error the status reads as absent and the result is false.
  return std::filesystem::exists(std::filesystem::symlink_status(dir / "bundle.json", ec));
}

std::string artifact_file_name(std::string_view url) {
  // Either slash counts, so "a\\b/x.tar.zst" gives "x.tar.zst"; with no separator the whole url is
  // returned.
  auto separator = url.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? url : url.substr(separator + 1));
}

}  // namespace vantorix::pack_manager
