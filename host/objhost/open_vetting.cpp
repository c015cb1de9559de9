// The supervisor's side of open vetting: one request at a time, each answered with a
// descriptor it opened itself or with EACCES.
#include "host/objhost/open_vetting.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/link/packet_socket.h"
#include "host/objhost/privilege_steps.h"

namespace zemra::objhost {

namespace {

// Where a path may lead: a folder opened by the supervisor at its start, and its name.
struct Folder {
  std::string path;
  int fd;
};

struct Supervisor {
  const SandboxPlan& plan;
  pid_t objectHost;
  int listener = -1;
  std::vector<Folder> libraries;
  bool told = false;
};

// The object's own user, so that what it opens for the object it opens with the object's
// rights and what it makes is the object's; and of its capabilities only what it needs to read
// the object host's memory and /proc entries, undumpable as they are once the user changed.
bool BecomeTheObjectsUser(const SandboxPlan& plan) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!ObjectUser(plan, &uid, &gid).empty()) return false;
  const CapabilitySet kept = Capability(CAP_SYS_PTRACE);
  ShrinkBoundingSet(kept);
  if ((uid != geteuid() || gid != getegid()) && !BecomeUser(uid, gid, true).empty()) return false;
  if (!GiveUpCapabilities(kept).empty()) return false;
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return true;
}

