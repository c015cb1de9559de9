// A step to the next message on either road (host/link/ends_page.h): the road stays held, and
// one token, on the busy page, lets exactly one message start, whoever takes it. A message
// that runs as the step begins is the step's own: no token goes up until none runs.
#include "host/kernel/core.h"
#include "host/link/ring_peek.h"
#include "host/link/serial_number.h"

namespace zemra::kernel {

void Core::StepOneMessage(uint64_t step) {
  if (step == step_) return;
  step_ = step;
  stepEnded_ = false;
  stepOffered_ = false;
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

void Core::WakeDirectHosts() {
  for (auto& [oid, object] : objects_) {
    if (object->link != nullptr && object->directStatus != nullptr) object->link->Wake();
  }
}

}  // namespace zemra::kernel
