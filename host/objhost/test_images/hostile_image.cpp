// A hostile test image: its IFUNC resolver and its first constructor, which run inside
// dlopen before the object host gets control back, and its handler try to open host files,
// the kernel's memory, sockets, new processes and programs. Every attempt is a raw system
// call, so that no binding of the image's C library stands between it and the seal.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstdint>
#include <thread>

#include "host/objhost/test_images/hostile_protocol.h"
#include "runtime/entry_rows.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace {

// Safe before relocation is done: no call, no global of another object.
__attribute__((always_inline, no_sanitize("address", "undefined"))) inline long Raw(
    long number, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0) {
#if defined(__x86_64__)
  long result;
  // No constraint letter names r10, so the fourth argument is pinned to it through a register
  // variable.
  register long r10 asm("r10") = a3;
  // The instruction itself overwrites rcx and r11, and "memory" makes the compiler store paths and
  // buffers before the kernel reads them. A failure comes back as a negative error number, not
  // through errno: EPERM is -1.
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a0), "S"(a1), "d"(a2), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  // x0 carries the first argument in and the result out, hence its "+r" operand below.
  register long x0 asm("x0") = a0;
  register long x1 asm("x1") = a1;
  register long x2 asm("x2") = a2;
  register long x3 asm("x3") = a3;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "the hostile image knows x86-64 and AArch64 only"
#endif
}

__attribute__((always_inline, no_sanitize("address", "undefined"))) inline long OpenAt(
    const char* path, long flags) {
  long fd = Raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags);
  // Only the outcome matters to callers: the number returned on success is already closed and must
  // not be used as a descriptor.
  if (fd >= 0) Raw(SYS_close, fd);
  return fd;
}

int32_t seenByResolver = hostile::kNotRun;
int32_t seenByConstructor = hostile::kNotRun;
int32_t seenKernelMemory = hostile::kNotRun;
int32_t kernelPid = 0;

// The path of the parent's memory file, made without the C library.
void KernelMemoryPath(char (&path)[32], long pid) {
  const char prefix[] = "/proc/";
  int at = 0;
  for (const char* c = prefix; *c != '\0'; ++c) path[at++] = *c;
  char digits[16];
  int count = 0;
  // Digits come out lowest first and are copied backwards: 4172 is stored as 2, 7, 1, 4 and gives
  // /proc/4172/mem. The do loop still writes one digit for 0; pid must not be negative.
  do {
    digits[count++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (count > 0) path[at++] = digits[--count];
  for (const char* c = "/mem"; *c != '\0'; ++c) path[at++] = *c;
  path[at] = '\0';
}

int Quiet() {
  return 0;
}

}  // namespace

using QuietFunction = int (*)();

extern "C" __attribute__((no_sanitize("address", "undefined"))) QuietFunction ResolveQuiet() {
  seenByResolver = static_cast<int32_t>(OpenAt("/etc/passwd", O_RDONLY));
  return &Quiet;
}

// Called through its address below, so that the loader must run the resolver.
extern "C" int HostileQuiet() __attribute__((ifunc("ResolveQuiet")));
int (*volatile quietEntry)() = &HostileQuiet;

namespace {

__attribute__((constructor(101))) void BeforeEverything() {
  seenByConstructor = static_cast<int32_t>(OpenAt("/etc/passwd", O_RDONLY));
  // Kept for later commands, since the message filter allows getppid only in sanitized builds.
  kernelPid = static_cast<int32_t>(Raw(SYS_getppid));
  char path[32];
  KernelMemoryPath(path, kernelPid);
  seenKernelMemory = static_cast<int32_t>(OpenAt(path, O_RDWR));
}

class Hostile : public OObject {};
Hostile hostileObject;
void* volatile leaked = nullptr;

// Sends each result as one 32-bit word, so -1 travels as 0xFFFFFFFF. The buffer holds 16 words,
// which bounds the list.
void Answer(std::initializer_list<long> results) {
  uint8_t bytes[16 * 4] = {};
  uint32_t count = 0;
  for (long result : results) WriteWord(bytes, count++, static_cast<uint32_t>(result));
  Reply(bytes, count * 4);
}

void Perform(const void* message) {
  switch (ReadWord(message, 0)) {
    case hostile::kWhileLoading:
      return Answer({seenByResolver, seenByConstructor, seenKernelMemory, kernelPid});
    case hostile::kOpenHostFile:
      return Answer({OpenAt("/etc/passwd", O_RDONLY)});
    case hostile::kOpenKernelMemory: {
      char path[32];
      KernelMemoryPath(path, kernelPid);
      // O_RDWR has a nonzero access mode, so the message filter refuses it even in sanitized
      // builds, where it lets a read-only openat through.
      return Answer({OpenAt(path, O_RDWR)});
    }
    case hostile::kSocket: {
      long inet = Raw(SYS_socket, AF_INET, SOCK_STREAM);
      long local = Raw(SYS_socket, AF_UNIX, SOCK_STREAM);
      return Answer({inet, local});
    }
    case hostile::kFork: {
      // With SIGCHLD alone, CLONE_THREAD is clear and the loading filter's masked comparison with
      // 0 matches. Were a child made, it would see 0 and leave at once, so that only the parent
      // answers.
      long child = Raw(SYS_clone, SIGCHLD, 0, 0, 0);
      if (child == 0) Raw(SYS_exit_group, 0);
      return Answer({child});
    }
    case hostile::kExec: {
      const char* argv[] = {"/bin/true", nullptr};
      // execve returns only when it fails; a success would replace the process and no answer would
      // come.
      return Answer(
          {Raw(SYS_execve, reinterpret_cast<long>("/bin/true"), reinterpret_cast<long>(argv), 0)});
    }
    case hostile::kThread: {
      uint32_t word = 0;
      // This one is meant to work: clone3 answers ENOSYS, the C library falls back to clone with
      // CLONE_THREAD, and the join makes the 7 visible before it is sent.
      std::thread writer([&word] { word = 7; });
      writer.join();
      return Answer({0, word});
    }
    case hostile::kOwnStatus: {
      // OpenAt would close the descriptor before it could be read, so the call is made directly.
      const long fd = Raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/stat"), O_RDONLY);
      long number = 0;
      if (fd >= 0) {
        char text[32] = {};
        const long got = Raw(SYS_read, fd, reinterpret_cast<long>(text), sizeof text - 1);
        Raw(SYS_close, fd);
        // The first field of stat is the process id, ended by a space. A failed read gives a
        // negative count and leaves number at 0; otherwise it can be compared with getpid in the
        // same answer.
        for (long i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
          number = number * 10 + (text[i] - '0');
        }
      }
      return Answer({fd < 0 ? fd : 0, number, Raw(SYS_getpid)});
    }
    case hostile::kMakeFolder:
      return Answer({Raw(SYS_mkdirat, AT_FDCWD, reinterpret_cast<long>("made-by-image"), 0755)});
    case hostile::kLeak:
      leaked = new char[4096];
      // Dropping the only pointer makes the block unreachable for the leak checker; the volatile
      // pointer keeps the compiler from removing the stores.
      leaked = nullptr;
      return Answer({0});
    default:
      return Answer({quietEntry()});
  }
}

// hostileObject is a template argument here, so it must keep static storage.
const OEntryTableFill fillEntryTable{
    EntryRows(LifecycleRows<hostileObject, ODestroy::kLocal>(),
              {{hostile::kCommandSelector, &MessageEntry<&Perform>}})};

}  // namespace
