/*
 * Tests of HttpFetcher and total_length, run against scripted local servers and a local HTTPS
 * origin. Each ScriptedServer script maps a connection index and its Range header to a head and a
 * body, and records every range asked. The tests check the bytes, digests, recorded ranges and
 * progress reports that result. HttpFetcherTest gives each test a fresh temporary folder for
 * downloaded files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "pack-manager/pack_manager.h"
#include "pack-manager/test_servers.h"

namespace vantorix::pack_manager {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::reply_head;

// Deterministic bytes: the same seed always gives the same text, so seeds 1 and 2 give two
// distinct resources; the cast keeps only the low byte of each draw.
std::string random_text(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reads the whole file as binary; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The two arguments of one progress call.
struct Report {
  std::uint64_t done;
  std::optional<std::uint64_t> total;
};

// Records every progress call.
struct ProgressLog {
  std::vector<Report> reports;
  // The lambda captures `this`, so the log must outlive every fetch it is passed to.
  FetchProgress callable() {
    return [this](std::uint64_t done, std::optional<std::uint64_t> total) {
      reports.push_back({done, total});
    };
  }
};

// A server that honours ranges over `resource`; connection `cut_at_connection` sends
// only `cut_bytes` of its body and closes.
ScriptedServer::Script ranged(const std::string& resource, std::size_t cut_connection,
                              std::size_t cut_bytes) {
  return [=](std::size_t n, const std::string& range) {
    std::size_t from = 0;
    // Parses the start from "bytes=N-"; a header that does not match leaves `from` at 0, which is
    // answered as a whole 200.
    std::sscanf(range.c_str(), "bytes=%zu-", &from);
    // The min keeps a start past the end from making substr throw: it gives an empty body instead.
    std::string body = resource.substr(std::min(from, resource.size()));
    // A start of 0 gets 200 with the full length; any other start gets 206, e.g. from 70000 of
    // 200000: "bytes 70000-199999/200000" with Content-Length 130000.
    std::string head =
        from == 0 ? reply_head(200, {fmt::format("Content-Length: {}", resource.size())})
                  : reply_head(206, {fmt::format("Content-Range: bytes {}-{}/{}", from,
                                                 resource.size() - 1, resource.size()),
                                     fmt::format("Content-Length: {}", body.size())});
    // Only the body is cut: the head still announces the full length, so the fetcher sees a broken
    // body with a known total.
    if (n == cut_connection) body.resize(std::min(body.size(), cut_bytes));
    return ScriptedReply{head, body};
  };
}

class HttpFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test runs apart; remove_all clears what an
    // earlier crashed run left.
    dir_ = fs::temp_directory_path() /
           fmt::format("vantorix-http-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(HttpFetcherTest, RefusesOtherSchemesWithoutTouchingTheDestination) {
  HttpFetcher fetcher(5);
  for (std::string url : {"HTTPS://example.org/a", "ftp://example.org/a", "file:///etc/hostname",
                          "https:/manifest.json"}) {
    SCOPED_TRACE(url);
    const std::string expected = "fetch failed: HttpFetcher only handles http(s) URLs, got: " + url;
    auto fetched = fetcher.fetch(url);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fmt_pack_error(fetched.error()), expected);
    auto downloaded = fetcher.download_to_file(url, dir_ / "out", [](auto, auto) {});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(fmt_pack_error(downloaded.error()), expected);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

TEST(TotalLength, ReadsTheAnnouncedSize) {
  struct Case {
    std::uint32_t status;
    std::string field;
    std::string value;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {200, "Content-Length", "1000", 1000},
      {200, "content-length", " 1000 ", 1000},
      {200, "Content-Length", "+5", 5},
      {200, "Content-Length", "18446744073709551615", UINT64_MAX},
      {200, "Content-Length", "18446744073709551616", std::nullopt},
      {200, "Content-Length", "+", std::nullopt},
      {200, "Content-Length", "-1", std::nullopt},
      {200, "Content-Length", "", std::nullopt},
      {200, "Content-Length", "1e3", std::nullopt},
      {200, "Content-Range", "bytes 0-9/1000", std::nullopt},
      {206, "Content-Range", "bytes 0-9/1000", 1000},
      {206, "Content-Range", "bytes 0-9/*", std::nullopt},
      {206, "Content-Range", "1000", 1000},
      {206, "Content-Length", "10", std::nullopt},
      {203, "Content-Length", "10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}: '{}'", c.status, c.field, c.value));
    // A header list holding the single field of the case.
    HttpHeaders headers{{{c.field, c.value}}};
    EXPECT_EQ(total_length(headers, c.status), c.total);
  }
}

TEST_F(HttpFetcherTest, FetchesAndDownloadsFromAnHttpsServer) {
  const std::string resource = random_text(300 * 1024 + 17);
  fs::create_directories(dir_ / "www");
  std::ofstream(dir_ / "www" / "pack.tar.zst", std::ios::binary) << resource;
  auto origin = testing::HttpsOrigin::start(dir_ / "www", dir_ / "tls");
  ASSERT_TRUE(origin) << origin.error();
  const std::string url = (*origin)->base_url() + "/pack.tar.zst";
  HttpFetcher fetcher(5, {.extra_ca_file = (*origin)->ca_file()});

  ProgressLog log;
  auto fetched = fetcher.fetch_with_progress(url, log.callable());
  ASSERT_TRUE(fetched) << fmt_pack_error(fetched.error());
  EXPECT_EQ(as_text(*fetched), resource);
  ASSERT_FALSE(log.reports.empty());
  EXPECT_EQ(log.reports.front().done, 0u);  // after the head, before the body
  // The total is already known at the first report, because take_head learns it before it reports.
  for (const auto& r : log.reports) EXPECT_EQ(r.total, resource.size());
  EXPECT_EQ(log.reports.back().done, resource.size());

  auto digest = fetcher.download_to_file(url, dir_ / "out", [](auto, auto) {});
  ASSERT_TRUE(digest) << fmt_pack_error(digest.error());
  EXPECT_EQ(*digest, sha256_hex(resource));
  EXPECT_EQ(read_file(dir_ / "out"), resource);

  auto missing = fetcher.fetch((*origin)->base_url() + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_pack_error(missing.error()),
            fmt::format("fetch failed: HTTP 404 for {}/absent", (*origin)->base_url()));

  // Without the test CA the server is not trusted: no answer, so the stall rule applies.
  HttpFetcher untrusting(0);
  // With 0 retries, the first attempt without an answer raises the stall count to 1, which passes
  // 0 and gives up before any pause.
  auto refused = untrusting.fetch(url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_pack_error(refused.error()),
            fmt::format("fetch failed: gave up fetching {} after 0 stalled retries", url));
}

// A server that sends a body without end and without a length: with a ceiling, a fetch
// fails and a download stops one byte past it (no ceiling, as before: the whole body).
TEST_F(HttpFetcherTest, AnEndlessBodyStopsAtTheCeiling) {
  fs::create_directories(dir_ / "www");
  testing::write_endless_cgi(dir_ / "www" / "endless.cgi");
  auto origin = testing::HttpsOrigin::start(dir_ / "www", dir_ / "tls");
  ASSERT_TRUE(origin) << origin.error();
  const std::string url = (*origin)->base_url() + "/endless.cgi";
  HttpFetcher fetcher(5, {.extra_ca_file = (*origin)->ca_file()});
  // 1 << 20 = 1048576 bytes.
  constexpr std::uint64_t kCeiling = 1 << 20;

  // fetch_with_progress turns the over-ceiling flag into an error, while download_to_file returns
  // the digest and leaves the verdict to its caller.
  auto fetched = fetcher.fetch(url, kCeiling);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fmt_pack_error(fetched.error()),
            fmt::format("fetch failed: {} sent more than {} bytes", url, kCeiling));

  ProgressLog log;
  auto digest = fetcher.download_to_file(url, dir_ / "out", log.callable(), kCeiling);
  ASSERT_TRUE(digest) << fmt_pack_error(digest.error());
  // on_body keeps exactly one byte past the ceiling, so the file holds 1048577 bytes.
  EXPECT_EQ(fs::file_size(dir_ / "out"), kCeiling + 1);
  EXPECT_EQ(*digest, sha256_hex(std::string(kCeiling + 1, '\0')));
  ASSERT_FALSE(log.reports.empty());
  EXPECT_EQ(log.reports.back().done, kCeiling + 1);
  // The endless body announces no length, so no total is ever learned.
  EXPECT_EQ(log.reports.back().total, std::nullopt);
}

TEST_F(HttpFetcherTest, ResumesABrokenBodyWithARange) {
  const std::string resource = random_text(200000);
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "download_to_file" : "fetch_with_progress");
    // Connection 0 breaks off at 70000 bytes; the second request asks for bytes=70000-, gets a 206
    // carrying the other 130000 bytes, and the count reaches the total of 200000.
    ScriptedServer server(ranged(resource, 0, 70000));
    HttpFetcher fetcher(5);
    ProgressLog log;
    std::string got;
    if (to_file) {
      auto digest = fetcher.download_to_file(server.url(), dir_ / "out", log.callable());
      ASSERT_TRUE(digest) << fmt_pack_error(digest.error());
      EXPECT_EQ(*digest, sha256_hex(resource));
      got = read_file(dir_ / "out");
    } else {
      auto fetched = fetcher.fetch_with_progress(server.url(), log.callable());
      ASSERT_TRUE(fetched) << fmt_pack_error(fetched.error());
      got = as_text(*fetched);
    }
    EXPECT_EQ(got, resource);
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-", "bytes=70000-"}));
    // A 206 to a resumed request never restarts the sink, so the count never goes back.
    for (std::size_t i = 1; i < log.reports.size(); ++i) {
      EXPECT_GE(log.reports[i].done, log.reports[i - 1].done);
    }
  }
}

TEST_F(HttpFetcherTest, StartsOverWhenTheServerIgnoresTheRange) {
  const std::string old_version = random_text(100000, 1);
  const std::string resource = random_text(150000, 2);
  for (bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "download_to_file" : "fetch_with_progress");
    // The first answer breaks off; the second is a whole (different) 200 answer.
    ScriptedServer server([&](std::size_t n, const std::string&) {
      const std::string& body = n == 0 ? old_version : resource;
      return ScriptedReply{
          reply_head(200, {fmt::format("Content-Length: {}", body.size())}),
          n == 0 ? body.substr(0, 40000) : body};
    });
    HttpFetcher fetcher(5);
    ProgressLog log;
    std::string got;
    if (to_file) {
      auto digest = fetcher.download_to_file(server.url(), dir_ / "out", log.callable());
      ASSERT_TRUE(digest) << fmt_pack_error(digest.error());
      EXPECT_EQ(*digest, sha256_hex(resource));
      got = read_file(dir_ / "out");
    } else {
      auto fetched = fetcher.fetch_with_progress(server.url(), log.callable());
      ASSERT_TRUE(fetched) << fmt_pack_error(fetched.error());
      got = as_text(*fetched);
    }
    EXPECT_EQ(got, resource);
    // The second request still asks to resume at 40000, but its 200 answer makes take_head restart
    // the sink and set the count to 0.
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-", "bytes=40000-"}));
    // The count went back to 0 exactly once, after the first answer's bytes.
    int zeros_after_data = 0;
    for (std::size_t i = 1; i < log.reports.size(); ++i) {
      if (log.reports[i].done == 0 && log.reports[i - 1].done > 0) ++zeros_after_data;
    }
    EXPECT_EQ(zeros_after_data, 1);
    // The total learned from the first answer is kept.
    EXPECT_EQ(log.reports.back().total, old_version.size());
  }
}

TEST_F(HttpFetcherTest, RetriesAttemptsWithoutNewBytesThenGivesUp) {
  const std::string resource = random_text(50000);
  // After the first, broken answer every resumed answer brings no byte.
  ScriptedServer server([&](std::size_t n, const std::string&) {
    if (n == 0) {
      return ScriptedReply{
          reply_head(200, {fmt::format("Content-Length: {}", resource.size())}),
          resource.substr(0, 1000)};
    }
    return ScriptedReply{reply_head(206, {"Content-Range: bytes 1000-49999/50000",
                                          "Content-Length: 49000"}),
                         ""};
  });
  // Trace: attempt 0 brings 1000 bytes and resets the stall count; attempts 1, 2 and 3 bring none,
  // making the count 1, 2 and 3, with pauses of 500 ms and 1000 ms between them; 3 passes 2, so
  // the fetcher gives up after four requests.
  HttpFetcher fetcher(2);
  auto fetched = fetcher.fetch(server.url());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fmt_pack_error(fetched.error()),
            fmt::format("fetch failed: gave up fetching {} after 2 stalled retries", server.url()));
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-", "bytes=1000-", "bytes=1000-",
                                                       "bytes=1000-"}));
}

TEST_F(HttpFetcherTest, AnUnreachableHostGivesUpAfterFiveStalledRetries) {
  // A refused connection is NoAnswer each time: 6 attempts with pauses of 500, 1000, 1500, 2000
  // and 2500 ms, 7.5 s in all, and no pause after the last.
  const std::string url = fmt::format("http://127.0.0.1:{}/pack", testing::unused_port());
  HttpFetcher fetcher(5);
  auto digest = fetcher.download_to_file(url, dir_ / "out", [](auto, auto) {});
  ASSERT_FALSE(digest);
  EXPECT_EQ(fmt_pack_error(digest.error()),
            fmt::format("fetch failed: gave up fetching {} after 5 stalled retries", url));
  EXPECT_TRUE(fs::exists(dir_ / "out"));  // left for the caller to remove
}

TEST_F(HttpFetcherTest, ABodyThatStallsIsResumedByTheNextAttempt) {
  const std::string resource = random_text(80000);
  // Connection 99 is never reached, so this script cuts nothing; the first reply is shortened by
  // hand below.
  ScriptedServer::Script serve = ranged(resource, 99, 0);
  ScriptedServer server([&](std::size_t n, const std::string& range) {
    ScriptedReply reply = serve(n, range);
    if (n == 0) {
      reply.body.resize(30000);
      reply.stall = std::chrono::hours(1);  // silent, connection open until the server stops
    }
    return reply;
  });
  // After 1 s of silence on_tick ends the attempt; its 30000 bytes count as progress, so the next
  // attempt resumes without a pause.
  HttpFetcher fetcher(5, {.extra_ca_file = {}, .stall_timeout = std::chrono::seconds(1)});
  auto fetched = fetcher.fetch(server.url());
  ASSERT_TRUE(fetched) << fmt_pack_error(fetched.error());
  EXPECT_EQ(as_text(*fetched), resource);
  EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=0-", "bytes=30000-"}));
}

TEST_F(HttpFetcherTest, ErrorStatusesFailAtOnce) {
  // FAILONERROR turns each of these statuses into HttpError, which is returned without a retry,
  // 416 included.
  for (int status : {404, 416, 500, 503}) {
    SCOPED_TRACE(status);
    // A partial first answer, so the failing answer comes to a resumed request.
    const std::string resource = random_text(5000);
    ScriptedServer server([&](std::size_t n, const std::string&) {
      if (n == 0) {
        return ScriptedReply{reply_head(200, {"Content-Length: 5000"}), resource.substr(0, 100)};
      }
      return ScriptedReply{reply_head(status, {"Content-Length: 5"}), "nope!"};
    });
    HttpFetcher fetcher(5);
    auto fetched = fetcher.fetch(server.url());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fmt_pack_error(fetched.error()),
              fmt::format("fetch failed: HTTP {} for {}", status, server.url()));
    EXPECT_EQ(server.ranges().size(), 2u);
  }
}

TEST_F(HttpFetcherTest, WithoutAKnownTotalOneAttemptIsAll) {
  struct Case {
    std::string name;
    std::string head;
    std::string body;
  };
  const Case cases[] = {
      {"no Content-Length", reply_head(200), "whatever came"},
      {"Content-Range with *", reply_head(206, {"Content-Range: bytes 0-9/*"}), "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](std::size_t, const std::string&) {
      return ScriptedReply{c.head, c.body};
    });
    HttpFetcher fetcher(5);
    ProgressLog log;
    auto fetched = fetcher.fetch_with_progress(server.url(), log.callable());
    ASSERT_TRUE(fetched) << fmt_pack_error(fetched.error());
    EXPECT_EQ(as_text(*fetched), c.body);
    EXPECT_EQ(server.ranges().size(), 1u);
    for (const auto& r : log.reports) EXPECT_FALSE(r.total.has_value());
  }
}

TEST_F(HttpFetcherTest, EmptyAndOverlongResources) {
  // Content-Length 0: nothing to read; the completion test after the pause ends it.
  ScriptedServer empty([](std::size_t, const std::string&) {
    return ScriptedReply{reply_head(200, {"Content-Length: 0"}), ""};
  });
  HttpFetcher fetcher(5);
  // The attempt brings no byte, so it counts as a stall and pauses once; the loop then finds count
  // 0 ≥ total 0 and ends before a second request.
  auto digest = fetcher.download_to_file(empty.url(), dir_ / "empty", [](auto, auto) {});
  ASSERT_TRUE(digest) << fmt_pack_error(digest.error());
  EXPECT_EQ(*digest, sha256_hex(std::string_view()));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
  EXPECT_EQ(empty.ranges().size(), 1u);

  // More bytes than the announced total: all of them are kept.
  ScriptedServer overlong([](std::size_t, const std::string&) {
    return ScriptedReply{
        reply_head(206, {"Content-Range: bytes 0-9/10", "Content-Length: 15"}), "0123456789abcde"};
  });
  auto fetched = fetcher.fetch(overlong.url());
  ASSERT_TRUE(fetched) << fmt_pack_error(fetched.error());
  EXPECT_EQ(as_text(*fetched), "0123456789abcde");
}

TEST_F(HttpFetcherTest, ADestinationThatCannotBeOpenedFailsBeforeAnyRequest) {
  ScriptedServer server([](std::size_t, const std::string&) {
    return ScriptedReply{reply_head(200, {"Content-Length: 2"}), "hi"};
  });
  HttpFetcher fetcher(5);
  // The "missing" folder is never made, so open fails and download_to_file returns before
  // run_transfer sends a request.
  auto digest = fetcher.download_to_file(server.url(), dir_ / "missing" / "out", [](auto, auto) {});
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), PackErrorKind::Io);
  EXPECT_TRUE(server.ranges().empty());
}

}  // namespace
}  // namespace vantorix::pack_manager
