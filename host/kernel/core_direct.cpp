// The direct road from one object to another (host/link/direct_ring.h). The kernel opens it
// on a Send it took in turn, in real and in virtual time (where the kernel gives each record
// its turn, core_turns.cpp), and only where nothing of the kernel's own needs to see each
// message as it is delivered: with no sink that wants region contents (they are taken at
// delivery, which only the kernel's road sees), with no sink in virtual time (the tap of the
// direct road is drained in real time only), with no fault set (faults count requests),
// between two objects that both run. With sinks attached the receiver's host taps what it
// runs (core_direct_tap.cpp), so that the sinks see both roads. It
// keeps a mapping of every ring it made, to see what waits in it and to close it, and each
// receiver's status page, to see what its host holds; so the end of a run, the watchdog and
// the hold still see direct messages.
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

bool Core::OpenDirect(CoreObject& sender, CoreObject& target, int32_t selector) {
  // Faults count requests to the kernel, which a direct message never is.
  if (!options_.directRoad || !options_.faults.empty()) return false;
  if (!options_.sinks.empty() && options_.virtualTime) return false;
  if (std::any_of(options_.sinks.begin(), options_.sinks.end(),
                  [](const MessageSink* sink) { return sink->WantsRegions(); })) {
    return false;
  }
  if (sender.oid == target.oid) return false;
  if (selector >= kInitializeSelector && selector <= kDestroySelector) return false;
  if (sender.phase != ObjectPhase::Ready || target.phase != ObjectPhase::Ready) return false;
  if (sender.link == nullptr || target.link == nullptr || target.link->BellFd() < 0) return false;
  if (sender.directRings >= link::kMaxDirectRingsPerObject) return false;
  if (direct_.count({sender.oid, target.oid}) != 0) return false;
  if (target.directStatus == nullptr) {
    Result<link::SharedMemory> page =
        link::SharedMemory::Create("zemra-status", link::kDirectStatusBytes);
    if (!page.ok()) return false;
    target.statusMemory = std::move(page).value();
    target.link->Direct({link::DirectWhat::StatusPage, kNoOID, 0, 0}, target.statusMemory.fd());
    target.statusMemory.CloseFd();
    target.directStatus = reinterpret_cast<const link::DirectStatus*>(target.statusMemory.data());
  }
  // In virtual time the kernel hands out each record's turn and hears its end: nothing is
  // counted there.
  if (!options_.virtualTime && !busy_.Make()) return false;
  for (CoreObject* side : {&sender, &target}) {
    if (options_.virtualTime || side->hasBusyPage) continue;
    side->link->Direct({link::DirectWhat::BusyPage, kNoOID, 0, 0}, busy_.Fd());
    side->hasBusyPage = true;
  }
  // Without its tap the sinks would miss what the ring brings: the kernel's road carries it.
  if (!options_.sinks.empty() && !OpenTap(target)) return false;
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
    it = direct_.erase(it);
  }
}

bool Core::DirectBusy(const CoreObject& object) const {
  if (object.directStatus == nullptr) return false;
  // The rings before the held count: a host counts a record before it moves the ring's tail.
  for (const auto& [pair, ring] : direct_) {
    if (pair.second != object.oid) continue;
    if (link::RingHoldsRecords(ring.memory.data(), link::kDirectRingCapacity)) return true;
  }
  if (DirectHeld(object)) return true;
  // The tap after the held count: a host writes a record's tap before it lowers the count.
  return TapPending(object);
}

bool Core::DirectPending() const {
  if (direct_.empty()) return false;
  // Object by object, a record can move from a host not yet looked at to one already looked
  // at; it cannot without its sender's entry ending first, which the ended word counts.
  for (int look = 0; look < 3; ++look) {
    const uint32_t ended = busy_.Ended();
    for (const auto& [oid, object] : objects_) {
      if (object->phase == ObjectPhase::Ready && DirectBusy(*object)) return true;
    }
    if (busy_.Ended() == ended) return false;
  }
  return true;
}

Core::DirectWait Core::LookAtDirect(bool watch) {
  if (direct_.empty()) return DirectWait::None;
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
