// The core's objects, names, clock, problem lines and view events, and the kernel's own
// messages to objects.
#include "host/kernel/core.h"

#include <algorithm>

namespace zemra::kernel {

// regions_ can read options_ here because options_ is declared before it in the class, and members
// are initialised in that order.
Core::Core(CoreOptions options)
    : options_(std::move(options)), regions_(options_.regionsPerObject) {
  // An empty callback is replaced once, so Report can call it without a check.
  if (!options_.report) options_.report = [](const std::string&) {};
}

OID Core::Add(const std::string& name, bool system, link::Rights rights,
              std::unique_ptr<ObjectLink> link) {
  auto object = std::make_unique<CoreObject>();
  object->oid = nextOid_++;
  object->name = name;
  object->system = system;
  object->rights = rights;
  object->link = std::move(link);
  const OID oid = object->oid;
  objects_[oid] = std::move(object);
  order_.push_back(oid);
  return oid;
}

void Core::LinkLost(OID oid) {
  if (CoreObject* object = Get(oid)) object->link.reset();
}

// Only starts the unloading: the object stays visible to Get until its phase becomes Dead. With
// its link already gone, the state changes are still made but no request goes out.
void Core::Unload(OID oid) {
  CoreObject* object = Get(oid);
  if (object == nullptr) return;
  object->phase = ObjectPhase::Unloading;
  object->exitExpected = true;
  DropCredit(*object);
  CloseDirect(*object);
  if (object->link != nullptr) object->link->Unload();
}

// A dead object stays in objects_ but is hidden here, so callers handle ended and unknown OIDs
// alike, as null.
CoreObject* Core::Get(OID oid) {
  auto it = objects_.find(oid);
  if (it == objects_.end() || it->second->phase == ObjectPhase::Dead) return nullptr;
  return it->second.get();
}

const CoreObject* Core::Get(OID oid) const {
  auto it = objects_.find(oid);
  if (it == objects_.end() || it->second->phase == ObjectPhase::Dead) return nullptr;
  return it->second.get();
}

// Walks the map in OID order, so of several live objects with one name the lowest OID wins.
std::optional<OID> Core::Find(const std::string& name) const {
  for (const auto& [oid, object] : objects_) {
    if (object->phase != ObjectPhase::Dead && object->name == name) return oid;
  }
  return std::nullopt;
}

std::string_view Core::NameOf(OID oid) const {
  if (oid == kKernelOID) return "kernel";
  auto it = objects_.find(oid);
  if (it == objects_.end()) return {};
  return it->second->name;
}

// Real time leaves out what was spent held. Held at raw 100 and released at raw 150, the clock
// reads 100 throughout the hold, heldNs_ becomes 50, and raw 170 reads as 120.
uint64_t Core::NowNs() const {
  if (options_.virtualTime) return virtualNow_;
  if (held_) return heldSinceNs_ - heldNs_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start_)
                                   .count()) -
         heldNs_;
}

void Core::Hold(bool held) {
  // A repeated Hold(true) must not get past here: it would move heldSinceNs_ forward and lose the
  // time already held.
  if (held == held_) return;
  DrainTaps();  // on the clock as it ran up to now
  const auto raw = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - start_)
                                             .count());
  if (held) {
    heldSinceNs_ = raw;
  } else {
    heldNs_ += raw - heldSinceNs_;
  }
  held_ = held;
  // Comes after held_ is set, since the held word it publishes is taken from held_.
  PublishRoad();
}

void Core::AdvanceTo(uint64_t ns) {
  if (options_.virtualTime) virtualNow_ = std::max(virtualNow_, ns);
}

void Core::Report(const std::string& line) {
  failed_ = true;
  problems_.push_back(line);
  away_.Away([&] { options_.report(line); });
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Problem, line}});
}

// The views get their events in time order, also when a handler's moment began before the
// last event of another object.
void Core::Publish(view::ViewEvent event) {
  // With the last event at 500, one stamped 480 goes out as 500.
  event.timeNs = std::max(event.timeNs, lastPublishedNs_);
  lastPublishedNs_ = event.timeNs;
  unflushed_ = true;
  if (options_.views.empty()) return;
  away_.Away([&] {
    for (view::ViewSink* sink : options_.views) sink->OnEvent(event);
  });
}

void Core::FlushViews() {
  if (!unflushed_) return;
  // Cleared before the sinks run, so an event published during a flush still gets a flush of its
  // own later.
  unflushed_ = false;
  if (options_.views.empty()) return;
  away_.Away([&] {
    for (view::ViewSink* sink : options_.views) sink->Flush();
  });
}

// The kernel's calls wait on a slot like any object's; lifecycle selectors need the right
// that only the kernel holds.
uint64_t Core::KernelCall(OID target, int32_t selector, std::span<const uint8_t> message,
                          uint32_t capacity, int32_t* error) {
  static_assert((kKernelRights & link::kRightLifecycle) != 0);
  *error = CheckTarget(target);
  if (*error != kKernelOk) return 0;
  return Enqueue(kKernelOID, target, selector, message, true, true, capacity);
}

bool Core::SlotPending(uint64_t slotId) const {
  auto it = slots_.find(slotId);
  return it != slots_.end() && it->second.state == ReplySlot::State::Pending;
}

// Call it only once SlotPending is false, as the slot is erased whatever its state. A second take
// of the same id gives kKernelNotFound.
CallResult Core::TakeSlot(uint64_t slotId) {
  auto it = slots_.find(slotId);
  if (it == slots_.end()) return {kKernelNotFound, {}};
  ReplySlot slot = std::move(it->second);
  slots_.erase(it);
  if (slot.state == ReplySlot::State::Failed) return {slot.error, {}};
  // A reply longer than the caller's capacity is cut without an error: 20 bytes for a capacity of
  // 16 give the first 16 and kKernelOk.
  if (slot.data.size() > slot.capacity) slot.data.resize(slot.capacity);
  return {kKernelOk, std::move(slot.data)};
}

// Makes no reply slot, so kKernelOk says only that the target passed the check and the message was
// passed to Enqueue, not that it was handled.
int32_t Core::Post(OID target, int32_t selector, std::span<const uint8_t> message) {
  int32_t check = CheckTarget(target);
  if (check != kKernelOk) return check;
  Enqueue(kKernelOID, target, selector, message, false, false, 0);
  return kKernelOk;
}

}  // namespace zemra::kernel
