// The system calls of the guard, made directly, with no C library between. The guard program
// is built without one, so that starting it costs little (the library's own start-up is most
// of a small static program's), and a guard forked from the program makes the same calls.
// Each returns what the kernel returns: the result, or a negative errno.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <cstdint>

namespace vantorix::platform::detail::sys {

[[gnu::always_inline]] inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                        long e = 0, long f = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc #0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory");
  return x0;
#else
#error "the guard's system calls are written for x86-64 and AArch64"
#endif
}

template <class T>
long arg(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

// A signal set as the kernel takes it: one bit per signal, signal n at bit n - 1.
using SignalSet = std::uint64_t;
constexpr SignalSet signal_bit(int signal) { return SignalSet{1} << (signal - 1); }
constexpr SignalSet ALL_SIGNALS = ~SignalSet{0};

inline long read(int fd, void* data, unsigned long size) { return call(SYS_read, fd, arg(data), static_cast<long>(size)); }
inline long write(int fd, const void* data, unsigned long size) {
  return call(SYS_write, fd, arg(data), static_cast<long>(size));
}
inline long close(int fd) { return call(SYS_close, fd); }
inline long close_range(unsigned first, unsigned last) { return call(SYS_close_range, first, last, 0); }
inline long dup3(int from, int to, int flags) { return call(SYS_dup3, from, to, flags); }
inline long fcntl(int fd, int command, long value) { return call(SYS_fcntl, fd, command, value); }
inline long pipe2(int fds[2], int flags) { return call(SYS_pipe2, arg(fds), flags); }
inline long openat(int dir, const char* path, int flags) { return call(SYS_openat, dir, arg(path), flags, 0); }
inline long getdents64(int fd, void* buffer, unsigned long size) {
  return call(SYS_getdents64, fd, arg(buffer), static_cast<long>(size));
}
inline long chdir(const char* path) { return call(SYS_chdir, arg(path)); }
inline long execve(const char* program, char* const* argv, char* const* envp) {
  return call(SYS_execve, arg(program), arg(argv), arg(envp));
}
inline long getpid() { return call(SYS_getpid); }
inline long getppid() { return call(SYS_getppid); }
inline long gettid() { return call(SYS_gettid); }
inline long setpgid(pid_t pid, pid_t group) { return call(SYS_setpgid, pid, group); }
inline long prctl(int option, unsigned long value) { return call(SYS_prctl, option, static_cast<long>(value), 0, 0, 0); }
inline long kill(pid_t pid, int signal) { return call(SYS_kill, pid, signal); }
inline long tgkill(pid_t process, pid_t thread, int signal) { return call(SYS_tgkill, process, thread, signal); }
inline long wait4(pid_t pid, int* status, int options) { return call(SYS_wait4, pid, arg(status), options, 0); }
inline long waitid(int which, pid_t pid, void* info, int options) {
  return call(SYS_waitid, which, pid, arg(info), options, 0);
}
inline long sigprocmask(int how, const SignalSet* set, SignalSet* old) {
  return call(SYS_rt_sigprocmask, how, arg(set), arg(old), sizeof(SignalSet));
}
// Sets the default action for `signal` (the kernel's own sigaction record, with no handler).
inline long set_default_action(int signal) {
  struct {
    long handler = 0;  // SIG_DFL
    unsigned long flags = 0;
    long restorer = 0;
    SignalSet mask = 0;
  } action;
  return call(SYS_rt_sigaction, signal, arg(&action), 0, sizeof(SignalSet));
}
inline long sigtimedwait(const SignalSet* set, void* info) {
  return call(SYS_rt_sigtimedwait, arg(set), arg(info), 0, sizeof(SignalSet));
}
// As sigtimedwait, for at most `nanoseconds` (below a second).
inline long sigtimedwait_for(const SignalSet* set, long nanoseconds) {
  const struct {
    long seconds;
    long nanoseconds;
  } timeout{0, nanoseconds};
  return call(SYS_rt_sigtimedwait, arg(set), 0, arg(&timeout), sizeof(SignalSet));
}
// The limits of a resource, as the kernel gives them.
struct Limit {
  unsigned long soft = 0;
  unsigned long hard = 0;
};
// The limits of the number of open descriptors (RLIMIT_NOFILE, 7).
inline long nofile_limit(Limit& limit) { return call(SYS_prlimit64, 0, 7, 0, arg(&limit)); }
inline long recvmsg(int fd, void* message, int flags) { return call(SYS_recvmsg, fd, arg(message), flags); }
inline long recv(int fd, void* data, unsigned long size) {
  return call(SYS_recvfrom, fd, arg(data), static_cast<long>(size), 0, 0, 0);
}
// Fresh zeroed memory of `size` bytes; null when there is none.
inline void* map(unsigned long size) {
  const long address = call(SYS_mmap, 0, static_cast<long>(size), 0x1 | 0x2 /* PROT_READ | PROT_WRITE */,
                            0x02 | 0x20 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
  return address < 0 && address > -4096 ? nullptr : reinterpret_cast<void*>(address);
}
[[noreturn]] inline void exit(int code) {
  while (true) call(SYS_exit_group, code);
}

// vfork: the child runs on the caller's stack until it executes a program or ends, and the
// caller waits for that. Always inlined, so the child never returns from a function whose
// return address the caller still needs.
[[gnu::always_inline]] inline long vfork() {
  constexpr long flags = 0x00004000L | 0x00000100L | 17;  // CLONE_VFORK | CLONE_VM | SIGCHLD
  return call(SYS_clone, flags, 0, 0, 0, 0);
}

}  // namespace vantorix::platform::detail::sys
