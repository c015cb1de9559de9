// Messages through the core: queueing, delivery one at a time per object, reply slots
// (steps 3 and 4 of a Call), the waiting-cycle check and timers.
#include <algorithm>
#include <cstdio>

#include "host/kernel/core.h"
#include "host/kernel/message_names.h"
#include "host/link/host_services.h"
#include "host/link/serial_number.h"
#include "runtime/lifecycle_event.h"
#include "runtime/wire.h"

namespace zemra::kernel {

void Core::Note(CoreObject& object, const std::string& what, std::vector<int64_t> args) {
  if (object.phase == ObjectPhase::Ready) return;  // the record covers loading and unloading
  record_.push_back({object.oid, what, std::move(args)});
}

int32_t Core::CheckTarget(OID target) const {
  const CoreObject* object = Get(target);
  if (object == nullptr || object->phase == ObjectPhase::Unloading) return kKernelNotFound;
  if (object->queue.size() + object->reserved >= kMaxQueuedMessages) return kKernelLimit;
  return kKernelOk;
}

int32_t Core::CheckMessage(CoreObject& sender, OID target, int32_t selector) {
  const int32_t check = CheckTarget(target);
  if (check != kKernelOk) return check;
  if (selector < kInitializeSelector || selector > kDestroySelector) return kKernelOk;
  const CoreObject& receiver = *Get(target);
  if ((receiver.rights & link::kRightSharedLifecycleSelectors) != 0) return kKernelOk;
  if (!sender.refusedLifecycle) {
    sender.refusedLifecycle = true;
    Report("zemra: " + Quoted(sender.name) + " may not send selector " + std::to_string(selector) +
           " (" + LifecycleStepName(selector) + ") to " + Quoted(receiver.name) +
           ": only the kernel delivers lifecycle messages");
  }
  return kKernelAccessDenied;
}

// Follows who waits on whom from the target on: the waiter would close a cycle when the
// chain comes back to it. A wait the kernel holds (blockedOn) it knows for certain; of the
// others it knows what each host's waiting word says (direct_ring.h), which is how the check
// sees a direct Call.
//
// Why no cycle is missed: every object publishes its word before it blocks, and looks
// (seq_cst) after it publishes, its host at the callee's word before a direct Call, the
// kernel here before it queues one on its road. Of the objects of a cycle, the one whose word
// came last in that order sees every other word when it looks: its host sees that its callee
// waits (and a callee that waits on it refuses the Call at once; one that waits on another
// sends it here), and here the whole chain is there to walk. Two objects that call each other
// at once both write before they read, so at least one of them sees the other.
// Why a word that lies harms only its writer: the walk passes through a word only when the
// chain leads through its object, so a lie fails only Calls that would wait on the liar, and
// a liar that says it waits on nobody can keep only those waiting, as it could by never
// answering. A word is read whole and the walk is bounded, so no word can make it loop.
// A direct hop may be over by the time the chain is walked (its callee replied, then waited
// on somebody else): a cycle stands only when every direct hop still waits as it did.
bool Core::WouldCloseCycle(OID waiter, OID target) const {
  std::vector<std::pair<const CoreObject*, uint64_t>> directHops;
  OID at = target;
  for (size_t hops = 0; hops <= objects_.size(); ++hops) {
    if (at == waiter) {
      return std::all_of(directHops.begin(), directHops.end(), [this](const auto& hop) {
        const std::optional<link::Waiting> waiting = link::UnpackWaiting(hop.second);
        return !ReplyUnread(hop.first->oid, waiting->target) &&
               link::PackWaiting(
                   link::ReadWaiting(hop.first->directStatus).value_or(link::Waiting{})) ==
                   hop.second;
      });
    }
    const CoreObject* object = Get(at);
    if (object == nullptr) return false;
    const std::optional<WaitEdge> edge = WaitsOn(*object);
    if (!edge) return false;
    if (edge->directWord != 0) directHops.push_back({object, edge->directWord});
    at = edge->target;
  }
  return false;
}

std::optional<Core::WaitEdge> Core::WaitsOn(const CoreObject& object) const {
  if (object.phase == ObjectPhase::Dead) return std::nullopt;
  if (object.blockedOn != 0) {
    auto slot = slots_.find(object.blockedOn);
    if (slot == slots_.end() || slot->second.state != ReplySlot::State::Pending) {
      return std::nullopt;  // answered: it wakes as soon as the kernel hands it out
    }
    return WaitEdge{slot->second.target, 0};
  }
  const std::optional<link::Waiting> waiting = link::ReadWaiting(object.directStatus);
  if (!waiting) return std::nullopt;
  if (!waiting->direct) {
    // A request on its way here, unless the kernel took it (and answered) already.
    if (!link::WaitAfter(waiting->number, object.kernelWaitSeen)) return std::nullopt;
    return WaitEdge{waiting->target, 0};
  }
  if (ReplyUnread(object.oid, waiting->target)) return std::nullopt;
  return WaitEdge{waiting->target, link::PackWaiting(*waiting)};
}

void Core::TakeKernelWait(CoreObject& object) {
  const std::optional<link::Waiting> waiting = link::ReadWaiting(object.directStatus);
  if (waiting && !waiting->direct) object.kernelWaitSeen = waiting->number;
}

uint64_t Core::Enqueue(OID sender, OID target, int32_t selector, std::span<const uint8_t> bytes,
                       bool wantReply, bool call, uint32_t capacity) {
  QueuedMessage message;
  message.seq = ++seq_;
  message.sender = sender;
  message.selector = selector;
  message.bytes.assign(bytes.begin(), bytes.end());
  message.sentNs = NowNs();
  if (wantReply) {
    message.replySlot = nextSlot_++;
    ReplySlot slot;
    slot.target = target;
    slot.waiter = sender;
    slot.call = call;
    slot.capacity = capacity;
    slots_[message.replySlot] = std::move(slot);
  }
  const uint64_t slotId = message.replySlot;
  Get(target)->queue.push_back(std::move(message));
  return slotId;
}

// An object that waits on a reply does not run, whatever its phase: a static constructor or
// destructor that calls a service (a file closed as the image unloads) must let it run.
bool Core::Runs(const CoreObject& object) const {
  return object.phase != ObjectPhase::Dead && object.blockedOn == 0 && !WaitsDirectly(object);
}

OID Core::FirstRunning() const {
  for (const auto& [oid, object] : objects_) {
    if (Runs(*object) && (object->phase != ObjectPhase::Ready || object->handling)) return oid;
  }
  return kNoOID;
}

bool Core::AnyRunning() const {
  if (FirstRunning() != kNoOID) return true;
  // In virtual time a record that waits in a ring is queued (core_turns.cpp), not running.
  return !options_.virtualTime && DirectWorkSeen([this](const CoreObject& o) { return Runs(o); });
}

OID Core::TurnHolder() const {
  return options_.virtualTime ? FirstRunning() : kNoOID;
}

bool Core::Quiet() const {
  if (!wakeups_.empty()) return false;
  for (const auto& [oid, object] : objects_) {
    if (object->phase == ObjectPhase::Dead) continue;
    // In virtual time what waits in a ring is queued (core_turns.cpp).
    if (object->phase != ObjectPhase::Ready || object->handling || !object->queue.empty() ||
        (options_.virtualTime && DirectHeld(*object))) {
      return false;
    }
  }
  // In real time by one look at every host that no record ended during (core_direct.cpp).
  return options_.virtualTime || !DirectPending();
}

// Under virtual time one object runs at a time, so that the order of everything it does is
// fixed by the order of delivery; in real time every free object gets its next message.
void Core::Dispatch() {
  if (held_) return;
  // A step's message that began before it may have gone on to wait: the token goes up now.
  if (OfferStepToken()) WakeDirectHosts();
  const bool serial = options_.virtualTime;
  if (serial && !direct_.empty()) QueueStrayRecords();
  for (;;) {
    if (serial && AnyRunning()) return;
    if (!wakeups_.empty()) {
      const uint64_t slotId = wakeups_.front();
      wakeups_.pop_front();
      Wake(slotId);
      continue;
    }
    if (step_ != 0 && HandStepNeeds()) continue;
    CoreObject* next = nullptr;
    for (auto& [oid, object] : objects_) {
      // A step hands nothing ahead: the host would start it unasked.
      if (object->phase != ObjectPhase::Ready || object->queue.empty() ||
          (object->handling && (step_ != 0 || !TakesAhead(*object))) ||
          (step_ != 0 && !StepMayHand(*object, object->queue.front()))) {
        continue;
      }
      if (next == nullptr || object->queue.front().seq < next->queue.front().seq) {
        next = object.get();
      }
    }
    if (next == nullptr) return;
    if (step_ != 0 && !TakeStepTurn()) return;
    QueuedMessage message = std::move(next->queue.front());
    next->queue.pop_front();
    if (step_ != 0) message.step = StepPart::Stepped;
    Deliver(*next, std::move(message));
    // Nothing started (no entry for it, a skipped turn): the step's message is still to come.
    if (step_ != 0 && !next->handling && !stepEnded_) busy_.PutStepToken(true);
  }
}

void Core::Deliver(CoreObject& object, QueuedMessage message) {
  if (message.skip) return HandTurn(object, message, link::kTurnSkip);
  const bool hasEntry =
      !object.tableRegistered || std::find(object.selectors.begin(), object.selectors.end(),
                                           message.selector) != object.selectors.end();
  if (!hasEntry) {
    const CoreObject* sender = Get(message.sender);
    const std::string from = message.sender == kKernelOID ? "the kernel"
                             : sender != nullptr          ? Quoted(sender->name)
                                                          : "a gone object";
    Report("zemra: " + Quoted(object.name) + " has no entry for selector " +
           std::to_string(message.selector) + " (" +
           MessageName(object.name, message.sender == kKernelOID, message.selector, message.bytes) +
           " from " + from + ")");
    if (message.replySlot != 0) Fail(message.replySlot, kKernelNotFound);
    if (message.turn) return HandTurn(object, message, link::kTurnSkip);
    // Its number will never come: the receiver must not wait for it.
    if (message.pairSeq != 0 && object.link != nullptr) {
      object.link->Direct({link::DirectWhat::Skipped, message.sender, 0, message.pairSeq}, -1);
    }
    return;
  }
  if (options_.virtualTime) CountInstant(object);
  SnapshotRegions(object, message);
  message.deliverFlags = (message.replySlot != 0 ? link::kDeliverWantsReply : 0u) |
                         (message.timer ? link::kDeliverTimer : 0u) |
                         (options_.virtualTime ? link::kDeliverClockStands : 0u);
  if (message.turn) {
    HandTurn(object, message, 0);
  } else if (object.link != nullptr) {
    const QueuedMessage& m = message;
    const uint32_t flags = m.deliverFlags;
    const uint64_t now = NowNs();
    object.link->Deliver({m.selector, m.sender, flags, static_cast<uint32_t>(now),
                          static_cast<uint32_t>(now >> 32), m.pairSeq},
                         m.bytes);
    ++object.deliversSent;
  }
  if (object.handling) {
    object.ahead.push_back(std::move(message));
  } else {
    Begin(object, std::move(message));
  }
}

// Only to an object that runs: one that waits on a reply (by either road) may wait long, and
// what it holds ahead would wait with it instead of where the kernel can still see it.
bool Core::TakesAhead(const CoreObject& object) const {
  return !options_.virtualTime && object.blockedOn == 0 && !WaitsDirectly(object) &&
         object.ahead.size() < kDeliverAhead && object.queue.front().bytes.size() <= kAheadBytes;
}

void Core::Begin(CoreObject& object, QueuedMessage message) {
  object.handling = true;
  object.replied = false;
  object.startNs = NowNs();
  object.heardSinceDelivery = false;
  object.current = std::move(message);
}

void Core::CountInstant(CoreObject& receiver) {
  const uint64_t now = NowNs();
  if (now != instantNs_) {
    instantNs_ = now;
    instantMessages_ = 0;
  }
  if (receiver.instantNs != now) {
    receiver.instantNs = now;
    receiver.instantMessages = 0;
  }
  ++receiver.instantMessages;
  if (++instantMessages_ <= options_.instantMessageLimit || stalled_) return;
  stalled_ = true;
  // The objects that took the most of them, busiest first: those that keep each other busy.
  std::vector<const CoreObject*> busy;
  for (const auto& [oid, object] : objects_) {
    if (object->instantNs == now && object->instantMessages * 10 >= instantMessages_) {
      busy.push_back(object.get());
    }
  }
  std::sort(busy.begin(), busy.end(), [](const CoreObject* a, const CoreObject* b) {
    return a->instantMessages > b->instantMessages;
  });
  std::string who;
  for (size_t i = 0; i < busy.size(); ++i) {
    who += (i == 0                 ? ""
            : i + 1 == busy.size() ? " and "
                                   : ", ") +
           Quoted(busy[i]->name) + " (" + std::to_string(busy[i]->instantMessages) + ")";
  }
  char at[32];
  std::snprintf(at, sizeof at, "%.3f", static_cast<double>(now) / 1e9);
  Report("zemra: virtual time stands still at " + std::string(at) +
         "s: " + std::to_string(instantMessages_) + " messages at one instant, to " + who +
         "; the run ends");
}

void Core::Resolve(CoreObject& replier, uint64_t slotId, std::span<const uint8_t> data,
                   bool inRing) {
  auto it = slots_.find(slotId);
  if (it == slots_.end() || it->second.state != ReplySlot::State::Pending) return;
  it->second.state = ReplySlot::State::Replied;
  it->second.inRing = inRing;
  it->second.replySize = static_cast<uint32_t>(data.size());
  if (!inRing) it->second.data.assign(data.begin(), data.end());
  if (!options_.sinks.empty()) {
    DrainTaps();
    const TappedReply tapped{replier.oid,
                             it->second.waiter,
                             replier.name,
                             NameOf(it->second.waiter),
                             replier.current.selector,
                             replier.current.seq,
                             replier.current.bytes,
                             data,
                             NowNs()};
    FeedSinks([&](MessageSink& sink) { sink.OnReply(tapped); });
  }
  const CoreObject* waiter = Get(it->second.waiter);
  if (waiter != nullptr && waiter->blockedOn == slotId) wakeups_.push_back(slotId);
}

void Core::Fail(uint64_t slotId, int32_t error) {
  auto it = slots_.find(slotId);
  if (it == slots_.end() || it->second.state != ReplySlot::State::Pending) return;
  it->second.state = ReplySlot::State::Failed;
  it->second.error = error;
  const CoreObject* waiter = Get(it->second.waiter);
  if (waiter != nullptr && waiter->blockedOn == slotId) wakeups_.push_back(slotId);
}

// Step 4: hands the reply (or its failure) to the object blocked on the slot.
void Core::Wake(uint64_t slotId) {
  auto it = slots_.find(slotId);
  if (it == slots_.end()) return;
  CoreObject* waiter = Get(it->second.waiter);
  if (waiter == nullptr || waiter->blockedOn != slotId) return;
  waiter->blockedOn = 0;
  ReplySlot slot = std::move(it->second);
  slots_.erase(it);
  if (slot.state == ReplySlot::State::Failed) return Respond(*waiter, slot.error);
  const size_t size = std::min<size_t>(slot.data.size(), waiter->blockedCapacity);
  const std::span<const uint8_t> reply(slot.data.data(), size);
  if (!slot.direct) {
    return Respond(*waiter, kKernelOk, link::ReplySizeWords{slot.replySize}, reply);
  }
  // Step 8 (core_turns.cpp): the caller's host takes a reply in the ring from there.
  Respond(*waiter, kKernelOk, link::DirectReplyWords{slot.replySize, slot.inRing ? 1u : 0u},
          slot.inRing ? std::span<const uint8_t>() : reply);
}

void Core::OnEntryDone(CoreObject& object) {
  if (!object.handling) return;
  object.handling = false;
  // Step 3: a message that ends without its reply fails its waiter at once.
  if (object.current.replySlot != 0 && !object.replied) {
    Fail(object.current.replySlot, kKernelPeerGone);
  }
  EndMessage(object);
  if (!object.ahead.empty()) {
    QueuedMessage next = std::move(object.ahead.front());
    object.ahead.pop_front();
    Begin(object, std::move(next));
  }
}

void Core::EndMessage(CoreObject& object) {
  const bool stepGoesOn = object.current.step == StepPart::Needed;
  if (!stepGoesOn) StepEndHeard();
  if (options_.sinks.empty()) return;  // nothing taps: no name to look up
  // What ran before it, on either road; its records after it wait for this end (tap_ring.h).
  DrainTaps();
  const QueuedMessage& m = object.current;
  TappedMessage tapped{
      m.sender, object.oid,     NameOf(m.sender), object.name,           m.selector, m.bytes, m.seq,
      m.sentNs, object.startNs, NowNs(),          object.current.regions};
  tapped.deliverFlags = m.deliverFlags;
  tapped.direct = m.turn;
  tapped.stepGoesOn = stepGoesOn;
  FeedSinks([&](MessageSink& sink) { sink.OnMessage(tapped); });
  if (m.turn) return;
  ++object.deliversEnded;
  if (TapPending(object)) DrainTaps();
}

void Core::FireDueTimers() {
  const uint64_t now = NowNs();
  for (;;) {
    const bool aheadDue = !ahead_.empty() && ahead_.begin()->first.first <= now;
    const bool timerDue = !timers_.empty() && timers_.begin()->first.first <= now;
    if (aheadDue && (!timerDue || ahead_.begin()->first < timers_.begin()->first)) {
      AheadEvent shown = std::move(ahead_.begin()->second);
      ahead_.erase(ahead_.begin());
      Publish(std::move(shown.event));
      continue;
    }
    if (!timerDue) break;
    auto [key, timer] = *timers_.begin();
    timers_.erase(timers_.begin());
    const TimerMessage message{kTimerMessageType, timer.cookie, static_cast<uint32_t>(key.first),
                               static_cast<uint32_t>(key.first >> 32)};
    uint8_t bytes[sizeof message];
    StoreLayout(bytes, message);
    if (Get(timer.oid) != nullptr) {
      Enqueue(kKernelOID, timer.oid, timer.selector, bytes, false, false, 0);
      Get(timer.oid)->queue.back().timer = true;
    }
  }
}

std::optional<uint64_t> Core::NextWake() const {
  std::optional<uint64_t> next;
  if (!timers_.empty()) next = timers_.begin()->first.first;
  if (!ahead_.empty() && (!next || ahead_.begin()->first.first < *next)) {
    next = ahead_.begin()->first.first;
  }
  return next;
}

size_t Core::AheadOf(OID oid) const {
  return std::count_if(ahead_.begin(), ahead_.end(),
                       [oid](const auto& entry) { return entry.second.oid == oid; });
}

void Core::DropAhead(OID oid) {
  std::erase_if(ahead_, [oid](const auto& entry) { return entry.second.oid == oid; });
}

}  // namespace zemra::kernel
