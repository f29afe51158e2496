/*
 * Runs loopback servers for tests. HttpsOrigin makes a CA and server certificate with the openssl
 * command line and launches lighttpd as a child process. ScriptedServer runs its accept loop on
 * its own thread and hands each connection to the script on a thread of its own. The scripted
 * server's mutex guards the stop flag and the recorded Range fields, and its condition variable
 * lets destruction cut stalls short. Free ports come from binding port 0, and readiness is probed
 * by connecting.
 */
#include "pack-manager/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace vantorix::pack_manager::testing {
namespace {

namespace fs = std::filesystem;

// Binding port 0 lets the kernel choose a free port, read back with getsockname; a failing step
// closes the socket and returns -1 with the port untouched.
int listen_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A successful connect means something listens on the port; the socket is closed at once either
  // way.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer an error instead of SIGPIPE; EINTR retries, and
    // zero or a failure returns false.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool run_quiet(const std::string& command) {
  // Output is discarded, and only a zero status from the shell counts as success.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// The kernel-chosen port is released at once; if binding fails, 0 is returned.
int unused_port() {
  int port = 0;
  int fd = listen_loopback(&port);
  ::close(fd);
  return port;
}

// ---- HttpsOrigin -----------------------------------------------------------

std::expected<std::unique_ptr<HttpsOrigin>, std::string> HttpsOrigin::start(
    const fs::path& docroot, const fs::path& workdir) {
  // Fails with a readable message when the TLS module is absent, before any certificates are made.
  if (!fs::exists("/usr/lib/lighttpd/mod_openssl.so")) {
    return std::unexpected("lighttpd's TLS module is missing (Debian package lighttpd-mod-openssl)");
  }
  fs::create_directories(workdir);
  const fs::path ca_key = workdir / "ca.key", ca = workdir / "ca.pem";
  const fs::path key = workdir / "server.key", csr = workdir / "server.csr",
                 cert = workdir / "server.pem", ext = workdir / "server.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Three steps in order: a self-signed CA, a server key with a signing request, then that request
  // signed by the CA with the extensions; the first failure stops the chain.
  if (!run_quiet(fmt::format("openssl req -x509 {} -keyout '{}' -out '{}' -days 2 "
                             "-subj /CN=vantorix-test-ca",
                             ec, ca_key.string(), ca.string())) ||
      !run_quiet(fmt::format("openssl req {} -keyout '{}' -out '{}' -subj /CN=127.0.0.1", ec,
                             key.string(), csr.string())) ||
      !run_quiet(fmt::format("openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -CAcreateserial "
                             "-out '{}' -days 2 -extfile '{}'",
                             csr.string(), ca.string(), ca_key.string(), cert.string(),
                             ext.string()))) {
    return std::unexpected("openssl could not make the test certificates");
  }

  std::string last_log;
  // Up to five attempts, each with a new port and config, since a port released by unused_port may
  // be taken again before lighttpd binds it.
  for (int tries = 0; tries < 5; ++tries) {
    const int port = unused_port();
    const fs::path conf = workdir / "lighttpd.conf", log = workdir / "error.log";
    // The body stream setting lets CGI output be sent as it is produced, which the endless CGI
    // needs. The keep-alive limit of zero gives every request its own connection, and every file
    // is served as octet-stream.
    std::ofstream(conf) << fmt::format(
        "server.document-root = \"{}\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = {}\n"
        "server.modules = (\"mod_openssl\", \"mod_cgi\")\n"
        "cgi.assign = (\".cgi\" => \"\")\n"
        "server.stream-response-body = 2\n"
        "server.errorlog = \"{}\"\n"
        "server.max-keep-alive-requests = 0\n"
        "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
        "ssl.engine = \"enable\"\n"
        "ssl.pemfile = \"{}\"\n"
        "ssl.privkey = \"{}\"\n",
        fs::absolute(docroot).string(), port, log.string(), cert.string(), key.string());
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      // conf_text keeps the path string alive for execlp; if exec fails, _exit(127) ends the child
      // without running the parent's cleanup.
      std::string conf_text = conf.string();
      ::execlp("lighttpd", "lighttpd", "-D", "-f", conf_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto origin = std::unique_ptr<HttpsOrigin>(new HttpsOrigin());
    origin->pid_ = pid;
    origin->port_ = port;
    origin->ca_file_ = ca;
    // The server is waited for until it accepts or ends, within a limit far longer than its
    // start takes on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // A child that already exited is reaped here and pid_ cleared, so the destructor sends it no
      // signal; its error log is then read below.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        origin->pid_ = -1;
        break;
      }
      if (can_connect(port)) return origin;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached after an exit or a timeout; after a timeout origin still holds the pid, so its
    // destructor stops and reaps that server before the next try.
    last_log = read_text(log);
  }
  return std::unexpected("lighttpd did not start: " + last_log);
}

HttpsOrigin::~HttpsOrigin() {
  // SIGTERM then a blocking wait, so the server process is gone and reaped when the object is.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpsOrigin::base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }

void write_endless_cgi(const fs::path& path) {
  std::ofstream(path) << "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                         "exec cat /dev/zero\n";
  // Owner-only permissions, including execute, which lighttpd needs to run the script as CGI.
  fs::permissions(path, fs::perms::owner_all);
}

// ---- ScriptedServer ----------------------------------------------------------

std::string reply_head(int status, const std::vector<std::string>& fields) {
  // The reason phrase is always "X" whatever the status.
  std::string head = fmt::format("HTTP/1.1 {} X\r\n", status);
  for (const auto& field : fields) head += field + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = listen_loopback(&port_);
  // The thread starts in the body, after listen_fd_ and port_ are set, so serve sees both.
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the mutex, then stalled answers waiting on stopped_cv_ wake at once; join
    // waits for serve, which joins every connection thread, before the listening socket closes.
    stop_ = true;
  }
  stopped_cv_.notify_all();
  thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> ScriptedServer::ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

void ScriptedServer::serve() {
  std::size_t n = 0;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms poll bounds how long a stop request waits for the loop; connections are numbered
    // from 0 in accept order.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One thread per connection, so a stalled answer does not hold up the next request.
    connections_.emplace_back([this, fd, index = n++] {
      answer(fd, index);
      ::close(fd);
    });
  }
  // Joining here keeps connection threads from outliving serve, which would leave them using a
  // destroyed server.
  for (auto& t : connections_) t.join();
}

void ScriptedServer::answer(int fd, std::size_t n) {
  std::string request;
  char buf[4096];
  // Reads until the blank line ending the header; a peer that closes or fails first gets no answer
  // and records no range.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return;
    request.append(buf, static_cast<std::size_t>(got));
  }
  std::string range;
  std::istringstream lines(request);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Case-insensitive match of the field name; the last Range line wins and leading spaces are
    // dropped, so "Range: bytes=10-" records "bytes=10-".
    if (line.size() > 6 && strncasecmp(line.c_str(), "range:", 6) == 0) {
      range = line.substr(6);
      while (!range.empty() && range.front() == ' ') range.erase(0, 1);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script runs, so ranges() lists a request even if its answer stalls or
    // its send fails.
    ranges_.push_back(range);
  }
  // The script runs on the connection thread without the mutex, so it may run for several
  // connections at once.
  ScriptedReply reply = script_(n, range);
  if (!send_all(fd, reply.head) || !send_all(fd, reply.body)) return;
  if (reply.stall.count() > 0) {
    std::unique_lock lock(mutex_);
    // The predicate lets the destructor end the stall early instead of waiting for its full
    // length; the socket is then shut down both ways.
    stopped_cv_.wait_for(lock, reply.stall, [this] { return stop_; });
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vantorix::pack_manager::testing
