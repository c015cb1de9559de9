// Every kernel operation an object host asks for, each thin: check, act through the tables,
// answer. Reply bookkeeping (steps 3 and 4 of a Call) sits here too.
#include <algorithm>
#include <cstring>

#include "host/kernel/kernel_impl.h"
#include "host/kernel/message_names.h"
#include "host/link/host_services.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace zemra::kernel {

// Sends one Response frame and takes over fd: it is closed here even when the object has no
// channel left, so a caller must not use or close it afterwards. An fd of -1 means none goes
// along. The args fill header.args from the front without a bound check, so the list has to fit
// there.
void Kernel::Impl::Respond(ObjectRecord& object, int32_t result,
                           std::initializer_list<uint32_t> args, const void* payload, uint32_t size,
                           int fd) {
  link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Response), 0, result, 0, {}};
  uint32_t i = 0;
  for (uint32_t a : args) header.args[i++] = a;
  if (object.channel != nullptr) object.channel->Send(link::MakeFrame(header, payload, size), fd);
  if (fd >= 0) close(fd);
}

void Kernel::Impl::Note(ObjectRecord& object, const std::string& what, std::vector<int64_t> args) {
  if (object.phase == ObjectPhase::Ready) return;  // the record covers loading and unloading
  record_.push_back({object.oid, what, std::move(args)});
}

// Call, Send and SendForReply ask this before Enqueue, which uses the target's record without
// testing it for null. An object that is unloading counts as not found, and a queue already
// holding kMaxQueuedMessages takes no more.
int32_t Kernel::Impl::CheckTarget(OID target) const {
  const ObjectRecord* object = Get(target);
  if (object == nullptr || object->phase == ObjectPhase::Unloading) return kKernelNotFound;
  if (object->queue.size() >= kMaxQueuedMessages) return kKernelLimit;
  return kKernelOk;
}

// Follows the chain of waits from the target: from each blocked object to the target of the slot
// it waits on. If A waits on B and B on C, a Call from C to A walks A, B, C and meets the waiter,
// so it would deadlock. An object calling itself is found at the first look.
bool Kernel::Impl::WouldCloseCycle(OID waiter, OID target) const {
  OID at = target;
  // The bound ends the walk even if the chain runs in a circle that does not contain the waiter.
  for (size_t hops = 0; hops <= objects_.size(); ++hops) {
    if (at == waiter) return true;
    const ObjectRecord* object = Get(at);
    // A blockedOn of 0 means the object waits for nothing, so the chain ends here and the target
    // can still get on.
    if (object == nullptr || object->blockedOn == 0) return false;
    auto slot = slots_.find(object->blockedOn);
    if (slot == slots_.end()) return false;
    at = slot->second.target;
  }
  return false;
}

// Copies the payload into a message at the end of the target's queue. With wantReply it also opens
// a pending slot that ties the sender to the target, and returns its id; otherwise it returns 0,
// which the reply code reads as no reply expected.
uint64_t Kernel::Impl::Enqueue(OID sender, OID target, int32_t selector, const uint8_t* bytes,
                               uint32_t size, bool wantReply, bool call, uint32_t capacity) {
  QueuedMessage message{++seq_, sender, selector, std::vector<uint8_t>(bytes, bytes + size),
                        0,      NowNs()};
  if (wantReply) {
    message.replySlot = nextSlot_++;
    ReplySlot slot;
    slot.target = target;
    slot.waiter = sender;
    slot.call = call;
    slot.capacity = capacity;
    slots_[message.replySlot] = std::move(slot);
  }
  uint64_t slotId = message.replySlot;
  Get(target)->queue.push_back(std::move(message));
  return slotId;
}

// The first outcome of a slot stands: one already settled or erased is left alone. The waiter is
// put in wakeups_ only if it is blocked on this very slot; otherwise the data stay in the slot
// until the holder of the handle asks with kOpReceiveReply.
void Kernel::Impl::Resolve(uint64_t slotId, const uint8_t* data, uint32_t size) {
  auto it = slots_.find(slotId);
  if (it == slots_.end() || it->second.state != ReplySlot::State::Pending) return;
  it->second.state = ReplySlot::State::Replied;
  it->second.data.assign(data, data + size);
  const ObjectRecord* waiter = Get(it->second.waiter);
  if (waiter != nullptr && waiter->blockedOn == slotId) wakeups_.push_back(slotId);
}

