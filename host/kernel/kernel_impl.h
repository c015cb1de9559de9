// The kernel's process layer, shared by its source files and nothing else: kernel.cpp (set-up,
// loading, the public face), kernel_loop.cpp (the event loop over every object host's channel,
// output and end) and kernel_lifecycle.cpp (the lifecycle, driven as the kernel's own calls).
// What the objects may do and what happens to their messages is the core's (core.h); this
// layer starts and reaps processes, polls their descriptors and feeds the core.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/kernel/console_router.h"
#include "host/kernel/core.h"
#include "host/kernel/host_starter.h"
#include "host/kernel/kernel.h"
#include "host/kernel/trace_sink.h"
#include "host/kernel/virtual_pacer.h"
#include "host/link/channel.h"
#include "host/link/doorbell.h"

namespace zemra::kernel {

// An object's process: the object host and the descriptors the loop watches.
struct ProcessRecord {
  pid_t pid = -1;
  int pidFd = -1;
  int outFd = -1;
  std::unique_ptr<link::Channel> channel;
  std::unique_ptr<ConsoleRouter> console;
  // The watchdog: since when the object runs what `running` names (kernel_watchdog.cpp).
  std::optional<uint64_t> running;
  std::chrono::steady_clock::time_point since;
  bool ended = false;  // the kernel ended it and said why
};

class Kernel::Impl {
 public:
  explicit Impl(KernelOptions options);
  ~Impl();

  std::optional<OID> Load(const ImageSpec& image);
  std::vector<std::optional<OID>> LoadAll(const std::vector<ImageSpec>& images);
  CallResult CallObject(OID target, int32_t selector, const std::vector<uint8_t>& message,
                        uint32_t capacity);
  bool LifecycleStep(OID oid, int32_t selector);
  bool InitializeAll();
  bool StartAll();
  bool StopAll();
  bool DestroyAll();
  void UnloadAll();
  void RunFor(uint64_t durationNs);
  void RunUntilIdle() {
    // Only a wait for the end asks hosts to say when direct messages end (core.h).
    watchDirect_ = true;
    do {
      RunUntil([this] { return core_->Quiet(); });
      // Direct messages end without a frame: what their handlers wrote may wait in the pipes.
      PollOnce(0);
    } while (!core_->Quiet());
    core_->SettleDirect();
    watchDirect_ = false;
    core_->LookAtDirect(false);
  }
  void RunUntilEnded(OID oid) {
    RunUntil([this, oid] { return core_->Get(oid) == nullptr; });
  }
  void RequestStop() {
    uint64_t one = 1;
    ssize_t ignored = write(stopFd_, &one, sizeof one);
    (void)ignored;
  }

  KernelOptions options_;
  std::unique_ptr<TraceSink> trace_;
  std::optional<VirtualPacer> pacer_;
  std::unique_ptr<Core> core_;
  std::map<OID, ProcessRecord> processes_;
  std::vector<LifecycleReply> lifecycle_;

 private:
  // Loading (kernel.cpp): the checks, the object host started (by starter_) and its object
  // added, and the loop run until it has finished its start-up (its descriptors watched from
  // then on).
  static std::string ObjectName(const ImageSpec& image);
  bool Loadable(const ImageSpec& image, bool report);
  HostLaunch LaunchFor(const ImageSpec& image) const;
  std::optional<OID> Adopt(const ImageSpec& image, Result<StartedHost> started);
  std::optional<OID> AwaitStartup(OID oid);

  // Runs the loop until done(); `until` is a time at which done() may become true by itself.
  void RunUntil(const std::function<bool()>& done, std::optional<uint64_t> until = std::nullopt);
  bool watchDirect_ = false;  // RunUntilIdle runs the loop
  void PollOnce(int timeoutMs);
  int WaitForEvents(epoll_event* events, int capacity, int timeoutMs);
  // Virtual time: spins for the next frame of the host that holds the turn; that host when its
  // frame came (looked at, not signalled: OnFrame's `looked`), or kNoOID.
  OID SpinForTurnHolder();
  void OnFrame(OID oid, ProcessRecord& process, bool looked = false);
  void OnConsole(ProcessRecord& process);
  // The process has ended (its pidfd is readable): reaped, and the core told.
  void OnProcessEnd(OID oid, ProcessRecord& process);
  // Handles what the link of a host whose process has ended still holds (kernel_link_drain.cpp).
  void DrainLinkOfEnded(OID oid, ProcessRecord& process);
  // Ends every object that has run too long; the milliseconds until the next may have, or -1.
  int CheckWatchdog();
  // The core's settler of the time away (away_clock.h): the watchdog's waiters get it back.
  void ForgiveAway(std::chrono::steady_clock::duration away);
  // Holds or lets go of the run as its control asks (kernel_control.cpp); true while held.
  bool ApplyControl();
  // A wait of the loop, short enough for the control's keys to be seen soon.
  int ControlledTimeout(int timeoutMs) const;

  // The loop's descriptors stay in one epoll set from an object's start to its end: each
  // event names its object and what of it is ready.
  enum class Source : uint32_t { Stop, Console, Channel, Process };  // the order served in
  void Watch(OID oid, const ProcessRecord& process);
  void WatchFd(int fd, OID oid, Source source);
  void UnwatchFd(int fd);

  int stopFd_ = -1;
  bool stopRequested_ = false;
  int epollFd_ = -1;
  std::vector<uint8_t> frame_;  // the frame being handled, its buffer kept from one to the next
  // While an object's start-up is served, or the kernel waits for its answer to a lifecycle
  // step, the loop looks for the next frame a little before it sleeps (WaitForEvents).
  bool lookBeforeSleep_ = false;
  link::SpinBudget lookBudget_;
  link::SpinBudget turnBudget_;  // virtual time: while the host with the turn runs
  // Destroyed after ~Impl has ended every host: the hosts' parent-death signal is its thread's.
  HostStarter starter_;
};

}  // namespace zemra::kernel
