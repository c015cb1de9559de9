// A step to the next message on either road (host/link/ends_page.h): the road stays held, and
// one token, on the busy page, lets exactly one message start, whoever takes it. A message
// that runs as the step begins is the step's own: no token goes up until none runs. What the
// message that took the token waits on is the step's too, handed out without a token: the
// step ends with that message, not with the Call it made.
//
// What it waits on, down the chain of waits: a message that its callee runs already (begun
// before the pause, which lets a running message run on) and the one it waits on in turn;
// the message the chain ends at, which the callee runs next; and in real time the direct
// records that this one must run behind (its sender's numbering, the order of the receiver's
// messages), and a direct Call under way when the pause came, whose caller waits on it while
// its callee has not begun it: the callee's host is told to run that caller's records up to
// and with the Call, without a token. None of these ends the step. A pause itself starts
// nothing of this: a direct Call under way then waits, as a Call on the kernel's road does,
// until a step needs it, its callee's host takes a step's token for it (it is that step's one
// message then), or the run goes on.
#include "host/kernel/core.h"
#include "host/link/ring_peek.h"
#include "host/link/serial_number.h"

namespace zemra::kernel {

void Core::StepOneMessage(uint64_t step) {
  if (step == step_) return;
  step_ = step;
  stepEnded_ = false;
  stepOffered_ = false;
  // A wait of an earlier step is one more message of this one's, and has to take its token.
  for (auto& [id, slot] : slots_) slot.forStep = false;
  stepRecords_.clear();
  PublishRoad();
}

void Core::PublishRoad() {
  // Held first: no host finds the token up on an open road.
  ends_.SetHeld(held_ || step_ != 0);
  if (step_ == 0 || held_ || stepEnded_) busy_.PutStepToken(false);
  OfferStepToken();
  // Hosts that waited with direct records look again: for the token, or at an open road.
  if (!held_) WakeDirectHosts();
}

bool Core::OfferStepToken() {
  if (step_ == 0 || held_ || stepEnded_ || stepOffered_) return false;
  // The look before the drain: a host writes a message's tap record before its status page
  // shows it idle, so an end that the look missed is in the tap, and ends the step here.
  const bool runs = MessageRuns();
  DrainTaps();
  if (runs || stepEnded_) return false;
  stepOffered_ = true;
  busy_.PutStepToken(true);
  return true;
}

bool Core::MessageRuns() const {
  for (const auto& [oid, object] : objects_) {
    if (object->phase != ObjectPhase::Ready || WaitsDirectly(*object)) continue;
    // A caller whose reply has come runs on: its wake-up is queued.
    if (object->blockedOn != 0 && SlotPending(object->blockedOn)) continue;
    if (object->handling || DirectHeld(*object)) return true;
  }
  return false;
}

bool Core::TakeStepTurn() {
  return !held_ && busy_.TakeStepToken();
}

bool Core::StepMayHand(const CoreObject& receiver, const QueuedMessage& message) const {
  // In virtual time what a ring holds is queued already, before what came after it: the
  // kernel hands it all out in order, a turn (core_turns.cpp) the same as a Deliver.
  if (message.pairSeq == 0 || options_.virtualTime) return true;
  auto it = direct_.find({message.sender, receiver.oid});
  if (it == direct_.end()) return true;
  // The receiver's host runs it once no record numbered before it waits in the ring, as
  // the record its reader takes next says (a ring that lies says nothing: its host drops it).
  const std::optional<uint32_t> next =
      link::NextUnreadNumber(link::DirectRingMemory(it->second.memory, link::kDirectRingCapacity));
  return !next || !link::PairBefore(*next, message.pairSeq);
}

void Core::StepEndHeard() {
  if (step_ == 0 || stepEnded_) return;
  stepEnded_ = true;
  busy_.PutStepToken(false);
}

bool Core::OnStepSide(const CoreObject& object) const {
  // Before the token went up only messages that ran as the step began run: once they wait,
  // the token goes up instead.
  if (step_ == 0 || stepEnded_ || !stepOffered_) return false;
  if (object.handling) return object.current.step != StepPart::None;
  // A direct record that runs now took the token: its host asks by the kernel's road while
  // the road is held (host/objhost/direct_call.h).
  return !options_.virtualTime && InDirectEntry(object).has_value();
}

void Core::MarkStepWait(const CoreObject& waiter) {
  auto it = slots_.find(waiter.blockedOn);
  if (it != slots_.end()) it->second.forStep = OnStepSide(waiter);
}

CoreObject* Core::StepNeeds() {
  if (stepEnded_) return nullptr;
  for (const auto& [id, slot] : slots_) {
    if (!slot.forStep || slot.state != ReplySlot::State::Pending) continue;
    // Down the chain of waits to the object that must run next: the waiting-cycle check
    // keeps the chain from closing, and the bound keeps a lying page from making it long.
    CoreObject* at = Get(slot.target);
    const CoreObject* directCaller = nullptr;  // waits on `at` by a direct Call numbered:
    uint32_t callSeq = 0;
    for (size_t hops = 0; at != nullptr && hops <= objects_.size(); ++hops) {
      if (at->phase != ObjectPhase::Ready) break;
      if (!at->handling && !DirectHeld(*at)) {
        if (directCaller != nullptr) {
          LetStepRecordsRun(*directCaller, *at, callSeq);
        } else if (!at->queue.empty()) {
          return at;
        }
        break;
      }
      StepWaitsOnRunning(*at);
      const std::optional<WaitEdge> edge = WaitsOn(*at);
      if (!edge) break;
      const std::optional<link::Waiting> waiting = link::UnpackWaiting(edge->directWord);
      // In virtual time the kernel hands out every record: a direct wait is its own, a slot.
      directCaller = edge->directWord != 0 && waiting && !options_.virtualTime ? at : nullptr;
      callSeq = directCaller != nullptr ? waiting->number : 0;
      at = Get(edge->target);
    }
  }
  return nullptr;
}

bool Core::HandStepNeeds() {
  CoreObject* needed = StepNeeds();
  if (needed == nullptr) return false;
  QueuedMessage message = std::move(needed->queue.front());
  needed->queue.pop_front();
  message.step = StepPart::Needed;
  // Its host runs its sender's records numbered before it first (RunsAheadOfHandedFrame in
  // host/objhost/direct_road.cpp): in virtual time they were queued before it.
  if (message.pairSeq != 0 && !options_.virtualTime) {
    stepRecords_[{message.sender, needed->oid}].before = message.pairSeq;
  }
  Deliver(*needed, std::move(message));
  return true;
}

void Core::StepWaitsOnRunning(CoreObject& object) {
  if (object.handling) {
    if (object.current.step == StepPart::None) object.current.step = StepPart::Needed;
    return;
  }
  if (options_.virtualTime) return;
  if (const std::optional<DirectEntry> entry = InDirectEntry(object)) {
    stepRecords_[{entry->sender, object.oid}].runningSinceNs = entry->sinceNs;
  }
}

void Core::LetStepRecordsRun(const CoreObject& caller, CoreObject& callee, uint32_t callSeq) {
  StepRecords& records = stepRecords_[{caller.oid, callee.oid}];
  if (records.callOpen && records.callSeq == callSeq) return;  // told already
  records.callSeq = callSeq;
  records.callOpen = true;
  if (callee.link != nullptr) {
    callee.link->Direct({link::DirectWhat::StepRecords, caller.oid, 0, callSeq}, -1);
  }
}

bool Core::StepOwnsRecord(OID sender, OID receiver, std::optional<uint32_t> pairSeq,
                          uint64_t startNs, bool call) {
  auto it = stepRecords_.find({sender, receiver});
  if (it == stepRecords_.end()) return false;
  StepRecords& records = it->second;
  if (records.runningSinceNs != 0 && records.runningSinceNs == startNs) {
    records.runningSinceNs = 0;
    return true;
  }
  if (records.before != 0 && pairSeq && link::PairBefore(*pairSeq, records.before)) return true;
  if (!records.callOpen) return false;
  // A host that lies in its tap keeps the step going past its own records only, and only
  // until the stepped message ends.
  if (call) records.callOpen = false;
  return true;
}

void Core::WakeDirectHosts() {
  for (auto& [oid, object] : objects_) {
    if (object->link != nullptr && object->directStatus != nullptr) object->link->Wake();
  }
}

}  // namespace zemra::kernel
