// Starts object hosts on a thread of its own, in the order they are queued, so that a loop can
// serve the hosts started before while the next ones are made. Each host gets its link (a ring
// channel whose end goes over its socket, descriptor 3, ring_handover.h), one pipe for its
// standard output and error, and the descriptor it holds for its object (4), if any.
//
// The thread lives as long as the starter, because an object host's parent-death signal
// follows the thread that started it, not the process: destroy the starter only after every
// host it started has been reaped or may die with it. A started host that nobody takes (a
// StartedHost dropped with its pid) is killed and reaped.
// Queue and Take are for one thread, the loop's; Take blocks until that host is started.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/base/result.h"
#include "host/link/channel.h"

namespace zemra::kernel {

struct HostLaunch {
  std::string objectHost;              // the executable
  std::vector<std::string> arguments;  // after "--fd 3" and, with heldFd, "--held 4"
  int heldFd = -1;                     // duplicated by Queue; the caller keeps its own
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

// One host started on the calling thread (its parent-death signal follows that thread), with
// `signals` as its signal mask. REQUIRES: launch.heldFd is -1 or above 4.
Result<StartedHost> StartHost(const HostLaunch& launch, const sigset_t& signals);

class HostStarter {
 public:
  HostStarter();
  ~HostStarter();
  HostStarter(const HostStarter&) = delete;
  HostStarter& operator=(const HostStarter&) = delete;

  // A ticket for Take.
  uint64_t Queue(HostLaunch launch);
  // The host of `ticket`, or why it could not be started. REQUIRES: each ticket taken once.
  Result<StartedHost> Take(uint64_t ticket);
  // The hosts queued and not yet started are not started; their Take says so.
  void CancelQueued();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, HostLaunch>> queued_;
  std::map<uint64_t, Result<StartedHost>> done_;
  uint64_t nextTicket_ = 1;
  bool stopping_ = false;
  sigset_t hostSignals_{};  // the mask of the thread that made the starter, for the hosts
  std::thread thread_;
};

}  // namespace zemra::kernel
