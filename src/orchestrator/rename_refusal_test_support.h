// For tests of moves on a file system that refuses the exchange of two entries, or a rename
// that must not replace: a seccomp filter on the calling thread alone.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <vector>

namespace vantorix::orchestrator::testing {

// Makes every rename of this thread that asks for RENAME_EXCHANGE or RENAME_NOREPLACE fail as
// a file system that knows neither does; false where the system allows no such filter.
inline bool refuse_rename_flags_in_this_thread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// What `refuse_in_this_thread` refuses beyond renames with flags.
struct Refusal {
  bool every_rename = false;  // renames without flags too
  bool removals = false;      // the removal of a file (unlink)
};

// Makes every rename of this thread that asks for flags fail as a file system that knows none,
// and what `refusal` names fail with EPERM; false where the system allows no such filter.
inline bool refuse_in_this_thread(Refusal refusal) {
  std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  const auto refuse = [&](unsigned call) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  };
  if (refusal.removals) {
    refuse(SYS_unlinkat);
#ifdef SYS_unlink
    refuse(SYS_unlink);
#endif
  }
  if (refusal.every_rename) {
    refuse(SYS_renameat2);
    refuse(SYS_renameat);
#ifdef SYS_rename
    refuse(SYS_rename);
#endif
  }
  filter.insert(filter.end(), {
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace vantorix::orchestrator::testing
