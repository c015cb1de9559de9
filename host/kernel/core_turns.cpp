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
// A direct Call keeps the kernel's steps of a Call (core.h) with its bytes in the rings:
//   5. its record is queued as in 2, with a reply slot, as the kernel's road makes one on the
//      Call's Request (a caller waits on one Call at a time: a second record before the first
//      is answered is a lie, taken out unrun);
//   6. the caller's host, once it wrote the record, asks AwaitDirectReply (operations.h; the
//      Tells it held back go before, as before a Call's Request) and blocks on the answer: the
//      kernel blocks it on the slot, so that it runs no more, as at step 1;
//   7. the callee runs the record by its Turn (3, 4) and writes the reply into the reply ring,
//      with its count of frames sent so far (framesBefore); before the kernel handles the
//      callee's next frame, or its end, it looks at the reply the caller reads next and, when
//      it was written before that frame, resolves the slot there and taps the reply, as the
//      callee's Reply would have been handled there on the kernel's road (step 3); an entry
//      that ends without one fails the Call at its EntryDone, as on that road;
//   8. the caller is woken as at step 4 (Wake): the answer says that the reply waits in the
//      ring, and only then does the caller's host read it.
// So the order of everything a virtual run does is the same on both roads and on every run,
// and depends on no real-time stamp and on no host's speed. The clock cannot move while a
// record or a reply waits: a record is in a queue or its writer still runs, and a reply's
// caller is in its entry until it has read it.
#include <algorithm>
#include <atomic>

#include "host/kernel/core.h"

namespace zemra::kernel {

void Core::BeforeFrame(CoreObject& object) {
  if (options_.virtualTime) {
    if (object.directRings != 0) QueueRecords(object, false);
    LookForReply(object, false);
  }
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
    if (record.call && !message.skip) {
      message.replySlot = DirectCallSlot(writer, receiver, record);
      message.skip = message.replySlot == 0;
    }
    target->queue.push_back(std::move(message));
  }
}

uint64_t Core::DirectCallSlot(const CoreObject& writer, OID receiver,
                              const link::DirectRecord& record) {
  const bool waitsAlready = std::any_of(slots_.begin(), slots_.end(), [&](const auto& entry) {
    return entry.second.direct && entry.second.waiter == writer.oid;
  });
  if (waitsAlready) return 0;
  ReplySlot slot;
  slot.target = receiver;
  slot.waiter = writer.oid;
  slot.call = true;
  slot.capacity = record.replyCapacity;
  slot.direct = true;
  slot.callSeq = record.callSeq;
  const uint64_t id = nextSlot_++;
  slots_[id] = std::move(slot);
  return id;
}

void Core::LookForReply(CoreObject& callee, bool all) {
  if (!callee.handling || !callee.current.turn || callee.current.replySlot == 0 || callee.replied) {
    return;
  }
  const uint64_t id = callee.current.replySlot;
  auto slot = slots_.find(id);
  if (slot == slots_.end() || slot->second.state != ReplySlot::State::Pending) return;
  auto ring = replies_.find({slot->second.waiter, callee.oid});
  if (ring == replies_.end()) return;
  link::DirectReply reply;
  const Result<bool> seen = link::NextUnreadReply(
      link::DirectRingMemory(ring->second.memory, link::kReplyRingCapacity), peekScratch_, &reply);
  // Nothing, or what is no reply to this Call: its caller drops the ring when it reads it.
  if (!seen.ok() || !seen.value() || reply.header.callSeq != slot->second.callSeq) return;
  if (!all && static_cast<int32_t>(reply.header.framesBefore - callee.framesTaken) > 0) return;
  callee.replied = true;
  if (reply.header.result != kKernelOk || reply.header.replySize != reply.bytes.size()) {
    return Fail(id, kKernelPeerGone);  // a host replies whole, and only with a reply
  }
  Resolve(callee, id, reply.bytes, true);
}

void Core::HandTurn(CoreObject& receiver, const QueuedMessage& message, uint32_t flags) {
  if (receiver.link == nullptr) return;
  const uint64_t now = NowNs();
  receiver.link->Turn({message.sender, message.pairSeq, flags, static_cast<uint32_t>(now),
                       static_cast<uint32_t>(now >> 32)});
}

}  // namespace zemra::kernel
