// The lifecycle as the kernel drives it (each step a Call from the kernel to the object),
// and the one place where an object's end is handled.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "host/kernel/kernel_impl.h"
#include "host/kernel/message_names.h"
#include "host/link/host_services.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace zemra::kernel {

// Kernel-side calls wait on a slot like any object would; the loop runs meanwhile.
CallResult Kernel::Impl::CallObject(OID target, int32_t selector,
                                    const std::vector<uint8_t>& message, uint32_t capacity) {
  int32_t check = CheckTarget(target);
  if (check != kKernelOk) return {check, {}};
  uint64_t slotId = Enqueue(kKernelOID, target, selector, message.data(),
                            static_cast<uint32_t>(message.size()), true, true, capacity);
  RunUntil([&] { return slots_.at(slotId).state != ReplySlot::State::Pending; });
  ReplySlot slot = std::move(slots_.at(slotId));
  slots_.erase(slotId);
  if (slot.state == ReplySlot::State::Failed) return {slot.error, {}};
  if (slot.data.size() > capacity) slot.data.resize(capacity);
  return {kKernelOk, std::move(slot.data)};
}

int32_t Kernel::Impl::Post(OID target, int32_t selector, const std::vector<uint8_t>& message) {
  int32_t check = CheckTarget(target);
  if (check != kKernelOk) return check;
  Enqueue(kKernelOID, target, selector, message.data(), static_cast<uint32_t>(message.size()),
          false, false, 0);
  return kKernelOk;
}

bool Kernel::Impl::LifecycleStep(ObjectRecord& object, int32_t selector) {
  // Word 0 is not read by the entries; words 1 and 2 are the event code and parameter size.
  std::vector<uint8_t> message(12, 0);
  WriteWord(message.data(), 0, static_cast<uint32_t>(selector));
  WriteWord(message.data(), 1, static_cast<uint32_t>(selector));
  std::string name = object.name;
  CallResult result = CallObject(object.oid, selector, message, 8);
  LifecycleReply reply{name, selector, result.result, -1, -1};
  if (result.result == kKernelOk && result.reply.size() >= 8) {
    reply.type = ReadSignedWord(result.reply.data(), 0);
    reply.status = ReadSignedWord(result.reply.data(), 1);
  }
  lifecycle_.push_back(reply);
  const char* step = LifecycleStepName(selector);
  if (result.result != kKernelOk) {
    Report("zemra: " + Quoted(name) + " gave no reply to " + step + " (kernel error " +
           std::to_string(result.result) + ")");
    return false;
  }
  if (reply.type != 2 || reply.status != 0) {
    Report("zemra: " + Quoted(name) + " answered " + step + " with {" + std::to_string(reply.type) +
           ", " + std::to_string(reply.status) + "}");
    return false;
  }
  return true;
}

bool Kernel::Impl::InitializeAll() {
  bool ok = true;
  for (OID oid : order_) {
    if (ObjectRecord* object = Get(oid)) ok = LifecycleStep(*object, 0) && ok;
  }
  return ok;
}

bool Kernel::Impl::StartAll() {
  bool ok = true;
  std::optional<OID> manager = Find("OServiceManager");
  if (manager) ok = LifecycleStep(*Get(*manager), 1) && ok;
  for (OID oid : order_) {
    ObjectRecord* object = Get(oid);
    if (object != nullptr && oid != manager) ok = LifecycleStep(*object, 1) && ok;
  }
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Started, "started"}});
  return ok;
}

bool Kernel::Impl::StopAll() {
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Stopping, "stopping"}});
  bool ok = true;
  for (bool system : {false, true}) {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      ObjectRecord* object = Get(*it);
      if (object != nullptr && object->system == system) ok = LifecycleStep(*object, 2) && ok;
    }
  }
  return ok;
}

bool Kernel::Impl::DestroyAll() {
  bool ok = true;
  std::optional<OID> manager = Find("OServiceManager");
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    ObjectRecord* object = Get(*it);
    if (object != nullptr && *it != manager) ok = LifecycleStep(*object, 3) && ok;
  }
  if (manager) ok = LifecycleStep(*Get(*manager), 3) && ok;
  return ok;
}