bool ReadBytes(pid_t pid, uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The NUL-terminated string at address of process pid, page by page (it may end just before
// an unmapped page); false when it cannot be read or does not end within size bytes.
bool ReadPath(pid_t pid, uint64_t address, char* out, size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t got = 0;
  while (got < size) {
    const uint64_t at = address + got;
    const size_t chunk = std::min(size - got, page - static_cast<size_t>(at % page));
    iovec local{out + got, chunk};
    iovec remote{reinterpret_cast<void*>(at), chunk};
    const ssize_t read = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (read <= 0) return false;
    if (std::memchr(out + got, '\0', static_cast<size_t>(read)) != nullptr) return true;
    got += static_cast<size_t>(read);
  }
  return false;
}

int OpenBeneath(int folder, const std::string& rest, int flags, unsigned mode = 0,
                uint64_t resolve = 0) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* relative = rest.empty() ? "." : rest.c_str();
  const long fd = syscall(SYS_openat2, folder, relative, &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

// rest when path lies beneath folder ("" for the folder itself), else false.
bool Beneath(const std::string& path, const std::string& folder, std::string* rest) {
  if (path == folder) {
    rest->clear();
    return true;
  }
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/') {
    return false;
  }
  *rest = path.substr(folder.size() + 1);
  return true;
}

bool StillWaiting(const Supervisor& s, uint64_t id) {
  uint64_t copy = id;
  return ioctl(s.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &copy) == 0;
}

// The process's own entries: /proc/self, /proc/thread-self and /proc/<object host> (a
// sanitizer's helper names its parent so), each without magic links.
int OpenProc(const Supervisor& s, const seccomp_notif& request, const std::string& path,
             int flags) {
  std::string rest;
  std::string base;
  const std::string self = "/proc/" + std::to_string(request.pid);
  if (Beneath(path, "/proc/self", &rest)) {
    base = self;
  } else if (Beneath(path, "/proc/thread-self", &rest)) {
    base = self + "/task/" + std::to_string(request.pid);
  } else if (Beneath(path, "/proc/" + std::to_string(s.objectHost), &rest)) {
    base = "/proc/" + std::to_string(s.objectHost);
  } else {
    return -EACCES;
  }
  const int folder = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -errno;
  // The process that asked is still the one of that number.
  if (!StillWaiting(s, request.id)) {
    close(folder);
    return -ESRCH;
  }
  const int fd = OpenBeneath(folder, rest, flags);
  close(folder);
  return fd;
}

// A descriptor for the request (the supervisor's), or -errno.
int Open(const Supervisor& s, const seccomp_notif& request, const std::string& path, int flags,
         unsigned mode) {
  // O_TMPFILE holds the bit of O_DIRECTORY, which a reader may give.
  const bool writes = (flags & O_ACCMODE) != O_RDONLY ||
                      (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0 ||
                      (flags & O_TMPFILE) == O_TMPFILE;
  const int mine = flags | O_CLOEXEC;
  if (std::find(s.plan.readWrite.begin(), s.plan.readWrite.end(), path) != s.plan.readWrite.end()) {
    const int fd = open(path.c_str(), mine | O_NOFOLLOW, mode);
    return fd < 0 ? -errno : fd;
  }
  if (writes || path.empty() || path[0] != '/') return -EACCES;
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(s.plan.imageFd);
  if (s.plan.imageFd >= 0 && (path == byDescriptor || path == s.plan.image)) {
    const int fd = open(byDescriptor.c_str(), mine);
    return fd < 0 ? -errno : fd;
  }
  if (path == "/etc/ld.so.cache") {
    const int fd = open(path.c_str(), mine | O_NOFOLLOW);
    return fd < 0 ? -errno : fd;
  }
  std::string rest;
  for (const Folder& folder : s.libraries) {
    if (Beneath(path, folder.path, &rest)) return OpenBeneath(folder.fd, rest, mine);
  }
  if (path.rfind("/proc/", 0) == 0) return OpenProc(s, request, path, mine);
  return -EACCES;
}

// One line, the first time: the path as printable bytes.
void Tell(Supervisor& s, const char* path) {
  if (s.told) return;
  s.told = true;
  std::string shown;
  for (const char* c = path; *c != '\0' && shown.size() < 200; ++c) {
    shown += (*c >= 0x20 && *c < 0x7f) ? *c : '?';
  }
  std::fprintf(stderr,
               "zemra-objhost: refused to open %s: without Landlock an object opens only the "
               "libraries, its image and its own /proc entries\n",
               shown.c_str());
  std::fflush(stderr);
}

void Answer(Supervisor& s, seccomp_notif* request, seccomp_notif_resp* response) {
  uint64_t pathAddress = 0;
  int flags = 0;
  unsigned mode = 0;
  const int call = request->data.nr;
  if (call == SYS_openat) {
    pathAddress = request->data.args[1];
    flags = static_cast<int>(request->data.args[2]);
    mode = static_cast<unsigned>(request->data.args[3]);
#ifdef SYS_open
  } else if (call == SYS_open) {
    pathAddress = request->data.args[0];
    flags = static_cast<int>(request->data.args[1]);
    mode = static_cast<unsigned>(request->data.args[2]);
#endif
#ifdef SYS_creat
  } else if (call == SYS_creat) {
    pathAddress = request->data.args[0];
    flags = O_CREAT | O_WRONLY | O_TRUNC;
    mode = static_cast<unsigned>(request->data.args[1]);
#endif
  }
  // The file system service's own opens: beneath its root, whichever folder it names.
  open_how how{};
  const bool served = call == SYS_openat2;
  if (served) {
    pathAddress = request->data.args[1];
    if (request->data.args[3] != sizeof how ||
        !ReadBytes(request->pid, request->data.args[2], &how, sizeof how)) {
      pathAddress = 0;
    }
    flags = static_cast<int>(how.flags);
    mode = static_cast<unsigned>(how.mode);
  }
  constexpr int kLooking = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if ((flags & O_PATH) != 0 && (flags & ~kLooking) == 0) {
    // It only looks, as stat does, and what it gives opens nothing: a descriptor of it cannot
    // be handed over (seccomp takes no O_PATH file), so the call goes on as asked.
    response->id = request->id;
    response->val = 0;
    response->error = 0;
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    seccomp_notify_respond(s.listener, response);
    return;
  }
  char path[4096];
  int fd = -EACCES;
  if (pathAddress != 0 && ReadPath(request->pid, pathAddress, path, sizeof path) &&
      StillWaiting(s, request->id)) {
    if (!served) {
      fd = Open(s, *request, path, flags, mode);
    } else if (s.plan.servedFolder >= 0) {
      fd = OpenBeneath(s.plan.servedFolder, path, flags | O_CLOEXEC, mode, how.resolve);
    }
    if (fd == -EACCES) Tell(s, path);
  }
  if (fd >= 0) {
    seccomp_notif_addfd add{};
    add.id = request->id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<uint32_t>(fd);
    add.newfd_flags = static_cast<uint32_t>(flags & O_CLOEXEC);
    const int sent = ioctl(s.listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    const int error = errno;
    close(fd);
    if (sent >= 0 || error == ENOENT) return;  // answered, or the caller is gone
    fd = -error;
  }
  response->id = request->id;
  response->val = 0;
  response->error = fd;
  response->flags = 0;
  seccomp_notify_respond(s.listener, response);
}

int ReceiveListener(int socket) {
  uint8_t byte = 0;
  int fd = -1;
  const bool received = link::ReceivePacket(socket, &byte, sizeof byte, &fd) == 1;
  close(socket);
  if (!received && fd >= 0) close(fd);
  return received ? fd : -1;
}

[[noreturn]] void Supervise(const SandboxPlan& plan, pid_t objectHost, int socket) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != objectHost) _exit(0);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Nothing of the object host's but the output, the image, the served folder and the socket.
  std::vector<int> keep = {socket, plan.imageFd, plan.servedFolder};
  std::sort(keep.begin(), keep.end());
  unsigned next = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range(next, ~0u, 0);
  if (!BecomeTheObjectsUser(plan)) _exit(1);
  Supervisor s{plan, objectHost, -1, {}, false};
  for (const char* folder : kLibraryFolders) {
    const int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) s.libraries.push_back({folder, fd});
  }
  s.listener = ReceiveListener(socket);
  if (s.listener < 0) _exit(1);
  seccomp_notif* request = nullptr;
  seccomp_notif_resp* response = nullptr;
  if (seccomp_notify_alloc(&request, &response) != 0) _exit(1);
  for (;;) {
    pollfd ready{s.listener, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) _exit(0);  // the object is gone
    std::memset(request, 0, sizeof *request);
    if (seccomp_notify_receive(s.listener, request) != 0) continue;  // withdrawn meanwhile
    Answer(s, request, response);
  }
}

}  // namespace

std::string OpenSupervisor::Start(const SandboxPlan& plan) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return std::string("cannot start the open supervisor: ") + std::strerror(errno);
  }
  const pid_t objectHost = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(sockets[0]);
    close(sockets[1]);
    return std::string("cannot start the open supervisor: ") + std::strerror(error);
  }
  if (pid == 0) {
    close(sockets[0]);
    Supervise(plan, objectHost, sockets[1]);
  }
  close(sockets[1]);
  socket_ = sockets[0];
  // Where the system restricts reading another process's memory to its ancestors.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
  return {};
}

std::string OpenSupervisor::HandOver(int listener) {
  const uint8_t byte = 1;
  const bool sent = link::SendPacket(socket_, &byte, sizeof byte, listener);
  close(socket_);
  close(listener);
  socket_ = -1;
  return sent ? std::string() : "cannot hand the open supervisor its work";
}

}  // namespace zemra::objhost
