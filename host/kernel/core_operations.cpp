// One handler per kernel operation, each thin: look up, act through the tables, answer.
// Rights were checked before any of them runs (core_dispatch.cpp).
#include <algorithm>
#include <cstring>
#include <string>

#include "host/kernel/core.h"
#include "host/link/led_states.h"

namespace zemra::kernel {
namespace {

// The payload carries no terminating zero, so the length comes from the span, and a zero byte
// inside it stays part of the string.
std::string Text(std::span<const uint8_t> payload) {
  return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
}

}  // namespace

// Changes nothing in the object: it leaves a mark in the loading record, which Note() skips once
// the object is Ready, and answers.
void Core::OnBeginImage(CoreObject& object, const link::NoWords&, std::span<const uint8_t>) {
  Note(object, "BeginImage");
  Respond(object, kKernelOk);
}

void Core::OnEndImage(CoreObject& object, const link::NoWords&, std::span<const uint8_t>) {
  Note(object, "EndImage");
  Respond(object, kKernelOk);
}

void Core::OnGetOwnOID(CoreObject& object, const link::NoWords&, std::span<const uint8_t>) {
  Note(object, "GetOwnOID");
  Respond(object, kKernelOk, link::OidWords{object.oid});
}

void Core::OnFindObjectByName(CoreObject& object, const link::NoWords&,
                              std::span<const uint8_t> payload) {
  const std::string name = Text(payload);
  // Noted before the lookup, so a name that is not found is in the record too.
  Note(object, "FindObjectByName:" + name);
  const std::optional<OID> found = Find(name);
  if (!found) return Respond(object, kKernelNotFound);
  Respond(object, kKernelOk, link::OidWords{*found});
}

void Core::OnRegisterEntryTable(CoreObject& object, const link::CountArgs& a,
                                std::span<const uint8_t> payload) {
  // The product is taken in 64 bits, so it cannot wrap to a small size: a count of 0x40000001 asks
  // for 4294967300 bytes, not 4.
  if (payload.size() != static_cast<uint64_t>(a.count) * 4) {
    return Respond(object, kKernelBadArgument);
  }
  Note(object, "RegisterEntryTable", {a.count});
  object.selectors.resize(a.count);
  // An empty table skips the copy, because memcpy must not be given a null pointer even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(object.selectors.data(), payload.data(), payload.size());
  // From here on Deliver() checks selectors against the table; before it, every selector passes.
  // An empty table therefore refuses every message, which is not the same as no table at all.
  object.tableRegistered = true;
  Respond(object, kKernelOk);
}

void Core::OnEntryTableReady(CoreObject& object, const link::EntryTableReadyArgs& a,
                             std::span<const uint8_t>) {
  Note(object, "Trap14", {a.word13, a.count});
  // The host repeats the count it registered, and a count that differs from the stored table is
  // refused, as is a call before any table was registered.
  const bool ok = object.tableRegistered && a.word13 == kEntryTableReadyWord && a.count >= 0 &&
                  static_cast<size_t>(a.count) == object.selectors.size();
  Respond(object, ok ? kKernelOk : kKernelBadArgument);
}

void Core::OnFinishStartup(CoreObject& object, const link::NoWords&, std::span<const uint8_t>) {
  // Works once per object: after the first call the phase is no longer Loading, and a second one
  // is refused without touching anything.
  if (object.phase != ObjectPhase::Loading) return Respond(object, kKernelNotInEntry);
  // Must come before the phase changes, since Note() records nothing for an object that is Ready.
  Note(object, "FinishStartup");
  // Opens the object to its queue: Dispatch() hands messages only to Ready objects, so what was
  // sent during loading has waited until now. In virtual time this also stops the object from
  // counting as running merely because it loads.
  object.phase = ObjectPhase::Ready;
  // The real clock's zero, for hosts that read the clock themselves; in virtual time the
  // clock comes with each Deliver, and the answer stays the same from run to run.
  const auto start =
      options_.virtualTime
          ? uint64_t{0}
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch())
                    .count());
  // The 64-bit time travels as two words, low first: 5000000000 ns goes out as 705032704 and 1.
  const link::StartupWords clock{static_cast<uint32_t>(start), static_cast<uint32_t>(start >> 32),
                                 options_.virtualTime ? 1u : 0u};
  Respond(object, kKernelOk, clock, {}, ends_.ReadOnlyFd());  // and the ends page
}