// The counterpart of Resolve for a reply that will not come: the waiter gets the error as its
// result, under the same rule that a settled slot no longer changes.
void Kernel::Impl::Fail(uint64_t slotId, int32_t error) {
  auto it = slots_.find(slotId);
  if (it == slots_.end() || it->second.state != ReplySlot::State::Pending) return;
  it->second.state = ReplySlot::State::Failed;
  it->second.error = error;
  const ObjectRecord* waiter = Get(it->second.waiter);
  if (waiter != nullptr && waiter->blockedOn == slotId) wakeups_.push_back(slotId);
}

// Step 4: hands the reply (or its failure) to the object blocked on the slot.
void Kernel::Impl::Wake(uint64_t slotId) {
  auto it = slots_.find(slotId);
  if (it == slots_.end()) return;
  ObjectRecord* waiter = Get(it->second.waiter);
  // A slot id queued twice does no harm: the first pass clears blockedOn and erases the slot, so a
  // second one stops at these checks.
  if (waiter == nullptr || waiter->blockedOn != slotId) return;
  waiter->blockedOn = 0;
  // Moved out before the erase, since the answer below still needs the data and the error.
  ReplySlot slot = std::move(it->second);
  slots_.erase(it);
  if (slot.state == ReplySlot::State::Failed) {
    Respond(*waiter, slot.error);
    return;
  }
  // The reply is cut to what the waiter has room for, while the answer's first word tells the full
  // length. A reply of 100 bytes to a waiter with capacity 64 sends 64 bytes and the number 100,
  // so the caller can tell that it was cut.
  uint32_t size =
      std::min<uint32_t>(static_cast<uint32_t>(slot.data.size()), waiter->blockedCapacity);
  Respond(*waiter, kKernelOk, {static_cast<uint32_t>(slot.data.size())}, slot.data.data(), size);
}

void Kernel::Impl::OnEntryDone(ObjectRecord& object) {
  if (!object.handling) return;
  object.handling = false;
  // Step 3: a message that ends without its reply fails its waiter at once.
  if (object.current.replySlot != 0 && !object.replied) {
    Fail(object.current.replySlot, kKernelPeerGone);
  }
  TraceMessage(object);
}

void Kernel::Impl::TraceMessage(const ObjectRecord& object) {
  if (trace_ == nullptr) return;
  const QueuedMessage& m = object.current;
  view::TracedMessage traced{MessageName(object.name, m.sender == kKernelOID, m.selector, m.bytes),
                             m.sender,
                             object.oid,
                             m.selector,
                             static_cast<uint32_t>(m.bytes.size()),
                             m.seq,
                             m.sentNs,
                             object.startNs,
                             NowNs()};
  // Connect orders, control and ready messages say what they ask for in word 1.
  if (m.bytes.size() >= 8 && traced.name != "MsgNotify" && traced.name.rfind("Msg", 0) == 0) {
    // The check for 8 bytes above covers words 0 and 1, so a shorter message is traced without a
    // command.
    traced.command = ReadWord(m.bytes.data(), 1);
  }
  trace_->Message(traced);
}

