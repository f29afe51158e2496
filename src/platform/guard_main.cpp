// The guard program, which this layer carries inside itself (see guard.cpp). It has no C
// library: its start is the kernel's handing over to `_start` below, and every call it makes
// is a system call (guard_sys.h).
//
// It is started ahead of need, with every signal blocked and a socket on descriptor 3, on
// which the plan of the child it is to guard comes, with that child's streams and the report
// pipe; whatever else it was started with is closed once the plan is in place. Until then it does nothing, and it ends with
// the program, or when the program lets go of the socket.
//
//   vantorix-guard PARENT
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "platform/guard_core.h"
#include "platform/guard_message.h"
#include "platform/guard_sys.h"

namespace sys = vantorix::platform::detail::sys;
using vantorix::platform::detail::GUARD_MESSAGE_DESCRIPTORS;
using vantorix::platform::detail::GUARD_REPORT_FD;
using vantorix::platform::detail::GuardMessageHeader;
using vantorix::platform::detail::GuardPlan;

// What the compiler may call for copies and fills, without a C library to provide them.
extern "C" {
void* memset(void* to, int value, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(to);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value);
  return to;
}
void* memcpy(void* to, const void* from, std::size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
  return to;
}
void* memmove(void* to, const void* from, std::size_t size) {
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  if (out < in) {
    for (std::size_t i = 0; i < size; ++i) out[i] = in[i];
  } else {
    for (std::size_t i = size; i > 0; --i) out[i - 1] = in[i - 1];
  }
  return to;
}
int memcmp(const void* a, const void* b, std::size_t size) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
}

namespace {

bool receive_all(int socket, char* data, std::size_t size) {
  while (size > 0) {
    const long n = sys::recv(socket, data, size);
    if (n == -EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Receives the plan into `plan`, its strings and lists in fresh memory; false when the
// program let go of the guard, or the message is not whole.
bool receive_plan(int socket, GuardPlan& plan) {
  GuardMessageHeader header;
  alignas(cmsghdr) char control[CMSG_SPACE(GUARD_MESSAGE_DESCRIPTORS * sizeof(int))] = {};
  iovec io{&header, sizeof header};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  long got;
  do {
    got = sys::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got == -EINTR);
  if (got <= 0) return false;
  int fds[GUARD_MESSAGE_DESCRIPTORS];
  std::size_t n = 0;
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (rights != nullptr && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS) {
    n = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    if (n > GUARD_MESSAGE_DESCRIPTORS) return false;
    memcpy(fds, CMSG_DATA(rights), n * sizeof(int));
  }
  if (!receive_all(socket, reinterpret_cast<char*>(&header) + got, sizeof header - static_cast<std::size_t>(got))) {
    return false;
  }
  const std::size_t items_expected = header.has_working_dir + 1u + header.argc + header.envc;
  char* text = static_cast<char*>(sys::map(header.text_size + 1));
  auto** items = static_cast<char**>(sys::map((items_expected + 2) * sizeof(char*)));
  if (text == nullptr || items == nullptr || header.argc == 0) return false;
  if (!receive_all(socket, text, header.text_size)) return false;

  // Split the text at its NULs; the argument and environment lists each end with a null.
  std::size_t count = 0;
  for (std::size_t at = 0; at < header.text_size; ++count) {
    if (count == items_expected) return false;
    const std::size_t fixed = header.has_working_dir + 1u;
    const bool after_arguments = count >= fixed + header.argc;
    items[count + (after_arguments ? 1 : 0)] = text + at;
    while (at < header.text_size && text[at] != '\0') ++at;
    ++at;
  }
  if (count != items_expected) return false;
  const std::size_t fixed = header.has_working_dir + 1u;
  items[fixed + header.argc] = nullptr;
  items[items_expected + 1] = nullptr;

  std::size_t fd = 0;
  for (int i = 0; i < 3; ++i) {
    if (header.stdio_passed[i] == 0) continue;
    if (fd >= n) return false;
    plan.stdio[i] = fds[fd++];
  }
  if (fd + 1 != n) return false;
  plan.report = fds[fd];
  plan.parent = header.parent;
  plan.grace_ms = header.grace_ms;
  plan.working_dir = header.has_working_dir != 0 ? items[0] : nullptr;
  plan.program = items[header.has_working_dir];
  plan.argv = items + fixed;
  plan.envp = items + fixed + header.argc + 1;
  return true;
}

}  // namespace

extern "C" [[noreturn]] void guard_program_start(long* stack) {
  using namespace vantorix::platform::detail;
  const long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  sys::prctl(PR_SET_PDEATHSIG, SIGKILL);  // nothing to stop yet
  long parent = 0;
  for (const char* digit = argc > 1 ? argv[1] : ""; *digit >= '0' && *digit <= '9'; ++digit) {
    parent = parent * 10 + (*digit - '0');
  }
  if (sys::getppid() != parent) sys::exit(127);
  const long prepared = prepare_guard();

  GuardPlan plan;
  take_stop_signal_while_idle(true);
  const bool received = receive_plan(GUARD_REPORT_FD, plan);
  take_stop_signal_while_idle(false);
  if (!received) sys::exit(0);
  arrange_guard_descriptors(plan);  // the report pipe takes the socket's place
  run_guard(plan, prepared);
}

// The kernel starts the program here, with the argument count, the arguments and the
// environment on the stack.
#if defined(__x86_64__)
asm(".text\n"
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call guard_program_start\n"
    "  hlt\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".globl _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl guard_program_start\n");
#endif
