// The direct road from one object to another (host/link/direct_ring.h). The kernel opens it
// on a Send or a Call it took in turn (a Call opens the reply ring too), in real and in
// virtual time (where the kernel gives each record its turn and wakes each direct caller,
// core_turns.cpp), and only where nothing of the kernel's own needs to see each
// message as it is delivered: with no sink that wants region contents (they are taken at
// delivery, which only the kernel's road sees), with no fault set (faults count requests),
// between two objects that both run. With sinks attached in real time the receiver's host
// taps what it runs and the replies it gives (core_direct_tap.cpp), so that the sinks see both
// roads; in virtual time the kernel queues each record, hands out its turn and hears its end,
// so that it feeds the sinks itself as it does for its own road (EndMessage). It keeps a
// mapping of every ring it made, to see what waits in it and to close it, and each status page, to
// see what its host holds and whom it waits on; so the end of a run, the watchdog, the hold and the
// waiting-cycle check still see direct messages.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "host/kernel/core.h"
#include "runtime/lifecycle_event.h"

namespace zemra::kernel {
namespace {

link::RingControl& Control(const link::SharedMemory& memory) {
  return *reinterpret_cast<link::RingControl*>(memory.data());
}

void CloseSide(uint32_t& word) {
  std::atomic_ref<uint32_t>(word).store(1, std::memory_order_release);
}

// The receiver spins for a writer's records only while that writer runs: it looks at the
// writer's bell, read-only.
void HandWriterBell(const CoreObject& sender, const CoreObject& target) {
  const int bell = link::ReopenReadOnly(sender.link->BellFd());
  if (bell < 0) return;
  target.link->Direct({link::DirectWhat::WriterBell, sender.oid, 0, 0}, bell);
  close(bell);
}

}  // namespace

std::optional<DirectEntry> InDirectEntry(const CoreObject& object) {
  const link::DirectStatus* status = object.directStatus;
  if (status == nullptr) return std::nullopt;
  auto& words = const_cast<link::DirectStatus&>(*status);
  if (std::atomic_ref<uint32_t>(words.inEntry).load(std::memory_order_acquire) == 0) {
    return std::nullopt;
  }
  return DirectEntry{std::atomic_ref<int32_t>(words.selector).load(std::memory_order_relaxed),
                     std::atomic_ref<uint32_t>(words.sender).load(std::memory_order_relaxed),
                     std::atomic_ref<uint64_t>(words.sinceNs).load(std::memory_order_relaxed)};
}

bool Core::RoadMayOpen(const CoreObject& sender, const CoreObject& target, int32_t selector) const {
  // Faults count requests to the kernel, which a direct message never is.
  if (!options_.directRoad || !options_.faults.empty()) return false;
  if (std::any_of(options_.sinks.begin(), options_.sinks.end(),
                  [](const MessageSink* sink) { return sink->WantsRegions(); })) {
    return false;
  }
  if (sender.oid == target.oid) return false;
  if (selector >= kInitializeSelector && selector <= kDestroySelector) return false;
  if (sender.phase != ObjectPhase::Ready || target.phase != ObjectPhase::Ready) return false;
  return sender.link != nullptr && target.link != nullptr && target.link->BellFd() >= 0;
}

// The kernel keeps the page's descriptor: read-only copies of it go to the object's callers.
bool Core::EnsureStatusPage(CoreObject& object) {
  if (object.directStatus != nullptr) return true;
  Result<link::SharedMemory> page =
      link::SharedMemory::Create("zemra-status", link::kDirectStatusBytes);
  if (!page.ok()) return false;
  object.statusMemory = std::move(page).value();
  object.link->Direct({link::DirectWhat::StatusPage, object.oid, 0, 0}, object.statusMemory.fd());
  object.directStatus = reinterpret_cast<const link::DirectStatus*>(object.statusMemory.data());
  return true;
}

bool Core::OpenDirect(CoreObject& sender, CoreObject& target, int32_t selector) {
  if (!RoadMayOpen(sender, target, selector)) return false;
  if (sender.directRings >= link::kMaxDirectRingsPerObject) return false;
  if (direct_.count({sender.oid, target.oid}) != 0) return false;
  return EnsureStatusPage(target) && OpenRing(sender, target);
}

bool Core::OpenRing(CoreObject& sender, CoreObject& target) {
  // In virtual time the kernel hands out each record's turn and hears its end: nothing is
  // counted there.
  if (!options_.virtualTime && !busy_.Make()) return false;
  for (CoreObject* side : {&sender, &target}) {
    if (options_.virtualTime || side->hasBusyPage) continue;
    side->link->Direct({link::DirectWhat::BusyPage, kNoOID, 0, 0}, busy_.Fd());
    side->hasBusyPage = true;
  }
  // Without its tap the sinks would miss what the ring brings: the kernel's road carries it.
  if (HostsTap() && !OpenTap(target)) return false;
  Result<link::SharedMemory> ring =
      link::SharedMemory::Create("zemra-direct", link::kDirectRingBytes);
  if (!ring.ok()) return false;
  const int fd = ring.value().fd();
  target.link->Direct({link::DirectWhat::InboundRing, sender.oid, link::kDirectRingCapacity, 0},
                      fd);
  sender.link->Direct({link::DirectWhat::OutboundRing, target.oid, link::kDirectRingCapacity, 0},
                      fd);
  sender.link->Direct({link::DirectWhat::PeerBell, target.oid, 0, 0}, target.link->BellFd());
  HandWriterBell(sender, target);
  ring.value().CloseFd();
  direct_[{sender.oid, target.oid}].memory = std::move(ring).value();
  target.directPeers.insert(sender.oid);
  ++sender.directRings;
  return true;
}

// The callee's pieces go first: the caller writes its next Call into the ring only once it
// holds its own, and the callee runs a Call record only once it holds the ring to reply into.
// With sinks attached in real time the callee's tap carries the Call and its reply: without
// that tap the kernel's road carries them. In virtual time the kernel taps both itself.
bool Core::OpenDirectCall(CoreObject& caller, CoreObject& target, int32_t selector) {
  if (!RoadMayOpen(caller, target, selector)) return false;
  if (HostsTap() && !OpenTap(target)) return false;
  if (caller.link->BellFd() < 0) return false;
  const bool ringNew = direct_.count({caller.oid, target.oid}) == 0;
  const bool replyNew = replies_.count({caller.oid, target.oid}) == 0;
  if (!replyNew) return false;
  if (caller.directRings + (ringNew ? 2 : 1) > link::kMaxDirectRingsPerObject) return false;
  if (!EnsureStatusPage(target) || !EnsureStatusPage(caller)) return false;
  const int readOnly = open(("/proc/self/fd/" + std::to_string(target.statusMemory.fd())).c_str(),
                            O_RDONLY | O_CLOEXEC);
  if (readOnly < 0) return false;
  Result<link::SharedMemory> reply =
      link::SharedMemory::Create("zemra-reply", link::kReplyRingBytes);
  if (!reply.ok() || (ringNew && !OpenRing(caller, target))) {
    close(readOnly);
    return false;
  }
  const int fd = reply.value().fd();
  target.link->Direct({link::DirectWhat::ReplyOutbound, caller.oid, link::kReplyRingCapacity, 0},
                      fd);
  target.link->Direct({link::DirectWhat::PeerBell, caller.oid, 0, 0}, caller.link->BellFd());
  caller.link->Direct({link::DirectWhat::PeerStatus, target.oid, 0, 0}, readOnly);
  caller.link->Direct({link::DirectWhat::ReplyInbound, target.oid, link::kReplyRingCapacity, 0},
                      fd);
  close(readOnly);
  reply.value().CloseFd();
  replies_[{caller.oid, target.oid}].memory = std::move(reply).value();
  ++caller.directRings;
  return ringNew;
}

// A receiver's rings close on both sides (its senders go back to asking, and are refused);
// a sender's rings close on the writing side, and stay until their receiver has read what
// they hold and ends itself.
void Core::CloseDirect(CoreObject& object) {
  if (options_.virtualTime) QueueRecords(object, true);  // what it wrote before it went
  for (auto it = direct_.begin(); it != direct_.end();) {
    const auto [from, to] = it->first;
    link::RingControl& control = Control(it->second.memory);
    if (from == object.oid) CloseSide(control.writerClosed);
    if (to != object.oid) {
      ++it;
      continue;
    }
    CloseSide(control.readerClosed);
    CloseSide(control.writerClosed);
    if (CoreObject* sender = Get(from); sender != nullptr && sender->directRings > 0) {
      --sender->directRings;
    }
    object.closedInbound.push_back(std::move(it->second.memory));
    it = direct_.erase(it);
  }
}

void Core::ForgetRecordsOf(CoreObject& object) {
  const std::vector<link::SharedMemory> rings = std::move(object.closedInbound);
  object.closedInbound.clear();
  if (options_.virtualTime) return;  // nothing is counted there
  uint32_t records = 0;
  for (const link::SharedMemory& ring : rings) {
    records += link::UnreadRecords(link::DirectRingMemory(ring, link::kDirectRingCapacity));
  }
  // Its held count is what it has not ended only while it is in an entry: a host says the
  // entry is over before it ends the record (R3). Out of one, what it holds may be ended
  // already, and is left for the quiet run to forget.
  if (InDirectEntry(object)) {
    auto& words = const_cast<link::DirectStatus&>(*object.directStatus);
    records += std::atomic_ref<uint32_t>(words.held).load(std::memory_order_acquire);
  }
  busy_.Forget(records);
}

// A caller's reply rings close on the reading side (its callee's late reply is dropped); a
// callee's on the writing side, and its callers waiting on them are woken to see it: their
// Calls fail as on the kernel's road.
void Core::CloseReplies(CoreObject& object) {
  for (auto it = replies_.begin(); it != replies_.end();) {
    const auto [caller, callee] = it->first;
    if (caller != object.oid && callee != object.oid) {
      ++it;
      continue;
    }
    link::RingControl& control = Control(it->second.memory);
    CloseSide(caller == object.oid ? control.readerClosed : control.writerClosed);
    CoreObject* waiter = Get(caller);
    if (waiter != nullptr && caller != object.oid && waiter->link != nullptr) waiter->link->Wake();
    if (waiter != nullptr && waiter->directRings > 0) --waiter->directRings;
    it = replies_.erase(it);
  }
}

bool Core::ReplyUnread(OID caller, OID callee) const {
  auto it = replies_.find({caller, callee});
  return it != replies_.end() &&
         link::RingHoldsRecords(it->second.memory.data(), link::kReplyRingCapacity);
}

// In virtual time the kernel holds every direct wait as a slot of its own (core_turns.cpp):
// a caller's word says it waits a little before the kernel has queued its Call.
bool Core::WaitsDirectly(const CoreObject& object) const {
  if (options_.virtualTime) return false;
  if (object.blockedOn != 0 || object.phase == ObjectPhase::Dead) return false;
  const std::optional<link::Waiting> waiting = link::ReadWaiting(object.directStatus);
  return waiting && waiting->direct && !ReplyUnread(object.oid, waiting->target);
}

bool Core::RingsHold(const std::function<bool(const CoreObject&)>& counts) const {
  for (const auto& [pair, ring] : direct_) {
    ++directLookReads_;
    const CoreObject* receiver = Get(pair.second);
    if (receiver != nullptr && counts(*receiver) &&
        link::RingHoldsRecords(ring.memory.data(), link::kDirectRingCapacity)) {
      return true;
    }
  }
  for (const auto& [pair, ring] : replies_) {
    ++directLookReads_;
    const CoreObject* caller = Get(pair.first);
    if (caller != nullptr && counts(*caller) &&
        link::RingHoldsRecords(ring.memory.data(), link::kReplyRingCapacity)) {
      return true;
    }
  }
  return false;
}

// A caller waiting on a direct reply holds direct work too: its Call is in a ring or runs, and
// the kernel hears of neither, so that it must keep looking (for the watchdog, the end of a
// run) as it does while records wait.
bool Core::PageBusy(const CoreObject& object) const {
  if (object.directStatus == nullptr) return false;
  ++directLookReads_;
  // The tap after the held count: a host writes a record's tap before it lowers the count.
  return WaitsDirectly(object) || DirectHeld(object) || TapPending(object);
}

// Every ring once, then every page: a host counts a record before it moves the ring's tail.
bool Core::DirectWorkSeen(const std::function<bool(const CoreObject&)>& counts) const {
  if (RingsHold(counts)) return true;
  for (const auto& [oid, object] : objects_) {
    if (counts(*object) && PageBusy(*object)) return true;
  }
  return false;
}

bool Core::DirectPending() const {
  if (direct_.empty() && replies_.empty()) return false;
  const auto ready = [](const CoreObject& object) { return object.phase == ObjectPhase::Ready; };
  // A record can move from a ring or a host not yet looked at to one already looked at; it
  // cannot without its sender's entry ending first, which the ended word counts.
  for (int look = 0; look < 3; ++look) {
    const uint32_t ended = busy_.Ended();
    if (DirectWorkSeen(ready)) return true;
    if (busy_.Ended() == ended) return false;
  }
  return true;
}

Core::DirectWait Core::LookAtDirect(bool watch) {
  if (direct_.empty() && replies_.empty()) return DirectWait::None;
  ends_.SetWatching(watch);
  if (!DirectPending()) return DirectWait::None;
  // Read after the watching word is set, as a host reads that word after it lowered the
  // count: a count above zero here is lowered to zero by a host that sees the kernel watch.
  return watch && busy_.Unfinished() != 0 ? DirectWait::Woken : DirectWait::Pending;
}

void Core::SettleDirect() {
  busy_.Forget();
}

void Core::NumberQueued(OID target, uint32_t pairSeq) {
  if (pairSeq == 0) return;
  if (CoreObject* object = Get(target); object != nullptr && !object->queue.empty()) {
    object->queue.back().pairSeq = pairSeq;
  }
}

}  // namespace zemra::kernel
