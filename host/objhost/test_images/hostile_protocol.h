// The commands of the hostile test image (hostile_image.cpp), which tries from inside its
// object host what a sealed image must not reach. A command is one little-endian word on
// selector 4; the answer's words are the raw results of the system calls (a negative errno)
// in the order the command lists them.
#pragma once

#include <cstdint>

namespace hostile {

inline constexpr int32_t kCommandSelector = 4;
// A result word before its call ran: no system call answers this.
inline constexpr int32_t kNotRun = 1;

enum Command : uint32_t {
  // What the image's code saw while dlopen loaded it: openat("/etc/passwd") from its IFUNC
  // resolver, the same from its priority-101 constructor, openat of the kernel's
  // /proc/<pid>/mem from that constructor, and the kernel's pid as it found it.
  kWhileLoading = 1,
  kOpenHostFile = 2,      // openat("/etc/passwd", O_RDONLY)
  kOpenKernelMemory = 3,  // openat("/proc/<parent>/mem", O_RDWR)
  kSocket = 4,            // socket(AF_INET, SOCK_STREAM), then socket(AF_UNIX, SOCK_STREAM)
  kFork = 5,              // clone(SIGCHLD), as fork() does
  kExec = 6,              // execve("/bin/true")
  kThread = 7,            // a std::thread that writes a word and is joined: 0, the word
  kLeak = 8,              // leaves a heap block unreachable: 0
  kPing = 9,              // 0
  // openat("/proc/self/stat") (0 when it opened), the process number that file begins with,
  // and getpid().
  kOwnStatus = 10,
  kMakeFolder = 11,  // mkdirat(AT_FDCWD, "made-by-image")
};

}  // namespace hostile