void Kernel::Impl::UnloadAll() {
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    ObjectRecord* object = Get(*it);
    if (object == nullptr) continue;
    // What waits for it is handled first: news of the objects unloaded before it, say.
    RunUntil(
        [object] { return !object->handling && object->blockedOn == 0 && object->queue.empty(); });
    if (object->phase == ObjectPhase::Dead) continue;
    object->phase = ObjectPhase::Unloading;
    object->exitExpected = true;
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Unload), 0, 0, 0, {}};
    if (object->channel != nullptr) object->channel->Send(link::MakeFrame(header, nullptr, 0));
    RunUntil([object] { return object->phase == ObjectPhase::Dead; });
  }
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Stopped, "stopped"}});
}

void Kernel::Impl::RunFor(uint64_t durationNs) {
  uint64_t end = NowNs() + durationNs;
  if (end < durationNs) end = UINT64_MAX;
  std::optional<uint64_t> until;
  if (end != UINT64_MAX) until = end;
  RunUntil([&] { return stopRequested_ || NowNs() >= end; }, until);
  if (options_.virtualTime && !stopRequested_ && virtualNow_ < end) virtualNow_ = end;
}

// Every rule for an object's end: its process is reaped, a crash or unexpected exit is
// reported in one line, its callers and its waiters fail at once, its timers and names go,
// its regions are reclaimed (mappings held elsewhere stay valid), and last every other
// object that watches ends is told, so that what a watcher asks next finds the object gone.
void Kernel::Impl::ObjectEnded(ObjectRecord& object) {
  int status = 0;
  if (waitpid(object.pid, &status, WNOHANG) == 0) return;  // not yet
  if (object.outFd >= 0) {
    fcntl(object.outFd, F_SETFL, 0);
    OnConsole(object);
  }
  object.console->Flush();
  ObjectPhase phase = object.phase;
  object.phase = ObjectPhase::Dead;
  object.channel.reset();

  std::string doing = "while idle";
  if (phase == ObjectPhase::Loading) doing = "while starting up";
  if (phase == ObjectPhase::Unloading) doing = "while unloading";
  if (object.handling) {
    const QueuedMessage& m = object.current;
    doing = "while handling selector " + std::to_string(m.selector) + " (" +
            MessageName(object.name, m.sender == kKernelOID, m.selector, m.bytes) + ")";
  }
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(signal);
    Report("zemra: " + Quoted(object.name) + " crashed with signal " + std::to_string(signal) +
           " (SIG" + (abbrev != nullptr ? abbrev : "?") + ") " + doing);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    Report("zemra: " + Quoted(object.name) + " exited with status " +
           std::to_string(WEXITSTATUS(status)) + " " + doing);
  } else if (!object.exitExpected) {
    Report("zemra: " + Quoted(object.name) + " ended unexpectedly " + doing);
  }

  if (object.handling) {
    object.handling = false;
    if (object.current.replySlot != 0 && !object.replied) {
      Fail(object.current.replySlot, kKernelPeerGone);
    }
    TraceMessage(object);
  }
  for (QueuedMessage& m : object.queue) {
    if (m.replySlot != 0) Fail(m.replySlot, kKernelPeerGone);
  }
  object.queue.clear();
  for (auto& [id, slot] : slots_) {
    if (slot.target == object.oid) Fail(id, kKernelPeerGone);
  }
  for (auto it = slots_.begin(); it != slots_.end();) {
    // Slots that only the gone object could collect; the kernel's own stay for CallObject.
    if (it->second.waiter == object.oid) {
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  object.blockedOn = 0;
  for (auto it = timers_.begin(); it != timers_.end();) {
    it = it->second.oid == object.oid ? timers_.erase(it) : std::next(it);
  }
  regions_.DropObject(object.oid);
  if (object.outFd >= 0) {
    close(object.outFd);
    object.outFd = -1;
  }
  close(object.pidFd);
  object.pidFd = -1;
  object.pid = -1;

  // The kernel's own notice, outside the queue limit: at most one per watcher and end.
  ObjectEndedMessage notice{kObjectEndedMessageType, object.oid};
  uint8_t bytes[sizeof notice];
  StoreLayout(bytes, notice);
  for (OID oid : order_) {
    ObjectRecord* watcher = Get(oid);  // never the ended object: it is Dead already
    if (watcher == nullptr || !watcher->endsSelector || watcher->phase == ObjectPhase::Unloading) {
      continue;
    }
    Enqueue(kKernelOID, oid, *watcher->endsSelector, bytes, sizeof bytes, false, false, 0);
  }
}

}  // namespace zemra::kernel
