/*
 * Tests ManifestCache through a fixture whose clock is the member now_, moved only by the tests,
 * and whose HTTPS fetcher records every URL asked for. Folder origins read real files in a
 * per-test temporary folder. Each test builds its own cache, so nothing cached carries over
 * between tests. The cases cover the whole-second expiry limits, how origin text becomes cache key
 * and URL, the 16 MiB read limit and exact failure messages. They also cover that failures are not
 * cached, that misses fetch without holding the lock, and the process-wide cache with its built-in
 * key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "pack-manager/pack_manager.h"
#include "pack-manager/test_servers.h"
#include "pack-manager/test_signing.h"

using namespace vantorix::pack_manager;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Only the version varies, so a result shows which fetch produced it.
Manifest manifest_with_version(const std::string& version) {
  Manifest manifest;
  manifest.schema_version = 2;
  PackEntry pack;
  pack.id = "images";
  pack.version = version;
  pack.artifacts["windows-x86_64"].url = "images.tar.zst";
  manifest.packs.push_back(pack);
  return manifest;
}

std::string signed_text(const Manifest& manifest) {
  auto text = test_signing::signed_manifest_text(manifest);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

// Serves one manifest text for every URL and records what was asked.
class RecordingFetcher final : public Fetcher {
 public:
  // Records the URL first, so failed fetches are counted too; the byte ceiling is ignored. urls is
  // mutable because fetch is const.
  PackResult<Bytes> fetch(std::string_view url, ByteCeiling) const override {
    urls.emplace_back(url);
    if (failure) return std::unexpected(*failure);
    return Bytes(body.begin(), body.end());
  }
  std::string body;
  std::optional<PackError> failure;
  mutable std::vector<std::string> urls;
};

class ManifestCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and tests from sharing a folder; a
    // leftover one is removed first.
    dir_ = fs::temp_directory_path() /
           ("vantorix-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    https_->body = signed_text(manifest_with_version("1"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  ManifestCache make_cache(std::string key_text = test_signing::test_public_key_text()) {
    // The clock lambda reads now_ through this on every call, so advancing now_ moves the cache's
    // clock. The fetcher is shared, so a test can change its body or failure after building the
    // cache.
    return ManifestCache(ManifestCache::Settings{[this] { return now_; }, https_, std::move(key_text)});
  }
  void write_manifest(const std::string& text) { std::ofstream(dir_ / "manifest.json", std::ios::binary) << text; }

  fs::path dir_;
  std::chrono::steady_clock::time_point now_{};
  std::shared_ptr<RecordingFetcher> https_ = std::make_shared<RecordingFetcher>();
};

}  // namespace

TEST_F(ManifestCacheTest, HttpsOriginLivesThreeHundredWholeSeconds) {
  auto cache = make_cache();
  auto first = cache.load("https://packs.example");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->packs.at(0).version, "1");

  // The caller owns its copy.
  first->packs.clear();
  // At 10 s the body changes, but the entry is fresh, so version 1 is still served from the cache.
  now_ += 10s;
  https_->body = signed_text(manifest_with_version("2"));
  auto second = cache.load("https://packs.example");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packs.at(0).version, "1");

  // Age 299.9 s truncates to 299 s, below 300, so there is still one fetch.
  now_ += 289s + 900ms;  // 299.9 s
  EXPECT_EQ(cache.load("https://packs.example")->packs.at(0).version, "1");
  EXPECT_EQ(https_->urls.size(), 1u);
  // At 300 s the entry has expired, and the second fetch returns version 2.
  now_ += 100ms;  // exactly 300 s
  EXPECT_EQ(cache.load("https://packs.example")->packs.at(0).version, "2");
  EXPECT_EQ(https_->urls, (std::vector<std::string>{"https://packs.example/manifest.json",
                                                    "https://packs.example/manifest.json"}));
}

TEST_F(ManifestCacheTest, OriginTextIsTheCacheKeyAndTrailingSlashesLeaveTheUrl) {
  auto cache = make_cache();
  // Three spellings are three cache keys, so each fetches, yet trailing slashes are stripped and
  // all ask for the same URL.
  ASSERT_TRUE(cache.load("https://packs.example/"));
  ASSERT_TRUE(cache.load("https://packs.example"));
  ASSERT_TRUE(cache.load("https://packs.example///"));
  EXPECT_EQ(https_->urls, std::vector<std::string>(3, "https://packs.example/manifest.json"));
  https_->urls.clear();
  // With only the scheme, stripping leaves "https:", and the appended part gives a single-slash
  // URL.
  ASSERT_TRUE(cache.load("https://"));
  EXPECT_EQ(https_->urls, std::vector<std::string>{"https:/manifest.json"});
}

TEST_F(ManifestCacheTest, FolderOriginLivesFiveWholeSeconds) {
  auto cache = make_cache();
  write_manifest(signed_text(manifest_with_version("1")));
  ASSERT_TRUE(cache.load(dir_));
  write_manifest(signed_text(manifest_with_version("2")));
  // 4.9 s truncates to 4, still fresh; 100 ms later the age is 5 s, so the file is read again and
  // the entry restamped at that moment.
  now_ += 4s + 900ms;
  EXPECT_EQ(cache.load(dir_)->packs.at(0).version, "1");
  now_ += 100ms;
  EXPECT_EQ(cache.load(dir_)->packs.at(0).version, "2");
  // 6 s after that stamp the entry has expired again, and version 3 is read.
  now_ += 6s;
  write_manifest(signed_text(manifest_with_version("3")));
  EXPECT_EQ(cache.load(dir_)->packs.at(0).version, "3");
  // Folder origins never go through the HTTPS fetcher.
  EXPECT_TRUE(https_->urls.empty());
}

// Whatever stands where a manifest should be, it is read no further than 16 MiB (real ones
// hold a few KiB), and what is not a regular file is refused without waiting on it.
TEST_F(ManifestCacheTest, AManifestIsReadNoFurtherThanSixteenMebibytes) {
  auto cache = make_cache();
  const fs::path manifest = dir_ / "manifest.json";
  // A FIFO stands where the manifest should be; opening it for reading would block while there is
  // no writer.
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  auto fifo = cache.load(dir_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), manifest.string() + " is not a regular file");
  fs::remove(manifest);
  write_manifest("");
  // A sparse 1 TiB file exceeds the limit of 16777216 bytes, which is 16 MiB, without using disk
  // space.
  fs::resize_file(manifest, std::uint64_t{1} << 40);  // sparse
  auto huge = cache.load(dir_);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), manifest.string() + " holds more than 16777216 bytes");

  // Over HTTPS: a server whose answer never ends, without a length.
  fs::create_directories(dir_ / "www");
  vantorix::pack_manager::testing::write_endless_cgi(dir_ / "www" / "endless.cgi");
  auto origin = vantorix::pack_manager::testing::HttpsOrigin::start(dir_ / "www", dir_ / "tls");
  ASSERT_TRUE(origin) << origin.error();
  ManifestCache https(ManifestCache::Settings{
      [this] { return now_; },
      std::make_shared<HttpFetcher>(5, HttpFetcherOptions{.extra_ca_file = (*origin)->ca_file()}),
      test_signing::test_public_key_text()});
  const std::string base = (*origin)->base_url() + "/endless.cgi";  // the manifest is below it
  auto endless = https.load(base);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "fetch failed: " + base + "/manifest.json sent more than 16777216 bytes");
}

TEST_F(ManifestCacheTest, FailureMessages) {
  const std::string origin = dir_.string();
  // An empty key_text means the test key, so no case runs with an empty key.
  struct Case {
    std::string name;
    std::string origin;
    std::string manifest;  // written into the folder first; empty: none
    std::string key_text;
    std::string message;
  } cases[] = {
      {"plain http", "http://packs.example", "", "", "refusing a plain-http pack origin in a release build: http://packs.example"},
      {"bad built-in key", "https://packs.example", "", "00", "pack verification key is invalid: malformed Ed25519 public key"},
      {"no manifest in folder", origin, "", "", "fetch failed: not found: file://" + origin + "/manifest.json"},
      {"capitalised scheme is a folder", "HTTPS://packs.example", "", "",
       "fetch failed: not found: file://HTTPS://packs.example/manifest.json"},
      {"empty origin is the working folder", "", "", "", "fetch failed: not found: file://manifest.json"},
      {"bad signature names the folder", origin,
       R"({"schema_version":2,"packs":[],"signature":"AAAA"})", "",
       "manifest signature is invalid or untrusted (origin: " + origin + ")"},
      {"schema names the folder", origin + "/", R"({"schema_version":3,"packs":[],"signature":""})", "",
       "manifest schema mismatch: app expects v2, manifest is v3 (origin: " + origin + "/)"},
      {"not UTF-8", origin, "{\"schema_version\":2,\xff", "",
       "fetch failed: manifest is not valid UTF-8 (origin: " + origin + ")"},
  };
  // Each case removes any manifest left by the previous one and builds a fresh cache, so no result
  // comes from a cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "manifest.json");
    if (!c.manifest.empty()) write_manifest(c.manifest);
    auto cache = c.key_text.empty() ? make_cache() : make_cache(c.key_text);
    auto result = cache.load(c.origin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  // No case reaches the HTTPS fetcher: plain http is refused, the bad key fails before fetching,
  // and the rest are folders.
  EXPECT_TRUE(https_->urls.empty());
}

// HTTPS failures carry no origin suffix, unlike the folder failures above.
TEST_F(ManifestCacheTest, HttpsFailuresGiveTheErrorTextAlone) {
  auto cache = make_cache();
  https_->failure = PackError::fetch_failed("HTTP 404 for https://packs.example/manifest.json");
  EXPECT_EQ(cache.load("https://packs.example").error(),
            "fetch failed: HTTP 404 for https://packs.example/manifest.json");
  https_->failure.reset();
  https_->body = R"({"schema_version":2,"packs":[],"signature":"AAAA"})";
  EXPECT_EQ(cache.load("https://packs.example").error(), "manifest signature is invalid or untrusted");
}

TEST_F(ManifestCacheTest, FailedReloadKeepsNothingAndALaterSuccessReplaces) {
  auto cache = make_cache();
  ASSERT_TRUE(cache.load("https://packs.example"));
  // Exactly 300 s: the entry has expired, so the next load fetches.
  now_ += 300s;
  https_->failure = PackError::fetch_failed("down");
  EXPECT_EQ(cache.load("https://packs.example").error(), "fetch failed: down");
  EXPECT_EQ(cache.load("https://packs.example").error(), "fetch failed: down");  // tried again
  https_->failure.reset();
  https_->body = signed_text(manifest_with_version("2"));
  // The success replaces the expired entry and restamps it, so 299 s later it is still served.
  // That makes four fetches in all: the first, two failures and this one.
  EXPECT_EQ(cache.load("https://packs.example")->packs.at(0).version, "2");
  now_ += 299s;
  EXPECT_EQ(cache.load("https://packs.example")->packs.at(0).version, "2");
  EXPECT_EQ(https_->urls.size(), 4u);
}

// Two threads that miss together both fetch, at the same time: nothing is held while fetching.
TEST_F(ManifestCacheTest, MissesFetchConcurrentlyWithoutTheLock) {
  // Each fetch waits inside until a second fetch has entered, so both loads must be in fetch at
  // once for either to return.
  class MeetingFetcher final : public Fetcher {
   public:
    explicit MeetingFetcher(std::string body) : body_(std::move(body)) {}
    PackResult<Bytes> fetch(std::string_view, ByteCeiling) const override {
      std::unique_lock lock(mutex_);
      ++inside_;
      cv_.notify_all();
      // A miss that fetched under the lock would hold the test here until its time limit.
      cv_.wait(lock, [&] { return inside_ >= 2; });
      met_ = true;
      return Bytes(body_.begin(), body_.end());
    }
    bool met() const {
      std::lock_guard lock(mutex_);
      return met_;
    }

   private:
    std::string body_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    // Mutable because fetch is const; all of them are guarded by mutex_.
    mutable int inside_ = 0;
    mutable bool met_ = false;
  };
  auto fetcher = std::make_shared<MeetingFetcher>(https_->body);
  ManifestCache cache(ManifestCache::Settings{[this] { return now_; }, fetcher, test_signing::test_public_key_text()});
  std::expected<Manifest, std::string> a, b;
  std::thread first([&] { a = cache.load("https://packs.example"); });
  std::thread second([&] { b = cache.load("https://packs.example"); });
  first.join();
  second.join();
  EXPECT_TRUE(fetcher->met());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
}

TEST(ManifestLoading, DefaultOriginIsAnHttpsHost) {
  const std::string origin = default_pack_origin();
  EXPECT_TRUE(origin.starts_with("https://"));
  // No trailing slash, so appending "/manifest.json" gives one slash.
  EXPECT_FALSE(origin.ends_with("/"));
  // A test program trusts the test key, whatever key the shipped program was built with.
  EXPECT_EQ(built_in_key_text(), test_signing::test_public_key_text());
}

TEST(ManifestLoading, ProcessWideCacheTrustsTheBuiltInKey) {
  const fs::path dir = fs::temp_directory_path() / ("vantorix-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json", std::ios::binary) << signed_text(manifest_with_version("7"));
  // load_manifest uses the shared cache and the built-in key; it verifies only because test
  // programs build in the test key. The folder is removed before the assertions, so it is gone
  // even when they fail.
  auto manifest = load_manifest(dir);
  fs::remove_all(dir);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->packs.at(0).version, "7");
}