void Core::OnExitProgram(CoreObject& object, const link::StatusArgs& a, std::span<const uint8_t>) {
  Note(object, "ExitProgram", {a.status});
  // Only marks the exit as asked for; the process is still there. ObjectEnded() reads the mark
  // later and takes the end as a plain one only if the exit status is 0 as well.
  object.exitExpected = true;
  Respond(object, kKernelOk);
}

// On success nothing is answered here: the caller stays blocked on its reply slot until Resolve()
// or Fail() settles it and Dispatch() calls Wake(). Only refusals are answered at once, and they
// leave neither a message nor a slot behind.
void Core::OnCall(CoreObject& object, const link::CallArgs& a, std::span<const uint8_t> payload) {
  // Done before any answer, refusals included: it remembers the number of the wait the host
  // announced, so that WaitsOn() no longer takes that old word for a request still on its way.
  TakeKernelWait(object);
  const int32_t check = CheckMessage(object, a.target, a.selector);
  if (check != kKernelOk) return Respond(object, check);
  // Checked before the message is queued. If A already waits on B and B calls A, the walk goes
  // from A to B and finds the caller, so B is refused. An object that calls itself is refused at
  // the first hop.
  if (WouldCloseCycle(object.oid, a.target)) return Respond(object, kKernelWouldDeadlock);
  // Step 1: answered by Wake().
  object.blockedOn =
      Enqueue(object.oid, a.target, a.selector, payload, true, true, a.replyCapacity);
  // Wake() cuts the reply to this many bytes but still reports its full size: with a capacity of
  // 10, a reply of 16 bytes arrives as 10 bytes and the size 16.
  object.blockedCapacity = a.replyCapacity;
  MarkStepWait(object);
  // The Call that opens a direct ring is number 1 of the pair, as a Send is (OnSend).
  NumberQueued(a.target, OpenDirectCall(object, *Get(a.target), a.selector) ? 1 : a.pairSeq);
}

void Core::OnSend(CoreObject& object, const link::TargetArgs& a, std::span<const uint8_t> payload) {
  if (!answering_) return SendOneWay(object, a, payload);  // a Tell
  const int32_t check = CheckMessage(object, a.target, a.selector);
  if (check != kKernelOk) return Respond(object, check);
  // No reply slot is made, so the sender learns only that the message was queued, not how its
  // handling ended.
  Enqueue(object.oid, a.target, a.selector, payload, false, false, 0);
  // Cannot be null: CheckMessage() has just found the target, and queueing removes no object.
  CoreObject& target = *Get(a.target);
  // The Send that opens a direct road is number 1 of the pair (operations.h, SendWords).
  NumberQueued(a.target, OpenDirect(object, target, a.selector) ? 1 : a.pairSeq);
  Respond(object, kKernelOk, link::SendWords{GrantCredit(object, target)});
}

void Core::OnSendForReply(CoreObject& object, const link::TargetArgs& a,
                          std::span<const uint8_t> payload) {
  const int32_t check = CheckMessage(object, a.target, a.selector);
  if (check != kKernelOk) return Respond(object, check);
  // Replies that have arrived but were not collected count too, as their slots stay until they are
  // handed over. Calls are left out.
  const size_t held = std::count_if(slots_.begin(), slots_.end(), [&](const auto& slot) {
    return slot.second.waiter == object.oid && !slot.second.call;
  });
  // nextSlot_ is the id Enqueue() would take, so both limits are tested before anything is queued.
  if (nextSlot_ > kMaxSlotId || held >= kMaxReplyHandlesPerObject) {
    return Respond(object, kKernelLimit);
  }
  // Unlike OnCall(), this leaves blockedOn alone: the sender runs on with a handle made of slot id
  // and target, and blocks only when it asks for the reply in OnReceiveReply().
  const uint64_t slotId = Enqueue(object.oid, a.target, a.selector, payload, true, false, 0);
  NumberQueued(a.target, a.pairSeq);
  Respond(object, kKernelOk, link::ReplyHandleWords{static_cast<int32_t>(slotId), a.target});
}

