// The two filters and the SIGSYS handler that turns a refusal into EPERM and one line.
#include "host/objhost/syscall_filter.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__SANITIZE_ADDRESS__)
#define ZEMRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMRA_SANITIZED 1
#endif
#endif

namespace zemra::objhost {

namespace {

constexpr int kKnownCalls = 512;
constexpr size_t kNameBytes = 32;

// Filled before any filter is in place; the handler only reads them.
char callNames[kKnownCalls][kNameBytes];
volatile sig_atomic_t reported[kKnownCalls];

void Append(char* line, size_t* length, size_t capacity, const char* text) {
  while (*text != '\0' && *length + 1 < capacity) line[(*length)++] = *text++;
}

void OnRefused(int, siginfo_t* info, void* context) {
  const int call = info->si_syscall;
  if (call >= 0 && call < kKnownCalls && reported[call] == 0) {
    reported[call] = 1;
    char line[96];
    size_t length = 0;
    Append(line, &length, sizeof line, "zemra-objhost: refused the system call ");
    Append(line, &length, sizeof line, callNames[call]);
    line[length++] = '\n';
    const int saved = errno;
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
    errno = saved;
  }
  auto* machine = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  machine->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
  machine->uc_mcontext.regs[0] = static_cast<uint64_t>(-EPERM);
#else
#error "the refusal handler knows x86-64 and AArch64 only"
#endif
}

std::string InstallHandler() {
  for (int call = 0; call < kKnownCalls; ++call) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
    if (name != nullptr) {
      std::strncpy(callNames[call], name, kNameBytes - 1);
      std::free(name);
    } else {
      std::strncpy(callNames[call], "unknown", kNameBytes - 1);
    }
  }
  struct sigaction action {};
  action.sa_sigaction = &OnRefused;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, nullptr) != 0) return "cannot catch SIGSYS";
  return {};
}

class Filter {
 public:
  explicit Filter(uint32_t otherwise) : context_(seccomp_init(otherwise)) {}
  ~Filter() { seccomp_release(context_); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // A call not known on this architecture has nothing to filter.
  void Add(uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    if (call < 0 || context_ == nullptr) return;
    if (seccomp_rule_add_array(context_, action, call, static_cast<unsigned>(conditions.size()),
                               conditions.begin()) != 0) {
      failed_ = true;
    }
  }
  void AddAll(uint32_t action, std::initializer_list<int> calls) {
    for (int call : calls) Add(action, call);
  }
  std::string Load() {
    if (context_ == nullptr || failed_) return "cannot build the system call filter";
    if (const int error = seccomp_load(context_); error != 0) {
      return std::string("cannot load the system call filter: ") + std::strerror(-error);
    }
    return {};
  }
  // The listener of a loaded filter with notify rules, or -1.
  int Listener() { return context_ == nullptr ? -1 : seccomp_notify_fd(context_); }

 private:
  scmp_filter_ctx context_;
  bool failed_ = false;
};

// A clone that makes a thread of this process. Sanitized builds also let the leak checker
// clone its tracer, which shares this process's memory.
#ifdef ZEMRA_SANITIZED
constexpr uint64_t kSharingClone = CLONE_THREAD | CLONE_VM;
#else
constexpr uint64_t kSharingClone = CLONE_THREAD;
#endif

}  // namespace

