// The object host's system call filters (seccomp-bpf through libseccomp). Both answer a
// refused call with EPERM through SIGSYS, whose handler writes the call's name on the
// standard error, once per call, and lets the image go on.
//
// REQUIRES: no_new_privs or CAP_SYS_ADMIN; the loading filter before the message filter.
#pragma once

#include <string>

namespace zemra::objhost {

// Refuses what no object needs: new processes, exec, ptrace, sockets, signals to other
// processes, io_uring (which would pass by the filter), and the administrator's calls.
// clone3 answers ENOSYS, so that the C library makes threads with clone. With `listener`,
// every open, openat and creat goes to whoever reads the filter's listener, written there
// (open_vetting.h), and so does a system object's openat2; a user image's is refused, and so
// is every call that changes a path (mkdir, unlink, rename, link, chmod, chown, truncate, ...).
std::string InstallLoadingFilter(bool system, int* listener);

// Allows only calls on what the process already holds: memory, futexes, its descriptors,
// the clock, signals of its own, threads, exit. Nothing that names a path.
std::string InstallMessageFilter();

// What the message filter still lets a user image open, for the seal's note when Landlock
// is not there to narrow it.
const char* OpenableAfterStartup();

}  // namespace zemra::objhost