void Core::OnReceiveReply(CoreObject& object, const link::ReceiveReplyArgs& a,
                          std::span<const uint8_t>) {
  TakeKernelWait(object);
  // Widened through uint32_t, so a negative word becomes a 32-bit id instead of a sign-extended
  // 64-bit one.
  const uint64_t slotId = static_cast<uint32_t>(a.handleWord0);
  auto it = slots_.find(slotId);
  // Both handle words must fit a slot this object opened with a send for reply. A handle of
  // another object, the slot of a Call, or a handle already collected (Wake() erased its slot)
  // gets the same answer.
  if (it == slots_.end() || it->second.call || it->second.waiter != object.oid ||
      it->second.target != a.handleWord1) {
    return Respond(object, kKernelNotFound);
  }
  // Only a reply still to come can close a cycle; one that is already there is handed over without
  // anybody else having to run.
  if (it->second.state == ReplySlot::State::Pending &&
      WouldCloseCycle(object.oid, it->second.target)) {
    return Respond(object, kKernelWouldDeadlock);
  }
  object.blockedOn = slotId;
  object.blockedCapacity = a.capacity;
  MarkStepWait(object);
  // A slot settled earlier queued no wakeup, because its waiter was not yet blocked on it. Without
  // this line the object would wait forever for a reply that has already come.
  if (it->second.state != ReplySlot::State::Pending) wakeups_.push_back(slotId);
}

// Step 6 of a direct Call (core_turns.cpp): its record was queued before this frame.
void Core::OnAwaitDirectReply(CoreObject& object, const link::AwaitReplyArgs& a,
                              std::span<const uint8_t>) {
  if (!options_.virtualTime) return Respond(object, kKernelNotSupported);
  // The caller names its Call by target and number, not by slot id, so the slot is searched for.
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& entry) {
    const ReplySlot& slot = entry.second;
    return slot.direct && slot.waiter == object.oid && slot.target == a.target &&
           slot.callSeq == a.callSeq;
  });
  if (it == slots_.end()) {
    // Its target ended before the record was queued (its ring closed with it), as a Call to
    // an object that is gone fails; any other record never came.
    const CoreObject* target = Get(a.target);
    const bool gone = target == nullptr || target->phase == ObjectPhase::Dead;
    return Respond(object, gone ? kKernelPeerGone : kKernelBadArgument);
  }
  object.blockedOn = it->first;
  // The capacity comes from the slot, where it was stored with the Call, as this frame is used
  // only to find it.
  object.blockedCapacity = it->second.capacity;
  MarkStepWait(object);
  // The target may have replied or ended before this frame was heard; then nothing else would
  // queue the wakeup.
  if (it->second.state != ReplySlot::State::Pending) wakeups_.push_back(it->first);
}

// An object host tells its Replies (frames.h): it knows their outcome from the Deliver's flags.
void Core::OnReply(CoreObject& object, const link::NoWords&, std::span<const uint8_t> payload) {
  if (!object.handling) return Respond(object, kKernelNotInEntry);
  // Refuses a reply to a message that wants none, and a second reply to one that was answered.
  if (object.current.replySlot == 0 || object.replied) {
    return Respond(object, kKernelNoReplyExpected);
  }
  object.replied = true;
  // Wakes the waiter only if it is blocked on this slot; otherwise the data stays in the slot
  // until collected. If the slot is gone because its waiter ended, the reply is dropped and the
  // replier still gets kKernelOk. The message itself goes on until OnEntryDone().
  Resolve(object, object.current.replySlot, payload);  // step 3
  Respond(object, kKernelOk);
}

void Core::OnGetMessageSender(CoreObject& object, const link::NoWords&, std::span<const uint8_t>) {
  if (!object.handling) return Respond(object, kKernelNotInEntry);
  // For timers and notices of ended objects this is kKernelOID.
  Respond(object, kKernelOk, link::OidWords{object.current.sender});
}

void Core::OnNewSharedMemoryRegion(CoreObject& object, const link::NewRegionArgs& a,
                                   std::span<const uint8_t>) {
  ORegionHandle handle = 0;
  int fd = -1;
  uint32_t mapped = 0;
  const int32_t result = regions_.Create(object.oid, a.size, a.mode, &handle, &fd, &mapped);
  Respond(object, result, link::RegionWords{handle, mapped, a.size}, {}, fd);
}

void Core::OnAllowToAttachMemoryRegion(CoreObject& object, const link::AllowArgs& a,
                                       std::span<const uint8_t>) {
  Respond(object, regions_.Allow(object.oid, a.handle, a.mode));
}

