#include <fmt/format.h>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

std::shared_ptr<const Fetcher> internal::default_http_fetcher() {
  static const std::shared_ptr<const Fetcher> fetcher = std::make_shared<HttpFetcher>(5);
  return fetcher;
}

PackResult<Bytes> Fetcher::fetch_with_progress(std::string_view url, const FetchProgress& progress) const {
  auto content = fetch(url);
  if (!content) return content;
  const auto n = static_cast<std::uint64_t>(content->size());
  if (progress) progress(n, n);
  return content;
}

PackResult<std::string> Fetcher::download_to_file(std::string_view url, const std::filesystem::path& dest,
                                                  const FetchProgress& progress) const {
  auto content = fetch(url);
  if (!content) return std::unexpected(content.error());
  if (auto written = internal::write_file(dest, *content); !written) {
    return std::unexpected(PackError::io(written.error()));
  }
  const auto n = static_cast<std::uint64_t>(content->size());
  if (progress) progress(n, n);
  return sha256_hex(*content);
}

namespace {
PackResult<Bytes> read_or(const std::filesystem::path& path, auto not_found) {
  auto bytes = internal::read_file(path);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind() == base::IoErrorKind::NotFound) return std::unexpected(not_found());
  return std::unexpected(PackError::io(bytes.error()));
}
}  // namespace

PackResult<Bytes> DirectFetcher::fetch(std::string_view url) const {
  if (url.starts_with("http://") || url.starts_with("https://")) {
    return internal::default_http_fetcher()->fetch_with_progress(url, [](std::uint64_t, std::optional<std::uint64_t>) {});
  }
  std::string_view local = url;
  if (local.starts_with("file://")) local.remove_prefix(7);
  return read_or(std::filesystem::path(local),
                 [&] { return PackError::fetch_failed(fmt::format("not found: {}", base::escape_controls(url))); });
}

PackResult<Bytes> BundleFetcher::fetch(std::string_view url) const {
  const std::filesystem::path path = packs_dir_ / artifact_file_name(url);
  return read_or(path, [&] { return PackError::fetch_failed(fmt::format("not in offline bundle: {}", base::display_path(path))); });
}

bool is_bundle_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(dir / "bundle.json", ec));
}

std::string artifact_file_name(std::string_view url) {
  auto separator = url.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? url : url.substr(separator + 1));
}

}  // namespace vantorix::pack_manager
