// Send credit: a Send taken in turn earns its sender up to kSendCredit Sends to the same
// target that go one way (operations.h, SendWords), so that a sender of many messages does
// not wait for the kernel on each. The credit is exact, not a guess:
//   - room for it is kept in the target's queue (reserved), so a credited Send is never
//     refused for the queue's limit: the limit counts queued and reserved alike;
//   - lifecycle selectors are never credited (the object host sends them in turn);
//   - an object host spends credit only while the ends page shows the count it showed before
//     the Send that earned it: once the target ends or begins to unload, its senders go back
//     to asking, and a credited Send already on its way when the target went is dropped, as
//     it would have been had it been queued a moment earlier.
#include <algorithm>

#include "host/kernel/core.h"
#include "runtime/lifecycle_event.h"

namespace zemra::kernel {

uint32_t Core::GrantCredit(CoreObject& sender, CoreObject& target) {
  if (sender.oid == target.oid) return 0;  // its own queue waits for it to end the entry
  uint32_t& held = sender.credits[target.oid];
  target.reserved -= held;  // a fresh grant replaces what was left of the last
  const size_t used = target.queue.size() + target.reserved;
  held = used >= kMaxQueuedMessages
             ? 0
             : static_cast<uint32_t>(std::min<size_t>(kSendCredit, kMaxQueuedMessages - used));
  target.reserved += held;
  return held;
}

void Core::SendOneWay(CoreObject& sender, const link::TargetArgs& a,
                      std::span<const uint8_t> payload) {
  auto credit = sender.credits.find(a.target);
  CoreObject* target = Get(a.target);
  if (credit == sender.credits.end() || credit->second == 0 || target == nullptr) return;
  --credit->second;
  --target->reserved;
  // Room was kept; what remains to check is what credit never covers.
  if (target->phase == ObjectPhase::Unloading) return;
  if (a.selector >= kInitializeSelector && a.selector <= kDestroySelector) return;
  Enqueue(sender.oid, a.target, a.selector, payload, false, false, 0);
  NumberQueued(a.target, a.pairSeq);
}

void Core::DropCredit(CoreObject& object) {
  for (auto& [oid, held] : object.credits) {
    if (CoreObject* target = Get(oid)) target->reserved -= held;
  }
  object.credits.clear();
  for (auto& [oid, other] : objects_) other->credits.erase(object.oid);
  object.reserved = 0;
  ends_.Bump();
}

}  // namespace zemra::kernel
