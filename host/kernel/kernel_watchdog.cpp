// The watchdog: no object runs for ever. An object runs while it starts up (its static
// constructors included), handles a message (by either road) without waiting on a reply (by
// either road), or unloads; past the
// watchdog's wall time in one of these it is ended with one line, its resources reclaimed by
// the core like any end. A system object that is ended so ends the run. The time the kernel
// spends away from its objects (away_clock.h) is forgiven to those that waited on it meanwhile,
// and to nobody else: one that hangs by itself is ended at the kernel's first look past its
// time, however slow a view is.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>

#include "host/kernel/kernel_impl.h"
#include "host/kernel/message_names.h"

namespace zemra::kernel {
namespace {

// What an object runs now, as a key that changes when it moves on; none when it does not run.
std::optional<uint64_t> Running(const Core& core, const CoreObject& object) {
  if (object.blockedOn != 0 || core.WaitsDirectly(object)) return std::nullopt;
  switch (object.phase) {
    case ObjectPhase::Loading:
      return 0;
    case ObjectPhase::Unloading:
      return 1;
    case ObjectPhase::Ready:
      if (object.handling) return object.current.seq + 1;
      // A direct message, by when it began (never a seq: those stay far below).
      if (const std::optional<DirectEntry> direct = InDirectEntry(object)) {
        return direct->sinceNs | (uint64_t{1} << 63);
      }
      return std::nullopt;
    case ObjectPhase::Dead:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string Seconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ns) / 1e9);
  return text;
}

std::string WhatItDoes(const CoreObject& object) {
  if (object.phase == ObjectPhase::Loading) return "has not finished starting up";
  if (object.phase == ObjectPhase::Unloading) return "has not finished unloading";
  if (!object.handling) {
    if (const std::optional<DirectEntry> direct = InDirectEntry(object)) {
      return "has not returned from selector " + std::to_string(direct->selector) +
             " (a direct message)";
    }
  }
  const QueuedMessage& m = object.current;
  return "has not returned from selector " + std::to_string(m.selector) + " (" +
         MessageName(object.name, m.sender == kKernelOID, m.selector, m.bytes) + ")";
}

// Its console pipe has no room for another write: the host waits in it for the kernel to read.
bool ConsoleFull(int fd) {
  int unread = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &unread) != 0) return false;
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  return capacity > 0 && unread + PIPE_BUF > capacity;
}

}  // namespace

// Who waits on the kernel at the end of its time away: the object whose request it was serving,
// one whose request it has not taken yet, one whose tap it has not drained, one whose console
// output it has not read. The time is theirs to be forgiven, however little of it they waited.
void Kernel::Impl::ForgiveAway(std::chrono::steady_clock::duration away) {
  for (auto& [oid, process] : processes_) {
    if (!process.running) continue;
    const CoreObject* object = core_->Get(oid);
    const bool waits = core_->Serving() == oid ||
                       (process.channel != nullptr && process.channel->MayHoldFrame()) ||
                       (object != nullptr && core_->WaitsForTapRoom(*object)) ||
                       ConsoleFull(process.outFd);
    if (waits) process.since += away;
  }
}

int Kernel::Impl::CheckWatchdog() {
  if (options_.watchdogNs == 0) return -1;
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::nanoseconds(options_.watchdogNs);
  std::optional<std::chrono::steady_clock::duration> nearest;
  for (auto& [oid, process] : processes_) {
    const CoreObject* object = core_->Get(oid);
    const std::optional<uint64_t> running = object != nullptr && process.pid > 0 && !process.ended
                                                ? Running(*core_, *object)
                                                : std::nullopt;
    if (running != process.running) {
      process.running = running;
      process.since = now;
    }
    if (!running) continue;
    const auto left = process.since + limit - now;
    if (left > std::chrono::steady_clock::duration::zero()) {
      nearest = nearest ? std::min(*nearest, left) : left;
      continue;
    }
    core_->Report("zemra: " + Quoted(object->name) + " " + WhatItDoes(*object) + " in " +
                  Seconds(options_.watchdogNs));
    if (object->system) stopRequested_ = true;  // nothing runs well without it
    process.ended = true;
    core_->DropAhead(oid);       // nothing it published shows after its end
    kill(process.pid, SIGKILL);  // its pidfd reports the end; the core reclaims the rest
  }
  if (!nearest) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*nearest).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

}  // namespace zemra::kernel
