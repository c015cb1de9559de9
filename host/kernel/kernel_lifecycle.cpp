// The lifecycle as the kernel drives it, each step a Call from the kernel to the object.
#include <algorithm>

#include "host/kernel/kernel_impl.h"
#include "host/kernel/message_names.h"
#include "runtime/lifecycle_event.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"

namespace zemra::kernel {

// Kernel-side calls wait on a slot like any object would; the loop runs meanwhile.
CallResult Kernel::Impl::CallObject(OID target, int32_t selector,
                                    const std::vector<uint8_t>& message, uint32_t capacity) {
  int32_t error = kKernelOk;
  // The slot id 0 means the call was never queued: the reason is in error and there is nothing to
  // wait for.
  const uint64_t slotId = core_->KernelCall(target, selector, message, capacity, &error);
  if (slotId == 0) return {error, {}};
  RunUntil([&] { return !core_->SlotPending(slotId); });
  return core_->TakeSlot(slotId);
}

// Makes one step as a call and judges the answer: true needs a reply of the status type with
// status 0. An object that is already gone counts as true, so its end does not fail the step a
// second time.
bool Kernel::Impl::LifecycleStep(OID oid, int32_t selector) {
  const CoreObject* object = core_->Get(oid);
  if (object == nullptr) return true;  // its end was reported already
  // Word 0 is not read by the entries; words 1 and 2 are the event code and parameter size.
  std::vector<uint8_t> message(12, 0);
  WriteWord(message.data(), 0, static_cast<uint32_t>(selector));
  WriteWord(message.data(), 1, static_cast<uint32_t>(selector));
  // Copied, because the loop runs during the call and the object may end in it; from then on
  // object must not be used.
  const std::string name = object->name;
  lookBeforeSleep_ = true;
  CallResult result = CallObject(oid, selector, message, sizeof(OStatusReply));
  lookBeforeSleep_ = false;
  // The two -1 stay when no reply came or it is too short for a status. A short one thus fails the
  // check below and is reported as {-1, -1}.
  LifecycleReply reply{name, selector, result.result, -1, -1};
  if (result.result == kKernelOk && result.reply.size() >= sizeof(OStatusReply)) {
    reply.type = ReadSignedWord(result.reply.data(), 0);
    reply.status = ReadSignedWord(result.reply.data(), 1);
  }
  lifecycle_.push_back(reply);
  const char* step = LifecycleStepName(selector);
  if (result.result != kKernelOk) {
    if (core_->Get(oid) == nullptr) return false;  // its end was said in its own line
    core_->Report("zemra: " + Quoted(name) + " gave no reply to " + step + " (kernel error " +
                  std::to_string(result.result) + ")");
    return false;
  }
  if (reply.type != kStatusReplyType || reply.status != 0) {
    core_->Report("zemra: " + Quoted(name) + " answered " + step + " with {" +
                  std::to_string(reply.type) + ", " + std::to_string(reply.status) + "}");
    return false;
  }
  if (selector == kStartSelector || selector == kStopSelector) {
    const auto state = selector == kStartSelector ? view::ObjectState::Kind::Started
                                                  : view::ObjectState::Kind::Stopped;
    core_->Publish({core_->NowNs(), view::ObjectState{name, state}});
  }
  return true;
}

bool Kernel::Impl::InitializeAll() {
  bool ok = true;
  // The step stands left of the &&, so every object gets its turn even after an earlier one
  // failed.
  for (OID oid : core_->Order()) ok = LifecycleStep(oid, kInitializeSelector) && ok;
  return ok;
}

bool Kernel::Impl::StartAll() {
  bool ok = true;
  const std::optional<OID> manager = core_->Find("OServiceManager");
  if (manager) ok = LifecycleStep(*manager, kStartSelector) && ok;
  for (OID oid : core_->Order()) {
    // With no manager loaded the optional is empty and differs from every OID, so none is skipped.
    if (oid != manager) ok = LifecycleStep(oid, kStartSelector) && ok;
  }
  core_->Publish({core_->NowNs(), view::RunStatus{view::RunStatus::Kind::Started, "started"}});
  return ok;
}

bool Kernel::Impl::StopAll() {
  core_->Publish({core_->NowNs(), view::RunStatus{view::RunStatus::Kind::Stopping, "stopping"}});
  bool ok = true;
  const std::vector<OID> order = core_->Order();
  // Two passes, users' objects first and system objects after, each from the last loaded to the
  // first: order S1, U1, U2, S2 stops as U2, U1, S2, S1.
  for (bool system : {false, true}) {
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const CoreObject* object = core_->Get(*it);
      // Looked up anew each time, since an object may have ended during an earlier step.
      if (object != nullptr && object->system == system) {
        ok = LifecycleStep(*it, kStopSelector) && ok;
      }
    }
  }
  return ok;
}

bool Kernel::Impl::DestroyAll() {
  bool ok = true;
  const std::optional<OID> manager = core_->Find("OServiceManager");
  const std::vector<OID> order = core_->Order();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (*it != manager) ok = LifecycleStep(*it, kDestroySelector) && ok;
  }
  // The reverse of StartAll: the manager goes last, after every other object has had its destroy
  // step.
  if (manager) ok = LifecycleStep(*manager, kDestroySelector) && ok;
  return ok;
}

void Kernel::Impl::UnloadAll() {
  const std::vector<OID> order = core_->Order();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const OID oid = *it;
    if (core_->Get(oid) == nullptr) continue;
    // What waits for it is handled first: news of the objects unloaded before it, say.
    RunUntil([this, oid] {
      const CoreObject* object = core_->Get(oid);
      return object == nullptr ||
             (!object->handling && object->blockedOn == 0 && object->queue.empty());
    });
    // The wait above also finishes when the object ends by itself, and then there is nothing left
    // to unload.
    if (core_->Get(oid) == nullptr) continue;
    core_->Unload(oid);
    RunUntil([this, oid] { return core_->Get(oid) == nullptr; });
  }
  core_->Publish({core_->NowNs(), view::RunStatus{view::RunStatus::Kind::Stopped, "stopped"}});
}

void Kernel::Impl::RunFor(uint64_t durationNs) {
  uint64_t end = core_->NowNs() + durationNs;
  // A sum that wrapped is smaller than what was added: 5 below the maximum plus 10 gives 4. It
  // becomes UINT64_MAX, which stands for no end, so no wake-up time is passed on.
  if (end < durationNs) end = UINT64_MAX;
  std::optional<uint64_t> until;
  if (end != UINT64_MAX) until = end;
  RunUntil([&] { return stopRequested_ || core_->Stalled() || core_->NowNs() >= end; }, until);
  // If the loop came back early with the clock short of the end, time is moved there; a stopped or
  // stalled run keeps the time it reached.
  if (!stopRequested_ && !core_->Stalled() && core_->NowNs() < end) core_->AdvanceTo(end);
}

}  // namespace zemra::kernel
