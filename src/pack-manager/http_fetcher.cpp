// The HTTP(S) fetcher on libcurl. Each attempt is a new easy handle (no connection is
// carried from one attempt to the next) asking for "bytes={held}-"; the loop decides
// from what the attempt brought whether to finish, resume, start over or give up.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pack-manager/internal.h"
#include "pack-manager/lazy_libraries.h"
#include "pack-manager/pack_manager.h"
#include "platform/platform.h"

namespace vantorix::pack_manager {
namespace {

constexpr std::size_t kPieceSize = 65536;
constexpr std::chrono::milliseconds kPauseStep{500};
constexpr long kConnectTimeoutSeconds = 30;

bool is_http_url(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

PackError not_http_error(std::string_view url) {
  return PackError::fetch_failed(
      fmt::format("HttpFetcher only handles http(s) URLs, got: {}", url));
}

// Where the bytes of a transfer go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one piece at offset `at`; false is a write error, which ends the attempt.
  virtual bool append(std::span<const char> piece, std::uint64_t at) = 0;
  // Drops everything held so far (a server that ignored the range).
  virtual base::IoResult<void> restart() = 0;
};

class MemorySink final : public Sink {
 public:
  bool append(std::span<const char> piece, std::uint64_t) override {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  }
  base::IoResult<void> restart() override {
    bytes.clear();
    return {};
  }
  Bytes bytes;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  // Writes at the counted offset, so bytes a failed write left beyond the count are
  // overwritten by the next attempt and cut off at the end.
  bool append(std::span<const char> piece, std::uint64_t at) override {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    if (!platform::write_all_at(fd_.get(), bytes, at)) return false;
    sha_.update(bytes);
    return true;
  }
  base::IoResult<void> restart() override {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      return std::unexpected(base::IoError::from_errno());
    }
    sha_.reset();
    return {};
  }
  // Cuts off whatever lies beyond the counted bytes and returns the digest in hex.
  base::IoResult<std::string> finish(std::uint64_t count) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(count)) != 0) {
      return std::unexpected(base::IoError::from_errno());
    }
    return sha_.hex();
  }

 private:
  platform::Fd fd_;
  internal::Sha256 sha_;
};

// The state of one call: the count, the total once learned, and where bytes go. With a
// ceiling the count never passes it by more than one byte: the byte past it ends the call.
struct Transfer {
  std::string_view url;
  Sink& sink;
  const FetchProgress& progress;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> total;
  ByteCeiling ceiling;
  bool over_ceiling = false;
};

// One request and what it brought.
class Attempt {
 public:
  enum class Outcome {
    NoAnswer,    // nothing came back (connection, name, TLS, broken head)
    Answered,    // an answer below 400; its body ended, broke off or failed to write
    HttpError,   // an answer of 400 or more
    RestartFailed,
  };

  Attempt(const detail::CurlLibrary& curl, Transfer& transfer, const HttpFetcherOptions& options)
      : curl_(curl), t_(transfer), options_(options) {}

