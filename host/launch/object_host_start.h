// One object host started as the kernel starts it, for whoever plays the kernel's part (the
// kernel's starter, the replay, the boot benchmark): its link (a ring channel whose end goes
// over its socket, descriptor 3, ring_handover.h), its standard output and error (one pipe,
// or /dev/null), and the descriptor it holds for its object (4), if any.
//
// An object host's parent-death signal follows the thread that started it, not the process:
// start hosts on a thread that outlives them. A StartedHost dropped with its pid kills and
// reaps the host.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/link/channel.h"

namespace zemra::launch {

struct HostLaunch {
  std::string objectHost;              // the executable
  std::vector<std::string> arguments;  // after "--fd 3" and, with heldFd, "--held 4"
  int heldFd = -1;
  bool discardOutput = false;  // output to /dev/null, and no outFd
};

struct StartedHost {
  StartedHost() = default;
  ~StartedHost();
  StartedHost(StartedHost&& other) noexcept;
  StartedHost& operator=(StartedHost&& other) = delete;
  StartedHost(const StartedHost&) = delete;

  pid_t pid = -1;
  int pidFd = -1;
  int outFd = -1;  // the read end of the host's output, non-blocking
  std::unique_ptr<link::Channel> channel;
};

// One host started on the calling thread, with `signals` as its signal mask. REQUIRES:
// launch.heldFd is -1 or above 4.
Result<StartedHost> StartHost(const HostLaunch& launch, const sigset_t& signals);

}  // namespace zemra::launch