void Core::OnAttachMemoryRegion(CoreObject& object, const link::AttachArgs& a,
                                std::span<const uint8_t>) {
  int fd = -1;
  uint32_t mapped = 0;
  // The right is looked up here and passed on, because the region table is handed only the OID and
  // not the object's rights.
  const bool mayWriteGranted = (object.rights & link::kRightGrantedBuffers) != 0;
  const int32_t result =
      regions_.Attach(object.oid, mayWriteGranted, a.handle, a.mode, &fd, &mapped);
  // Stays 0 when attaching fails, as the size is asked for only after success.
  uint32_t size = 0;
  if (result == kKernelOk) regions_.Size(object.oid, a.handle, &size);
  Respond(object, result, link::RegionWords{a.handle, mapped, size}, {}, fd);
}

void Core::OnDetachMemoryRegion(CoreObject& object, const link::HandleArgs& a,
                                std::span<const uint8_t>) {
  Respond(object, regions_.Detach(object.oid, a.handle));
}

void Core::OnDeleteSharedMemoryRegion(CoreObject& object, const link::HandleArgs& a,
                                      std::span<const uint8_t>) {
  Respond(object, regions_.Delete(object.oid, a.handle));
}

void Core::OnGetRegionSize(CoreObject& object, const link::HandleArgs& a,
                           std::span<const uint8_t>) {
  uint32_t size = 0;
  const int32_t result = regions_.Size(object.oid, a.handle, &size);
  Respond(object, result, link::SizeWords{size});
}

void Core::OnHostRegionOwner(CoreObject& object, const link::HandleArgs& a,
                             std::span<const uint8_t>) {
  OID owner = kNoOID;
  // The lookup is not given the caller, unlike the other region operations, so the answer is the
  // same whoever asks.
  const int32_t result = regions_.Owner(a.handle, &owner);
  Respond(object, result, link::OidWords{owner});
}

// The console read trap's answer is the count of bytes read (0 at the end of the input).
void Core::OnConsoleRead(CoreObject& object, const link::NoWords&, std::span<const uint8_t>) {
  if (consoleInputAt_ >= options_.consoleInput.size()) return Respond(object, 0);
  // One byte per trap, from one position shared by all objects: each byte is read once. With the
  // input "ab" the answers are 1, 1 and then 0.
  const auto byte = static_cast<uint8_t>(options_.consoleInput[consoleInputAt_++]);
  Respond(object, 1, link::NoWords{}, std::span<const uint8_t>(&byte, 1));
}

void Core::OnNoEntry(CoreObject& object, const link::SelectorArgs& a, std::span<const uint8_t>) {
  Report("zemra: " + Quoted(object.name) + " has no entry for selector " +
         std::to_string(a.selector));
  Respond(object, kKernelOk);
}

void Core::OnDroppedItems(CoreObject& object, const link::DroppedItemsArgs& a,
                          std::span<const uint8_t>) {
  if (a.count == 0) return Respond(object, kKernelBadArgument);
  if (!options_.sinks.empty()) {
    // Brings the sinks up to date first, so that they hear of the drop after the messages tapped
    // before it.
    DrainTaps();
    const TappedDrop drop{object.oid,         object.name,        a.subjectSelector, a.observer,
                          NameOf(a.observer), a.observerSelector, a.count,           NowNs()};
    FeedSinks([&](MessageSink& sink) { sink.OnDropped(drop); });
  }
  Respond(object, kKernelOk);
}

void Core::OnHostNow(CoreObject& object, const link::NoWords&, std::span<const uint8_t>) {
  const uint64_t now = NowNs();
  Respond(object, kKernelOk,
          link::ClockWords{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32)});
}

