// The seal's order and its process side: the user, the user namespace, capabilities,
// no_new_privs and Landlock. The system call filters are in syscall_filter.cpp.
#include "host/objhost/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/objhost/open_vetting.h"
#include "host/objhost/privilege_steps.h"
#include "host/objhost/syscall_filter.h"

namespace zemra::objhost {

namespace {

// The kernel's Landlock interface, spelled out here: the C library has no wrappers and the
// system's headers may predate the rights of later ABI versions.
constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
constexpr uint64_t kRemoveDir = 1ull << 4;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeDir = 1ull << 7;
constexpr uint64_t kMakeReg = 1ull << 8;
constexpr uint64_t kAbi1Fs = (1ull << 13) - 1;  // execute up to make-symlink
constexpr uint64_t kRefer = 1ull << 13;         // ABI 2
constexpr uint64_t kTruncate = 1ull << 14;      // ABI 3
constexpr uint64_t kIoctlDev = 1ull << 15;      // ABI 5
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
constexpr uint64_t kNetBindTcp = 1ull << 0;  // ABI 4
constexpr uint64_t kNetConnectTcp = 1ull << 1;
constexpr uint64_t kScopeAbstractUnix = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

constexpr uint64_t kReadRights = kReadFile | kReadDir;
constexpr uint64_t kWriteRights =
    kReadRights | kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg | kRefer | kTruncate;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The unprivileged user that objects run as when the kernel runs as root.
constexpr uid_t kNobody = 65534;

bool Forced(const char* name) {
  return Environment(name) == "1";
}

// The objects of a root kernel leave root: no file of root's, no process of root's (the
// kernel's memory among them) is their owner's any more. Each becomes nobody, except the file
// system service, which becomes the owner of the folder it serves, so that the files it makes
// are that owner's, as they would be without the platform. The change also makes the process
// undumpable, so that objects cannot reach each other either, and clears the parent-death
// signal, set again here.
std::string ChangeUser(const SandboxPlan& plan) {
  if (geteuid() != 0) return {};
  uid_t uid = 0;
  gid_t gid = 0;
  if (std::string problem = ObjectUser(plan, &uid, &gid); !problem.empty()) return problem;
  ShrinkBoundingSet(kNoCapability);
  if (std::string problem = BecomeUser(uid, gid, false); !problem.empty()) return problem;
  if (getppid() == 1) return "the kernel is gone";
  return {};
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// A user namespace of its own, so that whatever capability the process could still hold
// would be over nothing of the host's. The file system service maps its user to itself, so
// that it sees the owners of the files it serves; every other object maps nothing. Without one the process
// goes on, its capabilities dropped all the same, and says so in one line.
void EnterUserNamespace(const SandboxPlan& plan) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  const char* why = nullptr;
  if (Forced("ZEMRA_SANDBOX_NO_USERNS")) {
    why = "forced off by ZEMRA_SANDBOX_NO_USERNS";
  } else if (unshare(CLONE_NEWUSER) != 0) {
    why = std::strerror(errno);
  }
  if (why != nullptr) {
    std::fprintf(stderr,
                 "zemra-objhost: no user namespace (%s): this process stays in the host's, as "
                 "uid %u with no capability\n",
                 why, static_cast<unsigned>(uid));
    return;
  }
  if (plan.servedFolder < 0) return;
  const std::string uidLine = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  const std::string gidLine = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  if (WriteFile("/proc/self/uid_map", uidLine)) {
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/gid_map", gidLine);
  }
}

// The bounding set again: an object that kept its user (a kernel not root's) can shrink it only
// now, with the capabilities of its own user namespace.
std::string DropCapabilities() {
  ShrinkBoundingSet(kNoCapability);
  return GiveUpCapabilities(kNoCapability);
}

// What a rule allows, opened while the process is still the kernel's user: the user the seal
// takes on may not pass through the folders above (an image under /root, say).
struct Rule {
  int fd;
  uint64_t rights;
};

std::vector<Rule> OpenRules(const SandboxPlan& plan) {
  std::vector<Rule> rules;
  auto add = [&rules](const std::string& path, uint64_t rights) {
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) rules.push_back({fd, rights});  // nothing there: nothing to allow
  };
  for (const char* folder : kLibraryFolders) add(folder, kReadRights);
  add(std::filesystem::path(plan.image).parent_path().string(), kReadRights);
  // The C library and the sanitizers read the process's own entries (maps, status, task).
  add("/proc/self", kReadRights);
  for (const std::string& path : plan.readOnly) add(path, kReadRights);
  for (const std::string& path : plan.readWrite) add(path, kWriteRights);
  if (plan.servedFolder >= 0) {
    const int fd = fcntl(plan.servedFolder, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) rules.push_back({fd, kWriteRights});
  }
  return rules;
}

void CloseRules(std::vector<Rule>& rules) {
  for (const Rule& rule : rules) close(rule.fd);
  rules.clear();
}

bool AddRule(int ruleset, const Rule& rule, uint64_t handled) {
  uint64_t rights = rule.rights;
  struct stat info {};
  if (fstat(rule.fd, &info) == 0 && !S_ISDIR(info.st_mode)) rights &= kFileRights;
  PathBeneathAttr beneath{rights & handled, rule.fd};
  return syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &beneath, 0) == 0;
}

