// A step to the next message on either road (host/link/ends_page.h): the road stays held, and
// one token, on the busy page, lets exactly one message start, whoever takes it.
#include "host/kernel/core.h"

namespace zemra::kernel {

void Core::StepOneMessage(uint64_t step) {
  if (step == step_) return;
  step_ = step;
  stepEnded_ = false;
  PublishRoad();
}

void Core::PublishRoad() {
  // Held first: no host finds the token up on an open road.
  ends_.SetHeld(held_ || step_ != 0);
  busy_.PutStepToken(step_ != 0 && !held_ && !stepEnded_);
  // Hosts that waited with direct records look again: for the token, or at an open road.
  if (!held_) WakeDirectHosts();
}

bool Core::TakeStepTurn() {
  return !held_ && busy_.TakeStepToken();
}

bool Core::StepMayHand(const CoreObject& receiver, const QueuedMessage& message) const {
  // In virtual time what a ring holds is queued already, before what came after it: the
  // kernel hands it all out in order, a turn (core_turns.cpp) the same as a Deliver.
  if (message.pairSeq == 0 || options_.virtualTime) return true;
  auto it = direct_.find({message.sender, receiver.oid});
  return it == direct_.end() ||
         !link::RingHoldsRecords(it->second.memory.data(), link::kDirectRingCapacity);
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