std::string InstallLoadingFilter(bool system, int* listener) {
  if (std::string problem = InstallHandler(); !problem.empty()) return problem;
  Filter filter(SCMP_ACT_ALLOW);
  const uint32_t refuse = SCMP_ACT_TRAP;
  const auto self = static_cast<scmp_datum_t>(getpid());
  filter.AddAll(refuse, {SCMP_SYS(fork),
                         SCMP_SYS(vfork),
                         SCMP_SYS(execve),
                         SCMP_SYS(execveat),
                         SCMP_SYS(process_vm_readv),
                         SCMP_SYS(process_vm_writev),
                         SCMP_SYS(kcmp),
                         SCMP_SYS(pidfd_open),
                         SCMP_SYS(pidfd_getfd),
                         SCMP_SYS(pidfd_send_signal),
                         SCMP_SYS(tkill),
                         SCMP_SYS(rt_sigqueueinfo),
                         SCMP_SYS(rt_tgsigqueueinfo),
                         SCMP_SYS(socket),
                         SCMP_SYS(socketpair),
                         SCMP_SYS(connect),
                         SCMP_SYS(bind),
                         SCMP_SYS(listen),
                         SCMP_SYS(accept),
                         SCMP_SYS(accept4),
                         SCMP_SYS(io_uring_setup),
                         SCMP_SYS(io_uring_enter),
                         SCMP_SYS(io_uring_register),
                         SCMP_SYS(bpf),
                         SCMP_SYS(perf_event_open),
                         SCMP_SYS(userfaultfd),
                         SCMP_SYS(mount),
                         SCMP_SYS(umount2),
                         SCMP_SYS(pivot_root),
                         SCMP_SYS(chroot),
                         SCMP_SYS(unshare),
                         SCMP_SYS(setns),
                         SCMP_SYS(fsopen),
                         SCMP_SYS(fsmount),
                         SCMP_SYS(fsconfig),
                         SCMP_SYS(fspick),
                         SCMP_SYS(open_tree),
                         SCMP_SYS(move_mount),
                         SCMP_SYS(mount_setattr),
                         SCMP_SYS(keyctl),
                         SCMP_SYS(add_key),
                         SCMP_SYS(request_key),
                         SCMP_SYS(init_module),
                         SCMP_SYS(finit_module),
                         SCMP_SYS(delete_module),
                         SCMP_SYS(kexec_load),
                         SCMP_SYS(kexec_file_load),
                         SCMP_SYS(reboot),
                         SCMP_SYS(swapon),
                         SCMP_SYS(swapoff),
                         SCMP_SYS(iopl),
                         SCMP_SYS(ioperm),
                         SCMP_SYS(name_to_handle_at),
                         SCMP_SYS(open_by_handle_at),
                         SCMP_SYS(syslog),
                         SCMP_SYS(acct),
                         SCMP_SYS(quotactl),
                         SCMP_SYS(settimeofday),
                         SCMP_SYS(clock_settime),
                         SCMP_SYS(clock_adjtime),
                         SCMP_SYS(adjtimex),
                         SCMP_SYS(sethostname),
                         SCMP_SYS(setdomainname),
                         SCMP_SYS(mknod),
                         SCMP_SYS(mknodat),
                         SCMP_SYS(fanotify_init),
                         SCMP_SYS(uselib),
                         SCMP_SYS(vhangup)});
#ifndef ZEMRA_SANITIZED
  filter.Add(refuse, SCMP_SYS(ptrace));
#endif
  filter.Add(refuse, SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, kSharingClone, 0)});
  filter.Add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  filter.Add(refuse, SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_NE, self)});
  filter.Add(refuse, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_NE, self)});
  // The refusal handler stays this file's: an image may not take SIGSYS over.
  filter.Add(refuse, SCMP_SYS(rt_sigaction),
             {SCMP_A0(SCMP_CMP_EQ, SIGSYS), SCMP_A1(SCMP_CMP_NE, 0)});
  if (listener != nullptr) {
    filter.AddAll(SCMP_ACT_NOTIFY, {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(creat)});
    // No user image needs it; the file system service opens beneath its root with it.
    filter.Add(system ? SCMP_ACT_NOTIFY : refuse, SCMP_SYS(openat2));
    // With nothing to narrow the paths, no object changes any (the file system service works
    // on its open files only).
    filter.AddAll(refuse, {SCMP_SYS(mkdir),     SCMP_SYS(mkdirat),      SCMP_SYS(rmdir),
                           SCMP_SYS(unlink),    SCMP_SYS(unlinkat),     SCMP_SYS(rename),
                           SCMP_SYS(renameat),  SCMP_SYS(renameat2),    SCMP_SYS(link),
                           SCMP_SYS(linkat),    SCMP_SYS(symlink),      SCMP_SYS(symlinkat),
                           SCMP_SYS(chmod),     SCMP_SYS(fchmodat),     SCMP_SYS(chown),
                           SCMP_SYS(lchown),    SCMP_SYS(fchownat),     SCMP_SYS(truncate),
                           SCMP_SYS(utime),     SCMP_SYS(utimes),       SCMP_SYS(futimesat),
                           SCMP_SYS(setxattr),  SCMP_SYS(lsetxattr),    SCMP_SYS(removexattr),
                           SCMP_SYS(lremovexattr)});
    // Newer than the system's headers may know, numbered alike on every architecture since the
    // tables were unified: fchmodat2, setxattrat, removexattrat, file_setattr.
    filter.AddAll(refuse, {452, 463, 466, 469});
    // utimensat with a path; with none (futimens) it works on a descriptor.
    filter.Add(refuse, SCMP_SYS(utimensat), {SCMP_A1(SCMP_CMP_NE, 0)});
  }
  if (std::string problem = filter.Load(); !problem.empty()) return problem;
  if (listener != nullptr) {
    *listener = filter.Listener();
    if (*listener < 0) return "cannot listen to the system call filter";
  }
  return {};
}

