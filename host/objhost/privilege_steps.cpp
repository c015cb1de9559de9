/*
 * Sheds a process's privileges by direct kernel calls; the steps share only the process's
 * credentials, so the caller's order decides what each can still do.
 */
#include "host/objhost/privilege_steps.h"

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemra::objhost {

void ShrinkBoundingSet(CapabilitySet kept) {
  for (int cap = 0; cap <= 63; ++cap) {
    if ((kept & Capability(cap)) != 0) continue;
    // EINVAL marks the first number past the kernel's last capability; other failures, such as
    // EPERM, don't stop the loop.
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  }
}

std::string BecomeUser(uid_t uid, gid_t gid, bool keepPermitted) {
  if (keepPermitted) prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
  // Groups before the user: once setresuid leaves root, CAP_SETGID is no longer in effect.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    return std::string("cannot become an unprivileged user: ") + std::strerror(errno);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  return {};
}

std::string GiveUpCapabilities(CapabilitySet kept) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "cannot set no_new_privs";
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[2] = {};
  syscall(SYS_capget, &header, held);
  // capset refuses more than is permitted, hence the intersection. Capability 38, say, is bit 6 of
  // the high word.
  const uint32_t low = held[0].permitted & static_cast<uint32_t>(kept);
  const uint32_t high = held[1].permitted & static_cast<uint32_t>(kept >> 32);
  __user_cap_data_struct left[2] = {{low, low, 0}, {high, high, 0}};
  if (syscall(SYS_capset, &header, left) != 0) {
    return std::string("cannot drop capabilities: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace zemra::objhost
