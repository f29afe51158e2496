#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pack-manager/pack_manager.h"
#include "pack-manager/test_servers.h"

using namespace vantorix::pack_manager;
namespace fs = std::filesystem;

namespace {

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and test name so concurrent runs and tests never share
    // one; a leftover from an earlier run is removed first.
    dir_ = fs::temp_directory_path() /
           ("vantorix-fetch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "packs");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps the content byte for byte.
  void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  static std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  fs::path dir_;
};

struct Report {
  std::uint64_t done;
  std::optional<std::uint64_t> total;
  // A defaulted comparison lets whole lists of reports be checked with EXPECT_EQ.
  bool operator==(const Report&) const = default;
};

}  // namespace

TEST_F(FetcherTest, DirectFetcherReadsLocalPathsAndFileUrls) {
  const fs::path file = dir_ / "a.bin";
  write(file, "content");
  const DirectFetcher fetcher;
  // Both spellings of the same path must read the same bytes.
  for (const std::string& url : {file.string(), "file://" + file.string()}) {
    auto bytes = fetcher.fetch(url);
    ASSERT_TRUE(bytes) << fmt_pack_error(bytes.error());
    EXPECT_EQ(text(*bytes), "content");
  }

  const fs::path missing = dir_ / "missing.bin";
  struct Case {
    std::string url;
  } missing_cases[] = {
      {"file://" + missing.string()},
      {missing.string()},
      {"HTTPS://example.invalid/x"},  // a capitalised scheme is a local path
      {"ab"},                         // shorter than any prefix
  };
  for (const auto& c : missing_cases) {
    auto result = fetcher.fetch(c.url);
    ASSERT_FALSE(result) << c.url;
    // Each missing source, whatever its shape, is reported with its url unchanged in the message.
    EXPECT_EQ(fmt_pack_error(result.error()), "fetch failed: not found: " + c.url);
  }
  // Not a missing file: a folder cannot be read as one.
  auto folder = fetcher.fetch(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), PackErrorKind::Io);
}

TEST_F(FetcherTest, BundleFetcherUsesTheLastPathSegment) {
  write(dir_ / "packs" / "images.tar.zst", "pack bytes");
  const BundleFetcher fetcher(dir_ / "packs");
  // A url, a Windows path and a bare name all reduce to the same last segment.
  for (const std::string url : {"https://cdn.example/packs/images.tar.zst", R"(C:\somewhere\images.tar.zst)",
                                "images.tar.zst"}) {
    auto bytes = fetcher.fetch(url);
    ASSERT_TRUE(bytes) << url;
    EXPECT_EQ(text(*bytes), "pack bytes");
  }
  auto missing = fetcher.fetch("https://cdn.example/video.tar.zst");
  ASSERT_FALSE(missing);
  // The message shows the path looked for inside the packs folder, not the url.
  EXPECT_EQ(fmt_pack_error(missing.error()),
            "fetch failed: not in offline bundle: " + (dir_ / "packs" / "video.tar.zst").string());
  // A url that ends in a separator names the packs folder itself.
  EXPECT_FALSE(fetcher.fetch("https://cdn.example/packs/"));
}

TEST_F(FetcherTest, DefaultOperationsReportOnceAfterTheWholeContent) {
  write(dir_ / "a.bin", "abc");
  write(dir_ / "empty.bin", "");
  const DirectFetcher fetcher;
  std::vector<Report> reports;
  FetchProgress progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    reports.push_back({done, total});
  };

  auto bytes = fetcher.fetch_with_progress((dir_ / "a.bin").string(), progress);
  ASSERT_TRUE(bytes);
  // One report, after the whole content, with done equal to total.
  EXPECT_EQ(reports, (std::vector<Report>{{3, 3}}));

  reports.clear();
  auto digest = fetcher.download_to_file((dir_ / "empty.bin").string(), dir_ / "out.bin", progress);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(fs::exists(dir_ / "out.bin"));
  EXPECT_EQ(fs::file_size(dir_ / "out.bin"), 0u);
  // An empty source still creates the file and reports zero of zero.
  EXPECT_EQ(reports, (std::vector<Report>{{0, 0}}));

  // Truncates an existing destination.
  write(dir_ / "out.bin", "much longer old content");
  // The destination is opened with truncation, so only the three new bytes remain.
  digest = fetcher.download_to_file((dir_ / "a.bin").string(), dir_ / "out.bin", progress);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex(std::string_view("abc")));
  EXPECT_EQ(fs::file_size(dir_ / "out.bin"), 3u);

  // Failures report no progress and leave no file behind.
  reports.clear();
  EXPECT_FALSE(fetcher.fetch_with_progress((dir_ / "none").string(), progress));
  // The missing source fails before the destination is opened.
  EXPECT_FALSE(fetcher.download_to_file((dir_ / "none").string(), dir_ / "out2.bin", progress));
  EXPECT_FALSE(fs::exists(dir_ / "out2.bin"));
  // The source exists but the destination folder does not, which surfaces as an Io error.
  auto unwritable = fetcher.download_to_file((dir_ / "a.bin").string(), dir_ / "no-such-dir" / "out.bin", progress);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind(), PackErrorKind::Io);
  EXPECT_TRUE(reports.empty());
}

