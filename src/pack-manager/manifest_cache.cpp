/*
 * Caches verified manifests keyed by the origin's text, for 300 seconds for http and https origins
 * and 5 seconds for folders. load looks up under the mutex, drops it to fetch and verify, then
 * locks again to store. Misses for the same origin can therefore fetch at once, and the last store
 * wins. Only successes are stored: a failure is returned and the next call tries again. The clock,
 * HTTPS fetcher and key text come from Settings, and load_manifest shares one default instance
 * across the process.
 */
#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "pack-manager/internal.h"
#include "pack-manager/pack_manager.h"

namespace vantorix::pack_manager {

namespace {
constexpr std::chrono::seconds kUrlTimeToLive{300};
constexpr std::chrono::seconds kFolderTimeToLive{5};
}  // namespace

struct ManifestCache::State {
  struct Entry {
    std::chrono::steady_clock::time_point fetched_at;
    Manifest manifest;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

ManifestCache::ManifestCache()
    : ManifestCache(Settings{[] { return std::chrono::steady_clock::now(); }, internal::default_http_fetcher(),
                             std::string(built_in_key_text())}) {}

ManifestCache::ManifestCache(Settings settings)
    : settings_(std::move(settings)), state_(std::make_unique<State>()) {
  // Empty members of Settings are replaced with the same defaults the first constructor passes.
  if (!settings_.https_fetcher) settings_.https_fetcher = internal::default_http_fetcher();
  if (!settings_.now) settings_.now = [] { return std::chrono::steady_clock::now(); };
}

ManifestCache::~ManifestCache() = default;

std::expected<Manifest, std::string> ManifestCache::load(const std::filesystem::path& origin) {
  const std::string& origin_text = origin.native();
  // The key is the raw text, so spellings with or without a trailing slash make separate entries.
  // The scheme test is case-sensitive, so an upper-case scheme is taken as a folder.
  const std::string cache_key = base::utf8_lossy(origin_text);
  const bool is_url = origin_text.starts_with("http://") || origin_text.starts_with("https://");
  const auto time_to_live = is_url ? kUrlTimeToLive : kFolderTimeToLive;

  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(cache_key);
    if (it != state_->entries.end()) {
      // duration_cast truncates to whole seconds: an age of 299.9 s counts as 299 and is still
      // fresh, while 300 s is not.
      auto age = std::chrono::duration_cast<std::chrono::seconds>(settings_.now() - it->second.fetched_at);
      if (age < time_to_live) return it->second.manifest;
    }
  }

  // Reached only on a miss, but http origins are never stored, so every such load is refused.
  if (origin_text.starts_with("http://")) {
    return std::unexpected(fmt::format("refusing a plain-http pack origin in a release build: {}", base::display_path(origin)));
  }
  auto key = parse_public_key(settings_.key_text);
  if (!key) return std::unexpected(fmt::format("pack verification key is invalid: {}", fmt_pack_error(key.error())));

  std::expected<Manifest, std::string> loaded;
  if (is_url) {
    std::string_view base = origin_text;
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string url = fmt::format("{}/manifest.json", base);
    auto bytes = settings_.https_fetcher->fetch_with_progress(
        url, [](std::uint64_t, std::optional<std::uint64_t>) {}, internal::kDocumentCeiling);
    if (!bytes) return std::unexpected(fmt_pack_error(bytes.error()));
    auto manifest = parse_verified_manifest(*bytes, *key);
    if (!manifest) return std::unexpected(fmt_pack_error(manifest.error()));
    loaded = std::move(*manifest);
  } else {
    const std::filesystem::path manifest_path = origin / "manifest.json";
    auto bytes = DirectFetcher().fetch(fmt::format("file://{}", manifest_path.native()),
                                       internal::kDocumentCeiling);
    if (!bytes) return std::unexpected(fmt_pack_error(bytes.error()));
    auto manifest = parse_verified_manifest(*bytes, *key);
    if (!manifest) {
      return std::unexpected(fmt::format("{} (origin: {})", fmt_pack_error(manifest.error()), base::display_path(origin)));
    }
    loaded = std::move(*manifest);
  }

  std::lock_guard lock(state_->mutex);
  // The time is taken after the fetch, so the lifetime counts from the end of loading.
  state_->entries.insert_or_assign(cache_key, State::Entry{settings_.now(), *loaded});
  return loaded;
}

std::expected<Manifest, std::string> load_manifest(const std::filesystem::path& origin) {
  static ManifestCache cache;
  return cache.load(origin);
}

}  // namespace vantorix::pack_manager
