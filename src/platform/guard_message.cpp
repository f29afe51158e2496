/*
 * Sends a guard its plan over a socket as one stream: a fixed header, then the working folder,
 * program, arguments and environment as NUL-ended strings. The header carries the counts and text
 * size, so the reader knows how much follows. The first bytes go by sendmsg with the descriptors
 * attached; any rest of the header and the text follow by plain sends.
 */
#include "platform/guard_message.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantorix::platform::detail {
namespace {

using Header = GuardMessageHeader;
constexpr std::size_t kMaxDescriptors = GUARD_MESSAGE_DESCRIPTORS;

void append(std::vector<char>& text, const char* item) {
  // Copies the terminating NUL too, so "ls" adds three bytes.
  text.insert(text.end(), item, item + std::strlen(item) + 1);
}

// The list must end with a null pointer, which is not counted.
std::uint32_t count(char* const* list) {
  std::uint32_t n = 0;
  while (list[n] != nullptr) ++n;
  return n;
}

bool send_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE.
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool send_guard_plan(int socket, const GuardPlan& plan) {
  Header header;
  header.parent = plan.parent;
  header.argc = count(plan.argv);
  header.envc = count(plan.envp);
  header.grace_ms = plan.grace_ms;
  std::vector<char> text;
  if (plan.working_dir != nullptr) {
    header.has_working_dir = 1;
    append(text, plan.working_dir);
  }
  append(text, plan.program);
  for (std::uint32_t i = 0; i < header.argc; ++i) append(text, plan.argv[i]);
  for (std::uint32_t i = 0; i < header.envc; ++i) append(text, plan.envp[i]);
  header.text_size = static_cast<std::uint32_t>(text.size());

  int fds[kMaxDescriptors];
  std::size_t n = 0;
  // With stdin and stderr passed, n ends at 3 including the report pipe, and stdio_passed tells
  // the reader which stream each descriptor is.
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] >= 0) {
      header.stdio_passed[i] = 1;
      fds[n++] = plan.stdio[i];
    }
  }
  fds[n++] = plan.report;

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  iovec io{&header, sizeof header};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(n * sizeof(int));
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(n * sizeof(int));
  std::memcpy(CMSG_DATA(rights), fds, n * sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  // The header is the only buffer, so sent never exceeds it; the descriptors ride only with this
  // first part.
  const char* rest = reinterpret_cast<const char*>(&header) + sent;
  return send_all(socket, rest, sizeof header - static_cast<std::size_t>(sent)) &&
         send_all(socket, text.data(), text.size());
}

}  // namespace vantorix::platform::detail