std::string InstallMessageFilter() {
  Filter filter(SCMP_ACT_TRAP);
  const uint32_t allow = SCMP_ACT_ALLOW;
  filter.AddAll(
      allow,
      {// Memory.
       SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(mremap),
       SCMP_SYS(brk),
       // Threads and waiting.
       SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
       SCMP_SYS(sched_getaffinity), SCMP_SYS(clone), SCMP_SYS(set_tid_address),
       // Descriptors already held: the channel, the output, the regions' memory files.
       SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
       SCMP_SYS(pwrite64), SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(poll), SCMP_SYS(ppoll),
       SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(lseek), SCMP_SYS(fcntl),
       // The clock.
       SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
       SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep),
       // The process itself and its signals (signals to others the loading filter refuses).
       SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(tgkill), SCMP_SYS(rt_sigaction),
       SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
       SCMP_SYS(restart_syscall), SCMP_SYS(getrandom), SCMP_SYS(exit), SCMP_SYS(exit_group)});
  // The C library's fstat is fstatat on the descriptor with an empty path.
  filter.Add(allow, SCMP_SYS(newfstatat),
             {SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
  // clone3 keeps the loading filter's ENOSYS; saying so here keeps it off the refusal lines.
  filter.Add(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
#ifdef ZEMRA_SANITIZED
  // The leak check at exit: a tracer clone stops the threads with ptrace and reads the
  // process's maps and tasks, and the report looks at the modules' files. It only reads;
  // which files is left to Landlock, which keeps it to /proc/self, the libraries and the
  // image's folder.
  constexpr uint64_t kWriting = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  filter.Add(allow, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, O_RDONLY)});
  filter.Add(allow, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, O_RDONLY)});
  filter.AddAll(allow, {SCMP_SYS(ptrace), SCMP_SYS(wait4), SCMP_SYS(waitid), SCMP_SYS(getdents64),
                        SCMP_SYS(getdents), SCMP_SYS(readlink), SCMP_SYS(readlinkat),
                        SCMP_SYS(prctl), SCMP_SYS(getppid), SCMP_SYS(kill), SCMP_SYS(pipe2),
                        SCMP_SYS(dup2), SCMP_SYS(dup3), SCMP_SYS(newfstatat)});
  // Its report asks whether the standard error is a terminal.
  filter.Add(allow, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_EQ, TCGETS)});
#endif
  return filter.Load();
}

const char* OpenableAfterStartup() {
#ifdef ZEMRA_SANITIZED
  return "only files to read, for the sanitized build's leak check";
#else
  return "no path";
#endif
}

}  // namespace zemra::objhost