// A FIFO, a device or a huge file where a manifest or an artifact should be: the local
// fetchers refuse what is not a regular file without waiting on it, and a ceiling stops a
// huge one early.
TEST_F(FetcherTest, LocalSourcesAreRegularFilesReadUpToTheCeiling) {
  ASSERT_EQ(::mkfifo((dir_ / "packs" / "fifo.tar.zst").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / "packs" / "zero.tar.zst");
  write(dir_ / "packs" / "huge.tar.zst", "");
  fs::resize_file(dir_ / "packs" / "huge.tar.zst", std::uint64_t{1} << 40);  // sparse: 1 TiB of zeros
  write(dir_ / "packs" / "ten.bin", "0123456789");
  const DirectFetcher direct;
  const BundleFetcher bundle(dir_ / "packs");
  const auto nothing = [](std::uint64_t, std::optional<std::uint64_t>) {};
  const fs::path out = dir_ / "out.bin";
  for (const Fetcher* fetcher : std::initializer_list<const Fetcher*>{&direct, &bundle}) {
    // The direct fetcher gets a path in the packs folder, the bundle fetcher a url whose last
    // segment names the same file.
    const std::string base = fetcher == &direct ? (dir_ / "packs").string() + "/" : "https://cdn.example/";
    SCOPED_TRACE(base);
    for (const std::string name : {"fifo.tar.zst", "zero.tar.zst"}) {
      // The symlink to a device is named by the link's own path in the message.
      const std::string expected = (dir_ / "packs" / name).string() + " is not a regular file";
      auto read = fetcher->fetch(base + name);
      ASSERT_FALSE(read) << name;
      EXPECT_EQ(fmt_pack_error(read.error()), expected);
      auto downloaded = fetcher->download_to_file(base + name, out, nothing);
      ASSERT_FALSE(downloaded) << name;
      EXPECT_EQ(fmt_pack_error(downloaded.error()), expected);
    }
    // A read past the ceiling fails rather than returning truncated bytes.
    EXPECT_EQ(fmt_pack_error(fetcher->fetch(base + "huge.tar.zst", 1000).error()),
              (dir_ / "packs" / "huge.tar.zst").string() + " holds more than 1000 bytes");
    // A ceiling equal to the size is allowed.
    EXPECT_TRUE(fetcher->fetch(base + "ten.bin", 10));

    // A download stops one byte past the ceiling, so its digest matches nothing that fits.
    auto digest = fetcher->download_to_file(base + "huge.tar.zst", out, nothing, 1000);
    ASSERT_TRUE(digest) << fmt_pack_error(digest.error());
    EXPECT_EQ(fs::file_size(out), 1001u);
    // The 1001 bytes written are all zeros from the sparse file.
    EXPECT_EQ(*digest, sha256_hex(std::string(1001, '\0')));
    digest = fetcher->download_to_file(base + "ten.bin", out, nothing, 10);
    ASSERT_TRUE(digest);
    // At exactly the ceiling the copy is complete and its digest is the true one.
    EXPECT_EQ(*digest, sha256_hex(std::string_view("0123456789")));
  }
}

TEST_F(FetcherTest, BundleDirIsRecognisedByItsIndexAlone) {
  EXPECT_FALSE(is_bundle_dir(dir_));
  fs::create_directory(dir_ / "bundle.json");  // anything by that name counts
  EXPECT_TRUE(is_bundle_dir(dir_));
  // A missing folder has no index, so it is not a bundle.
  EXPECT_FALSE(is_bundle_dir(dir_ / "missing"));
}

TEST_F(FetcherTest, DirectFetcherHandsHttpUrlsToTheHttpFetcher) {
  namespace servers = vantorix::pack_manager::testing;
  // The server answers every request with the same five-byte body.
  servers::ScriptedServer server([](std::size_t, const std::string&) {
    return servers::ScriptedReply{servers::reply_head(200, {"Content-Length: 5"}), "hello"};
  });
  auto bytes = DirectFetcher().fetch(server.url("/a.bin"));
  ASSERT_TRUE(bytes) << fmt_pack_error(bytes.error());
  EXPECT_EQ(text(*bytes), "hello");

  servers::ScriptedServer missing([](std::size_t, const std::string&) {
    return servers::ScriptedReply{servers::reply_head(404), ""};
  });
  auto failed = DirectFetcher().fetch(missing.url("/a.bin"));
  ASSERT_FALSE(failed);
  // An HTTP error status becomes a FetchFailed message naming the status and the full url.
  EXPECT_EQ(fmt_pack_error(failed.error()), "fetch failed: HTTP 404 for " + missing.url("/a.bin"));
}