void Core::OnHostSetTimer(CoreObject& object, const link::SetTimerArgs& a,
                          std::span<const uint8_t>) {
  const uint64_t delay = link::JoinWords(a.delayLow, a.delayHigh);
  const uint64_t deadline = NowNs() + delay;
  // Unsigned addition wraps, and a sum below one of its parts shows it: at time 5 a delay of 2^64
  // - 1 gives 4, which is refused instead of firing at once.
  if (deadline < delay) return Respond(object, kKernelBadArgument);
  const size_t mine = std::count_if(timers_.begin(), timers_.end(),
                                    [&](const auto& t) { return t.second.oid == object.oid; });
  if (mine >= kMaxTimersPerObject) return Respond(object, kKernelLimit);
  // The sequence number keeps two timers with the same deadline apart and fires them in the order
  // they were set. ahead_ draws on the same counter, so FireDueTimers() can order entries of both
  // maps by their keys.
  timers_[{deadline, ++seq_}] = Timer{object.oid, a.selector, a.cookie};
  Respond(object, kKernelOk, link::TimerCountWords{static_cast<uint32_t>(mine + 1)});
}

void Core::OnHostObjectName(CoreObject& object, const link::OidWords& a, std::span<const uint8_t>) {
  const CoreObject* named = Get(a.oid);
  if (named == nullptr) return Respond(object, kKernelNotFound);
  Respond(object, kKernelOk, link::NoWords{},
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(named->name.data()),
                                   named->name.size()));
}

void Core::OnHostWatchObjectEnds(CoreObject& object, const link::SelectorArgs& a,
                                 std::span<const uint8_t>) {
  // A selector without an entry would turn every end into a problem line.
  if (object.tableRegistered && std::find(object.selectors.begin(), object.selectors.end(),
                                          a.selector) == object.selectors.end()) {
    return Respond(object, kKernelBadArgument);
  }
  // One selector per object: a later request replaces the earlier one. ObjectEnded() reads it at
  // each end, so ends from before this request are not reported.
  object.endsSelector = a.selector;
  Respond(object, kKernelOk);
}

void Core::OnHostPublish(CoreObject& object, const link::PublishArgs& a,
                         std::span<const uint8_t> payload) {
  // What one handler publishes is one moment (the LEDs of a frame, one by one): the time its
  // message was delivered.
  const uint64_t now = object.handling ? object.startNs : NowNs();
  // What the words mean depends on the kind, so each case reads them its own way.
  switch (a.kind) {
    case link::PublishKind::Led:
      Publish({now, view::LedChange{static_cast<int>(a.word1), Text(payload),
                                    static_cast<int32_t>(a.word2)}});
      return Respond(object, kKernelOk);
    case link::PublishKind::Power:
      Publish({now, view::PowerChange{a.word2 != 0}});
      return Respond(object, kKernelOk);
    case link::PublishKind::VectorPlayed:
      Publish({now, view::VectorPlayed{link::JoinWords(a.word1, a.word2)}});
      return Respond(object, kKernelOk);
    case link::PublishKind::Leds: {
      const uint64_t delay = link::JoinWords(a.word2, a.word3);
      // The delay counts from the caller's reading of the clock, which in real time may come
      // long after its moment: from now, when the kernel hears it, they never show early.
      const uint64_t from = delay == 0 ? now : NowNs();
      Result<std::vector<link::LedState>> leds = link::DecodeLedStates(payload, a.word1);
      // Everything is checked before the first LED is published or stored, so a refused request
      // shows nothing. The second test catches a time that wraps past 64 bits.
      if (!leds.ok() || from + delay < delay) return Respond(object, kKernelBadArgument);
      // Counts what this object already has waiting plus the whole new batch, so a batch is taken
      // whole or not at all. LEDs shown at once are not limited.
      const size_t held = delay == 0 ? 0 : AheadOf(object.oid) + leds.value().size();
      if (held > link::kMaxLedsAheadPerObject) return Respond(object, kKernelLimit);
      for (link::LedState& led : leds.value()) {
        view::ViewEvent event{from + delay,
                              view::LedChange{led.index, std::move(led.locator), led.value}};
        if (delay == 0) {
          Publish(std::move(event));
        } else {
          // Held until FireDueTimers() finds it due. The sequence number keeps LEDs of the same
          // moment apart and in order, and the OID lets DropAhead() remove them when the object
          // takes them back or ends.
          ahead_[{from + delay, ++seq_}] = AheadEvent{object.oid, std::move(event)};
        }
      }
      return Respond(object, kKernelOk);
    }
    case link::PublishKind::LedsAheadDropped:
      DropAhead(object.oid);
      return Respond(object, kKernelOk);
  }
  // Reached when the kind is none of those above, since the value comes from the host.
  Respond(object, kKernelBadArgument);
}

}  // namespace zemra::kernel
