// Vetting of every open of an object host, for kernels without Landlock (or with it forced
// off): the loading filter hands each open, openat and creat to a supervisor process
// (SECCOMP_RET_USER_NOTIF), which opens what is allowed itself and puts the descriptor into
// the object host (SECCOMP_ADDFD_FLAG_SEND), and answers anything else with EACCES. The
// supervisor reads the path once, into its own memory, and never lets the call go on with
// the object's copy, so that another thread of the image cannot change the path after the
// check.
//
// Allowed, for reading only: the library folders (beneath them, no symbolic link out), the
// loader's cache, the image itself, and the object host's own entries under /proc (no magic
// link, no descriptor but the image's); for reading and writing, exactly the plan's files to
// write (/dev/null for a system object). The file system service's openat2 (a user image's
// is refused by the filter) opens beneath the service's root, whatever folder it names. An
// O_PATH open only looks, as stat does, and goes on as asked: its descriptor opens nothing
// (its magic link is refused, every use as a folder is vetted again). The first refusal of an
// object is one line on its standard error, with the path.
//
// Needs Linux 5.14 (a descriptor put into the object host as the call's answer); before it,
// every vetted open fails.
//
// The supervisor is a child of the object host, forked before the seal, that takes the user
// the object takes (ObjectUser) and keeps of its capabilities only the one to read the object
// host's memory (CAP_SYS_PTRACE, when it has it at all); undumpable, it ends with the object
// host.
#pragma once

#include <sys/types.h>

#include <string>

#include "host/objhost/sandbox.h"

namespace zemra::objhost {

class OpenSupervisor {
 public:
  // Forks the supervisor. REQUIRES: the only thread; before the user changes. The empty
  // string, or why it could not start.
  std::string Start(const SandboxPlan& plan);
  // Gives the supervisor the filter's listener (closed here) and lets it answer.
  std::string HandOver(int listener);

 private:
  int socket_ = -1;
};

}  // namespace zemra::objhost