// Why there is no Landlock to have, or null when there is.
const char* LandlockMissing() {
  if (Forced("ZEMRA_SANDBOX_NO_LANDLOCK")) return "forced off by ZEMRA_SANDBOX_NO_LANDLOCK";
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion) < 1) {
    return "none in this kernel";
  }
  return nullptr;
}

// Ends with the process restricted to the rules' files; the empty string or why it failed.
// REQUIRES: Landlock is there (LandlockMissing() is null).
std::string RestrictFiles(const std::vector<Rule>& rules) {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  RulesetAttr attr{kAbi1Fs, 0, 0};
  size_t attrSize = sizeof attr.handledAccessFs;
  if (abi >= 2) attr.handledAccessFs |= kRefer;
  if (abi >= 3) attr.handledAccessFs |= kTruncate;
  if (abi >= 4) {
    attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    attrSize = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 5) attr.handledAccessFs |= kIoctlDev;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    attrSize = sizeof attr;
  }
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0));
  if (ruleset < 0) return std::string("cannot make a Landlock ruleset: ") + std::strerror(errno);
  const uint64_t handled = attr.handledAccessFs;
  for (const Rule& rule : rules) AddRule(ruleset, rule, handled);
  const long restricted = syscall(SYS_landlock_restrict_self, ruleset, 0);
  const int error = errno;
  close(ruleset);
  if (restricted != 0) return std::string("cannot enter Landlock: ") + std::strerror(error);
  return {};
}

}  // namespace

std::string ObjectUser(const SandboxPlan& plan, uid_t* uid, gid_t* gid) {
  *uid = geteuid();
  *gid = getegid();
  if (*uid != 0) return {};
  *uid = kNobody;
  *gid = kNobody;
  if (plan.servedFolder < 0) return {};
  struct stat folder {};
  if (fstat(plan.servedFolder, &folder) != 0) {
    return std::string("cannot see the served folder: ") + std::strerror(errno);
  }
  *uid = folder.st_uid;
  *gid = folder.st_gid;
  return {};
}

SandboxPlan PlanFor(const std::string& image, bool system, const std::string& name, int held) {
  SandboxPlan plan;
  // The file itself, links resolved: it is what the loader opens and what the rules allow.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(image, error);
  plan.image = error ? std::filesystem::absolute(image).string() : real.string();
  plan.system = system;
  if (!system) return plan;
  plan.readWrite.push_back("/dev/null");
  if (name == "FileSystemManager") plan.servedFolder = held;
  return plan;
}

std::string SealForLoading(const SandboxPlan& plan) {
  const char* missing = LandlockMissing();
  // Forked while the process is still the kernel's user, which the supervisor stays.
  OpenSupervisor supervisor;
  if (missing != nullptr) {
    if (std::string problem = supervisor.Start(plan); !problem.empty()) return problem;
  }
  std::vector<Rule> rules = OpenRules(plan);
  if (std::string problem = ChangeUser(plan); !problem.empty()) {
    CloseRules(rules);
    return problem;
  }
  const uid_t user = geteuid();
  EnterUserNamespace(plan);
  if (std::string problem = DropCapabilities(); !problem.empty()) {
    CloseRules(rules);
    return problem;
  }
  std::string restricted = missing == nullptr ? RestrictFiles(rules) : std::string();
  CloseRules(rules);
  if (!restricted.empty()) return restricted;
  if (missing != nullptr) {
    std::fprintf(stderr,
                 "zemra-objhost: no Landlock (%s): each open is vetted instead and no path is "
                 "changed; the calls that look at a path (stat, access, readlink, ...) act as "
                 "uid %u%s%s\n",
                 missing, static_cast<unsigned>(user), plan.system ? "" : "; after startup, ",
                 plan.system ? "" : OpenableAfterStartup());
  }
  int listener = -1;
  if (std::string problem = InstallLoadingFilter(plan.system, missing != nullptr ? &listener : nullptr);
      !problem.empty()) {
    return problem;
  }
  return listener >= 0 ? supervisor.HandOver(listener) : std::string();
}

std::string SealForMessages(const SandboxPlan& plan) {
  if (plan.system) return {};
  return InstallMessageFilter();
}

}  // namespace zemra::objhost
