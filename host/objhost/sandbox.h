// The object host's seal: what an image may reach, set in two steps so that none of the
// image's own code (IFUNC resolvers and constructors run inside dlopen) ever runs unsealed.
//
// SealForLoading(), before dlopen: an object of a root kernel becomes nobody (65534, no
// supplementary groups), except the file system service, which becomes the owner of the root
// folder it serves (root only when the folder is root's); a user namespace of its own; every
// capability dropped (bounding and ambient sets too); no_new_privs; Landlock to read the
// library folders and the image's folder (plus, for the file system service, its root by the
// held descriptor); and a filter that refuses fork, exec, ptrace, sockets and signals to other
// processes. A system object keeps exactly this. SealForMessages(), after FinishStartup, adds
// for a user image an allow-list of the calls that work on what it already holds: no path is
// opened any more. A refused call fails with EPERM, and its first refusal is one line on the
// object's output.
//
// Without Landlock (none in the kernel, or ZEMRA_SANDBOX_NO_LANDLOCK=1 in the environment)
// every open is vetted by a supervisor process instead (open_vetting.h), for the object's
// whole life, and no call may change a path; one line says what stays open (the calls that
// look at a path, as the process's user), and a user image's allow-list still refuses every
// path from FinishStartup on. Without a user namespace (none to be had, or ZEMRA_SANDBOX_NO_USERNS=1) the process
// stays in the host's, its capabilities dropped all the same, and one line says so. Object
// hosts inherit the kernel's environment.
//
// REQUIRES: called once each, in that order, on the only thread. Failing to seal is reported
// by the result; the caller must not load the image then.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zemra::objhost {

// The folders (and the one file) the dynamic loader reads the C and C++ runtimes from.
inline constexpr const char* kLibraryFolders[] = {"/usr/lib", "/lib", "/lib64", "/usr/lib64",
                                                  "/etc/ld.so.cache"};

struct SandboxPlan {
  std::string image;                  // the image file; its folder is readable
  int imageFd = -1;                   // the image, opened before the seal; the loader's way in
  std::vector<std::string> readOnly;  // files or folders, besides the library folders
  std::vector<std::string> readWrite;
  bool system = false;
  // The folder the file system service serves, held open by the kernel: readable and writable
  // beneath, and whose owner the service runs as. -1 for every other object.
  int servedFolder = -1;
};

// What the object named `name` may reach. `held` is the descriptor the kernel handed over
// (-1 when none); only the file system service is given write access through it. The other
// system objects read the files they were handed through their descriptors, which need no
// rule.
SandboxPlan PlanFor(const std::string& image, bool system, const std::string& name, int held);

// Who the object runs as: a root kernel's objects nobody, but the file system service the
// owner of its folder; any other kernel's its own user. The empty string or why not.
std::string ObjectUser(const SandboxPlan& plan, uid_t* uid, gid_t* gid);

// An empty string, or why the process could not be sealed.
std::string SealForLoading(const SandboxPlan& plan);
std::string SealForMessages(const SandboxPlan& plan);

}  // namespace zemra::objhost
