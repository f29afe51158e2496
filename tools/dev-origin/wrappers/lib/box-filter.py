#!/usr/bin/python3
# box-filter.py FILE: writes to FILE the system call filter of the box (classic BPF, as
# bubblewrap's --seccomp loads it). Run with the system's python3, whose libseccomp binding
# Debian ships as python3-seccomp.
#
# Everything is allowed but the calls no converter needs and that reach past the box: the
# kernel's keyrings (the caller's session keyring holds a login's secrets, and neither a
# new session nor new namespaces separate it), other processes' memory, kernel modules and
# images, eBPF, performance counters, userfaultfd and io_uring (the usual ways into kernel
# faults), mounts and namespaces. A refused call fails with EPERM (io_uring with ENOSYS, as
# on a kernel without it), so a library that tries one goes on without it. A call made
# through another ABI than the machine's own (x32, or i386 on x86_64) ends the process:
# the filter's numbers are the native ones alone.
import errno
import sys

import seccomp

REFUSED = [
    # Keyrings.
    "keyctl", "add_key", "request_key",
    # Other processes' memory.
    "ptrace", "process_vm_readv", "process_vm_writev", "kcmp",
    # Kernel modules and kernel images.
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    # eBPF, performance counters, page fault handling in user space.
    "bpf", "perf_event_open", "userfaultfd",
    # Mounts, namespaces and file handles that reach past the box's mounts.
    "mount", "umount2", "pivot_root", "move_mount", "open_tree", "fsopen", "fsmount", "fsconfig", "fspick",
    "unshare", "setns", "open_by_handle_at", "name_to_handle_at",
    # The system's own state.
    "syslog", "acct", "swapon", "swapoff", "reboot", "quotactl", "fanotify_init", "lookup_dcookie",
]
UNAVAILABLE = ["io_uring_setup", "io_uring_enter", "io_uring_register"]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: box-filter.py FILE")
    box_filter = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    # Another ABI's numbers mean other calls: such a call ends the process.
    box_filter.set_attr(seccomp.Attr.ACT_BADARCH, seccomp.KILL_PROCESS)
    for names, action in ((REFUSED, seccomp.ERRNO(errno.EPERM)), (UNAVAILABLE, seccomp.ERRNO(errno.ENOSYS))):
        for name in names:
            try:
                box_filter.add_rule(action, name)
            except (RuntimeError, ValueError) as error:
                # A call this machine's kernel does not know cannot be made here either.
                if seccomp.resolve_syscall(seccomp.Arch.NATIVE, name) >= 0:
                    sys.exit("box-filter.py: cannot refuse %s: %s" % (name, error))
    with open(sys.argv[1], "wb") as out:
        box_filter.export_bpf(out)


main()