  Outcome run() {
    CURL* h = curl_.easy_init();
    if (h == nullptr) return Outcome::NoAnswer;
    handle_ = h;
    std::string range = fmt::format("Range: bytes={}-", t_.count);
    curl_slist* headers = curl_.slist_append(nullptr, range.c_str());
    std::string url(t_.url);
    curl_.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
    curl_.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // A connection that goes silent without closing ends the attempt after stall_timeout.
    last_activity_ = std::chrono::steady_clock::now();
    curl_.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Attempt::on_tick);
    curl_.easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
    curl_.easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
    curl_.easy_setopt(h, CURLOPT_WRITEDATA, this);
    if (!options_.extra_ca_file.empty()) {
      curl_.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Attempt::add_extra_ca);
      curl_.easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    }

    CURLcode rc = curl_.easy_perform(h);
    long status = 0;
    curl_.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_.slist_free_all(headers);
    curl_.easy_cleanup(h);
    handle_ = nullptr;

    if (restart_error_) return Outcome::RestartFailed;
    if (rc == CURLE_HTTP_RETURNED_ERROR || (!head_seen_ && status >= 400)) {
      status_ = static_cast<std::uint32_t>(status);
      return Outcome::HttpError;
    }
    if (!head_seen_) {
      // An answer whose body never brought a byte (empty, or broken before the first).
      bool answered = rc == CURLE_OK || (status >= 200 && status < 300);
      if (!answered) return Outcome::NoAnswer;
      status_ = static_cast<std::uint32_t>(status);
      if (!take_head()) return Outcome::RestartFailed;
    }
    return Outcome::Answered;
  }

  std::uint32_t status() const { return status_; }
  base::IoError restart_error() const { return *restart_error_; }

 private:
  // Collects the fields of the latest response head (a redirect's head is replaced).
  static int on_tick(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Attempt*>(self_ptr);
    auto silent = std::chrono::steady_clock::now() - self->last_activity_;
    return silent > self->options_.stall_timeout ? 1 : 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Attempt*>(self_ptr);
    self->last_activity_ = std::chrono::steady_clock::now();
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->headers_.fields.clear();
      return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    auto strip = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                            s.back() == '\n')) {
        s.remove_suffix(1);
      }
      return s;
    };
    self->headers_.fields.emplace_back(std::string(strip(line.substr(0, colon))),
                                       std::string(strip(line.substr(colon + 1))));
    return line.size();
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Attempt*>(self_ptr);
    self->last_activity_ = std::chrono::steady_clock::now();
    std::size_t length = size * n;
    if (!self->head_seen_) {
      long status = 0;
      self->curl_.easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &status);
      self->status_ = static_cast<std::uint32_t>(status);
      if (!self->take_head()) return 0;
    }
    Transfer& t = self->t_;
    if (t.ceiling && length > *t.ceiling - t.count) {
      // The source holds more than it may: keep one byte past the ceiling and stop here.
      const std::size_t kept = static_cast<std::size_t>(*t.ceiling - t.count) + 1;
      if (!t.sink.append(std::span(data, kept), t.count)) return 0;
      t.count += kept;
      t.over_ceiling = true;
      t.progress(t.count, t.total);
      return 0;  // ends the attempt
    }
    if (!t.sink.append(std::span(data, length), t.count)) return 0;  // ends the attempt
    t.count += length;
    t.progress(t.count, t.total);
    return length;
  }

  // The answer's head: a 200 to a resumed request starts over, the total is learned once.
  bool take_head() {
    head_seen_ = true;
    Transfer& t = t_;
    if (status_ == 200 && t.count != 0) {
      if (auto reset = t.sink.restart(); !reset) {
        restart_error_ = reset.error();
        return false;
      }
      t.count = 0;
    }
    if (!t.total) t.total = total_length(headers_, status_);
    t.progress(t.count, t.total);
    return true;
  }

  static CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* self_ptr) {
    auto* self = static_cast<Attempt*>(self_ptr);
    X509_STORE* store = self->curl_.ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    std::string path = self->options_.extra_ca_file.string();
    if (self->curl_.x509_store_load_file(store, path.c_str()) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  const detail::CurlLibrary& curl_;
  Transfer& t_;
  const HttpFetcherOptions& options_;
  CURL* handle_ = nullptr;
  std::chrono::steady_clock::time_point last_activity_;
  HttpHeaders headers_;
  bool head_seen_ = false;
  std::uint32_t status_ = 0;
  std::optional<base::IoError> restart_error_;
};

PackResult<void> run_transfer(Transfer& t, std::uint32_t max_stalled_retries,
                              const HttpFetcherOptions& options) {
  auto curl = detail::curl_library();
  if (!curl) {
    return std::unexpected(PackError::fetch_failed(
        fmt::format("cannot download {}: the HTTP client is missing ({})", t.url, curl.error())));
  }
  std::uint32_t stalls = 0;
  while (true) {
    if (t.total && t.count >= *t.total) return {};
    std::uint64_t before = t.count;
    Attempt attempt(**curl, t, options);
    const Attempt::Outcome outcome = attempt.run();
    if (t.over_ceiling) return {};  // the caller decides what the surplus means
    switch (outcome) {
      case Attempt::Outcome::HttpError:
        return std::unexpected(
            PackError::fetch_failed(fmt::format("HTTP {} for {}", attempt.status(), t.url)));
      case Attempt::Outcome::RestartFailed:
        return std::unexpected(PackError::io(attempt.restart_error()));
      case Attempt::Outcome::Answered:
        // Without a known total a broken body cannot be told from a finished one.
        if (!t.total) return {};
        break;
      case Attempt::Outcome::NoAnswer:
        break;
    }
    if (t.count > before) {
      stalls = 0;
      continue;
    }
    ++stalls;
    if (stalls > max_stalled_retries) {
      return std::unexpected(PackError::fetch_failed(fmt::format(
          "gave up fetching {} after {} stalled retries", t.url, max_stalled_retries)));
    }
    std::this_thread::sleep_for(kPauseStep * stalls);
  }
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  text = base::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (base::equal_ignoring_ascii_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> total_length(const HttpHeaders& response, std::uint32_t status) {
  std::optional<std::string_view> text;
  if (status == 200) {
    text = response.find("Content-Length");
  } else if (status == 206) {
    text = response.find("Content-Range");
    if (text) {
      if (auto slash = text->rfind('/'); slash != std::string_view::npos) {
        text = text->substr(slash + 1);
      }
    }
  }
  if (!text) return std::nullopt;
  return parse_length(*text);
}

HttpFetcher::HttpFetcher(std::uint32_t max_stalled_retries, HttpFetcherOptions options)
    : max_stalled_retries_(max_stalled_retries), options_(std::move(options)) {}

PackResult<Bytes> HttpFetcher::fetch(std::string_view url, ByteCeiling ceiling) const {
  return fetch_with_progress(url, [](std::uint64_t, std::optional<std::uint64_t>) {}, ceiling);
}

PackResult<Bytes> HttpFetcher::fetch_with_progress(std::string_view url,
                                                   const FetchProgress& progress,
                                                   ByteCeiling ceiling) const {
  if (!is_http_url(url)) return std::unexpected(not_http_error(url));
  MemorySink sink;
  Transfer t{url, sink, progress, 0, std::nullopt, ceiling};
  if (auto done = run_transfer(t, max_stalled_retries_, options_); !done) {
    return std::unexpected(done.error());
  }
  if (t.over_ceiling) {
    return std::unexpected(
        PackError::fetch_failed(fmt::format("{} sent more than {} bytes", url, *ceiling)));
  }
  return std::move(sink.bytes);
}

PackResult<std::string> HttpFetcher::download_to_file(std::string_view url,
                                                      const std::filesystem::path& dest,
                                                      const FetchProgress& progress,
                                                      ByteCeiling ceiling) const {
  if (!is_http_url(url)) return std::unexpected(not_http_error(url));
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(PackError::io(base::IoError::from_errno()));
  FileSink sink(fd);
  Transfer t{url, sink, progress, 0, std::nullopt, ceiling};
  if (auto done = run_transfer(t, max_stalled_retries_, options_); !done) {
    return std::unexpected(done.error());
  }
  auto digest = sink.finish(t.count);
  if (!digest) return std::unexpected(PackError::io(digest.error()));
  return std::move(*digest);
}

}  // namespace vantorix::pack_manager
