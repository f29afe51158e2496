// Servers on 127.0.0.1 for the fetcher and installer tests and the install benchmark:
// a real HTTPS server (lighttpd) with a certificate made for the run, and a scripted
// HTTP server that produces the faults a real one will not produce on demand.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorix::pack_manager::testing {

// lighttpd serving `docroot` over HTTPS on a free loopback port, with a CA and a server
// certificate made by `openssl req` in `workdir`. Stopped (and waited for) on destruction;
// it also dies with the process that started it. An executable file whose name ends in
// ".cgi" is run for a request (also for one of a path below it) and its output is the
// answer: bodies of any length, without a Content-Length, for instance.
class HttpsOrigin {
 public:
  static std::expected<std::unique_ptr<HttpsOrigin>, std::string> start(
      const std::filesystem::path& docroot, const std::filesystem::path& workdir);
  ~HttpsOrigin();
  HttpsOrigin(const HttpsOrigin&) = delete;
  HttpsOrigin& operator=(const HttpsOrigin&) = delete;

  // "https://127.0.0.1:{port}"
  std::string base_url() const;
  // The CA that signed the server's certificate: the fetcher's extra trusted root.
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  HttpsOrigin() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path ca_file_;
};

// Writes an executable CGI program at `path` (for an HttpsOrigin's docroot) whose answer
// is a body of zero bytes that never ends, sent without a length.
void write_endless_cgi(const std::filesystem::path& path);

// One scripted answer: `head` (status line and fields, the blank line included) and
// `body` are sent as they are; then the connection stays silent for `stall` and closes.
struct ScriptedReply {
  std::string head;
  std::string body;
  std::chrono::milliseconds stall{0};
};

// "HTTP/1.1 {status} X\r\n" + fields + "Connection: close\r\n\r\n".
std::string reply_head(int status, const std::vector<std::string>& fields = {});

// A plain-HTTP server on a thread: connection n is answered by `script(n, range)`, where
// `range` is the request's Range field ("" when absent).
class ScriptedServer {
 public:
  using Script = std::function<ScriptedReply(std::size_t n, const std::string& range)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "/file") const;
  // The Range field of every request so far, in order.
  std::vector<std::string> ranges() const;

 private:
  void serve();
  void answer(int fd, std::size_t n);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stop_ = false;
  std::vector<std::string> ranges_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// A loopback port that nothing listens on (bound, then closed).
int unused_port();

}  // namespace vantorix::pack_manager::testing