// Each request gets one answer through Respond before this returns, except a Call or
// kOpReceiveReply that is accepted: those leave blockedOn set, and the host waits until Wake
// answers.
void Kernel::Impl::OnRequest(ObjectRecord& object, const link::FrameHeader& header,
                             const uint8_t* payload) {
  const uint32_t* a = header.args;
  uint32_t size = header.payloadSize;
  switch (header.op) {
    case static_cast<uint32_t>(KernelSlot::BeginImage):
      Note(object, "BeginImage");
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::EndImage):
      Note(object, "EndImage");
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::GetOwnOID):
      Note(object, "GetOwnOID");
      return Respond(object, kKernelOk, {object.oid});
    case static_cast<uint32_t>(KernelSlot::FindObjectByName): {
      std::string name(reinterpret_cast<const char*>(payload), size);
      // Noted before the lookup, so the record also shows names that were not found.
      Note(object, "FindObjectByName:" + name);
      std::optional<OID> found = Find(name);
      if (!found) return Respond(object, kKernelNotFound);
      return Respond(object, kKernelOk, {*found});
    }
    case link::kOpRegisterEntryTable: {
      if (size != a[0] * 4) return Respond(object, kKernelBadArgument);
      Note(object, "RegisterEntryTable", {a[0]});
      object.selectors.resize(a[0]);
      if (size != 0) std::memcpy(object.selectors.data(), payload, size);
      // From here on kOpEntryTableReady can succeed, and kOpHostWatchObjectEnds checks its
      // selector against this table.
      object.tableRegistered = true;
      return Respond(object, kKernelOk);
    }
    case link::kOpEntryTableReady: {
      Note(object, "Trap14", {a[0], a[1]});
      // The count must match the table registered before: after 5 selectors, a[1] has to be 5. The
      // attempt is in the record even when it is refused.
      bool ok = object.tableRegistered && a[0] == 13 && a[1] == object.selectors.size();
      return Respond(object, ok ? kKernelOk : kKernelBadArgument);
    }
    case static_cast<uint32_t>(KernelSlot::FinishStartup):
      if (object.phase != ObjectPhase::Loading) return Respond(object, kKernelNotInEntry);
      // Must come before the change of phase: Note drops whatever a Ready object does, so the
      // other way round this entry would be lost.
      Note(object, "FinishStartup");
      object.phase = ObjectPhase::Ready;
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::ExitProgram):
      Note(object, "ExitProgram", {static_cast<int32_t>(a[0])});
      // Only marks the exit as expected; the object is not ended here, and its host still gets an
      // answer.
      object.exitExpected = true;
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::Call): {
      int32_t check = CheckTarget(a[0]);
      if (check != kKernelOk) return Respond(object, check);
      // Checked before Enqueue, so a refused Call leaves neither a message nor a slot behind.
      if (WouldCloseCycle(object.oid, a[0])) return Respond(object, kKernelWouldDeadlock);
      object.blockedOn =
          Enqueue(object.oid, a[0], static_cast<int32_t>(a[1]), payload, size, true, true, a[2]);
      object.blockedCapacity = a[2];
      return;  // answered by Wake()
    }
    case static_cast<uint32_t>(KernelSlot::Send): {
      int32_t check = CheckTarget(a[0]);
      if (check != kKernelOk) return Respond(object, check);
      Enqueue(object.oid, a[0], static_cast<int32_t>(a[1]), payload, size, false, false, 0);
      return Respond(object, kKernelOk);
    }
    case static_cast<uint32_t>(KernelSlot::SendForReply): {
      int32_t check = CheckTarget(a[0]);
      if (check != kKernelOk) return Respond(object, check);
      // Counts the object's open handles. A reply that has arrived but was not collected still
      // counts, because its slot stays until Wake hands it over.
      size_t held = std::count_if(slots_.begin(), slots_.end(), [&](const auto& slot) {
        return slot.second.waiter == object.oid && !slot.second.call;
      });
      if (nextSlot_ > kMaxSlotId || held >= kMaxReplyHandlesPerObject) {
        return Respond(object, kKernelLimit);
      }
      uint64_t slotId =
          Enqueue(object.oid, a[0], static_cast<int32_t>(a[1]), payload, size, true, false, 0);
      // The handle is the pair of slot id and target; kOpReceiveReply wants both back and refuses
      // a pair that does not match.
      return Respond(object, kKernelOk, {static_cast<uint32_t>(slotId), a[0]});
    }
    case link::kOpReceiveReply: {
      auto it = slots_.find(a[0]);
      if (it == slots_.end() || it->second.call || it->second.waiter != object.oid ||
          it->second.target != a[1]) {
        return Respond(object, kKernelNotFound);
      }
      // Only a pending slot can close a cycle. One that is already settled is answered whatever
      // its target waits for.
      if (it->second.state == ReplySlot::State::Pending &&
          WouldCloseCycle(object.oid, it->second.target)) {
        return Respond(object, kKernelWouldDeadlock);
      }
      object.blockedOn = a[0];
      object.blockedCapacity = a[2];
      // Resolve or Fail came while nobody was blocked on the slot and so queued no wake-up.
      // Without this one the caller would wait forever. blockedOn is set first because Wake checks
      // it.
      if (it->second.state != ReplySlot::State::Pending) wakeups_.push_back(a[0]);
      return;  // answered by Wake()
    }
    case static_cast<uint32_t>(KernelSlot::Reply): {
      if (!object.handling) return Respond(object, kKernelNotInEntry);
      if (object.current.replySlot == 0 || object.replied) {
        return Respond(object, kKernelNoReplyExpected);
      }
      // Refuses a second Reply to the same message, and tells OnEntryDone that the waiter need not
      // be failed.
      object.replied = true;
      Resolve(object.current.replySlot, payload, size);
      return Respond(object, kKernelOk);
    }
    case static_cast<uint32_t>(KernelSlot::GetMessageSender):
      if (!object.handling) return Respond(object, kKernelNotInEntry);
      return Respond(object, kKernelOk, {object.current.sender});
    case static_cast<uint32_t>(KernelSlot::NewSharedMemoryRegion): {
      ORegionHandle handle = 0;
      int fd = -1;
      uint32_t mapped = 0;
      int32_t result =
          regions_.Create(object.oid, a[0], static_cast<int32_t>(a[1]), &handle, &fd, &mapped);
      return Respond(object, result, {handle, mapped}, nullptr, 0, fd);
    }
    case static_cast<uint32_t>(KernelSlot::AllowToAttachMemoryRegion):
      return Respond(object, regions_.Allow(object.oid, a[0], static_cast<int32_t>(a[1])));
    case static_cast<uint32_t>(KernelSlot::AttachMemoryRegion): {
      int fd = -1;
      uint32_t mapped = 0;
      int32_t result = regions_.Attach(object.oid, a[0], static_cast<int32_t>(a[1]), &fd, &mapped);
      return Respond(object, result, {a[0], mapped}, nullptr, 0, fd);
    }
    case static_cast<uint32_t>(KernelSlot::DetachMemoryRegion):
      return Respond(object, regions_.Detach(object.oid, a[0]));
    case static_cast<uint32_t>(KernelSlot::DeleteSharedMemoryRegion):
      return Respond(object, regions_.Delete(object.oid, a[0]));
    case static_cast<uint32_t>(KernelSlot::GetRegionSize): {
      uint32_t regionSize = 0;
      int32_t result = regions_.Size(object.oid, a[0], &regionSize);
      return Respond(object, result, {regionSize});
    }
    case link::kOpConsoleRead: {
      // One byte per request, with result 1, and result 0 once the input is used up. The position
      // is shared by all objects: with input "ab", two objects asking in turn get "a" and "b".
      if (consoleInputAt_ >= options_.consoleInput.size()) return Respond(object, 0);
      char byte = options_.consoleInput[consoleInputAt_++];
      return Respond(object, 1, {}, &byte, 1);
    }
    case link::kOpNoEntry: {
      Report("zemra: " + Quoted(object.name) + " has no entry for selector " +
             std::to_string(static_cast<int32_t>(a[0])));
      return Respond(object, kKernelOk);
    }
    case link::kOpHostNow: {
      uint64_t now = NowNs();
      return Respond(object, kKernelOk, {Low(now), High(now)});
    }
    case link::kOpHostSetTimer: {
      uint64_t delay = link::JoinWords(a[0], a[1]);
      uint64_t deadline = NowNs() + delay;
      // The unsigned sum wraps when the delay is too long, and is then smaller than the delay: at
      // time 10, a delay of 2^64 - 5 gives 5, and the timer is refused.
      if (deadline < delay) return Respond(object, kKernelBadArgument);
      size_t mine = std::count_if(timers_.begin(), timers_.end(),
                                  [&](const auto& t) { return t.second.oid == object.oid; });
      if (mine >= kMaxTimersPerObject) return Respond(object, kKernelLimit);
      // The sequence number keeps keys distinct, so two timers with the same deadline do not
      // overwrite each other.
      timers_[{deadline, ++seq_}] = Timer{object.oid, static_cast<int32_t>(a[2]), a[3]};
      return Respond(object, kKernelOk);
    }
    case link::kOpHostObjectName: {
      const ObjectRecord* named = Get(a[0]);
      if (named == nullptr) return Respond(object, kKernelNotFound);
      return Respond(object, kKernelOk, {}, named->name.data(),
                     static_cast<uint32_t>(named->name.size()));
    }
    case link::kOpHostWatchObjectEnds: {
      int32_t selector = static_cast<int32_t>(a[0]);
      // A selector without an entry would turn every end into a problem line.
      if (object.tableRegistered && std::find(object.selectors.begin(), object.selectors.end(),
                                              selector) == object.selectors.end()) {
        return Respond(object, kKernelBadArgument);
      }
      // A later request replaces the earlier selector. Before a table is registered there is
      // nothing to check against, so any selector is taken.
      object.endsSelector = selector;
      return Respond(object, kKernelOk);
    }
    case link::kOpHostPublish: {
      // What one handler publishes is one moment (the LEDs of a frame, one by one): the time
      // its message was delivered.
      uint64_t now = object.handling ? object.startNs : NowNs();
      if (a[0] == 1) {
        std::string locator(reinterpret_cast<const char*>(payload), size);
        Publish(
            {now, view::LedChange{static_cast<int>(a[1]), locator, static_cast<int32_t>(a[2])}});
      } else if (a[0] == 2) {
        // The power state comes in a[2]; a[1] is not looked at for this kind.
        Publish({now, view::PowerChange{a[2] != 0}});
      } else if (a[0] == 3) {
        Publish({now, view::VectorPlayed{link::JoinWords(a[1], a[2])}});
      } else {
        return Respond(object, kKernelBadArgument);
      }
      return Respond(object, kKernelOk);
    }
    default:
      // An unknown operation is answered too, so a host waiting for its response is not left
      // hanging.
      return Respond(object, kKernelNotSupported);
  }
}

}  // namespace zemra::kernel
