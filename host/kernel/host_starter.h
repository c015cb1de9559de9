// Starts object hosts on a thread of its own, in the order they are queued, so that a loop can
// serve the hosts started before while the next ones are made. Each is started as StartHost
// starts one (host/launch/object_host_start.h).
//
// The thread lives as long as the starter, because an object host's parent-death signal
// follows the thread that started it, not the process: destroy the starter only after every
// host it started has been reaped or may die with it. A started host that nobody takes (a
// StartedHost dropped with its pid) is killed and reaped.
// Queue and Take are for one thread, the loop's; Take blocks until that host is started.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/base/result.h"
#include "host/launch/object_host_start.h"

namespace zemra::kernel {

using launch::HostLaunch;
using launch::StartedHost;
using launch::StartHost;

class HostStarter {
 public:
  HostStarter();
  ~HostStarter();
  HostStarter(const HostStarter&) = delete;
  HostStarter& operator=(const HostStarter&) = delete;

  // A ticket for Take. The launch's heldFd is duplicated here; the caller keeps its own.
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
