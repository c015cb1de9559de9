// Turns: in virtual time the direct road keeps the kernel's order. No object host starts a
// direct record by itself; the kernel hands each one out as it would a message it took:
//   1. the sender's host writes the record, with the count of frames it has sent the kernel
//      so far (framesBefore) and its count of records over all its rings (written);
//   2. before the kernel handles the sender's next frame, it looks into the sender's rings
//      (its own mapping, each record checked as a reader checks it) and queues every record
//      written before that frame at its receiver, in the order written, numbered by `seq`
//      as if the kernel's road had brought it just then; a host that runs no more (its entry
//      ended, it waits on a reply) wrote nothing since its last frame unless it lies, and
//      what its rings still hold is queued before the kernel looks whether anything waits,
//      and when it ends;
//   3. Dispatch() picks the next message by `seq` as ever; a record's receiver is sent a Turn
//      (frames.h) instead of a Deliver: "run the record numbered N from S", with the clock;
//   4. the receiver's host takes exactly that record from the ring (host/objhost/
//      direct_turns.cpp), runs it and ends it with EntryDone, as it ends a Deliver.
// So the order of everything a virtual run does is the same on both roads and on every run,
// and depends on no real-time stamp and on no host's speed. The clock cannot move while a
// record waits: a record is in a queue, or its writer still runs.
#include <atomic>

#include "host/kernel/core.h"

namespace zemra::kernel {

void Core::BeforeFrame(CoreObject& object) {
  if (options_.virtualTime && object.directRings != 0) QueueRecords(object, false);
  ++object.framesTaken;
}

bool Core::DirectHeld(const CoreObject& object) const {
  if (object.directStatus == nullptr) return false;
  auto& words = const_cast<link::DirectStatus&>(*object.directStatus);
  return std::atomic_ref<uint32_t>(words.held).load(std::memory_order_acquire) != 0;
}

void Core::QueueStrayRecords() {
  for (auto& [oid, object] : objects_) {
    if (object->directRings == 0 || object->phase != ObjectPhase::Ready) continue;
    if (!object->handling || object->blockedOn != 0) QueueRecords(*object, true);
  }
}

bool Core::SeeRecord(DirectRing& ring) {
  if (ring.seen) return true;
  if (ring.bad) return false;
  if (ring.peek == nullptr) {
    ring.peek = std::make_unique<link::RingPeek>(
        link::DirectRingMemory(ring.memory, link::kDirectRingCapacity));
  }
  link::DirectRecord record;
  const Result<bool> seen = ring.peek->Next(peekScratch_, &record);
  if (seen.ok() && seen.value()) {
    ring.seen = std::move(record);
    return true;
  }
  if (!seen.ok()) {
    // Its writer scribbled on it: nothing more of it is queued, and its writer, seeing its
    // reader gone, goes back to the kernel's road.
    ring.bad = true;
    auto& control = *reinterpret_cast<link::RingControl*>(ring.memory.data());
    std::atomic_ref<uint32_t>(control.readerClosed).store(1, std::memory_order_release);
  }
  return false;
}

void Core::QueueRecords(CoreObject& writer, bool all) {
  const auto first = direct_.lower_bound({writer.oid, OID{0}});
  for (;;) {
    DirectRing* next = nullptr;
    OID receiver = kNoOID;
    for (auto it = first; it != direct_.end() && it->first.first == writer.oid; ++it) {
      DirectRing& ring = it->second;
      if (!SeeRecord(ring)) continue;
      if (!all && static_cast<int32_t>(ring.seen->framesBefore - writer.framesTaken) > 0) {
        continue;  // written after the frame at hand
      }
      // The order written, across the writer's rings (its count may wrap).
      if (next == nullptr || static_cast<int32_t>(ring.seen->written - next->seen->written) < 0) {
        next = &ring;
        receiver = it->first.second;
      }
    }
    if (next == nullptr) return;
    link::DirectRecord record = std::move(*next->seen);
    next->seen.reset();
    CoreObject* target = Get(receiver);
    if (target == nullptr) continue;
    QueuedMessage message;
    message.seq = ++seq_;
    message.sender = writer.oid;
    message.selector = record.selector;
    message.bytes = std::move(record.bytes);
    message.sentNs = NowNs();
    message.pairSeq = record.pairSeq;
    message.turn = true;
    // A host never writes a lifecycle selector; the kernel's road would have refused it.
    message.skip = CheckMessage(writer, receiver, record.selector) == kKernelAccessDenied;
    target->queue.push_back(std::move(message));
  }
}

void Core::HandTurn(CoreObject& receiver, const QueuedMessage& message, uint32_t flags) {
  if (receiver.link == nullptr) return;
  const uint64_t now = NowNs();
  receiver.link->Turn({message.sender, message.pairSeq, flags, static_cast<uint32_t>(now),
                       static_cast<uint32_t>(now >> 32)});
}

}  // namespace zemra::kernel
