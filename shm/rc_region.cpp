// RCRegion and its pool. The pool lives from its static construction (after the unit
// allocator) to its destruction at shutdown; a watcher built right after it and destroyed
// right before it tells the operators whether it is there. Heap-made regions are recorded
// so that RegionInUse sees every live region, not only the 20 in the pool.
#include "shm/rc_region.h"

#include <functional>
#include <new>
#include <unordered_set>

#include "runtime/init_order.h"
#include "runtime/wire.h"
#include "shm/shm_unit_allocator.h"

namespace {

// Built just before the pool and gone just after it.
std::unordered_set<const void*> heapRegions ZEMRA_INIT_ORDER(ZEMRA_INIT_REGION_POOL - 1);

}  // namespace

StackAllocator<RCRegion, 20> rcRegionAllocator ZEMRA_INIT_ORDER(ZEMRA_INIT_REGION_POOL);

namespace {

struct PoolWatch {
  bool alive = false;
  const void* slotsBegin = nullptr;  // the slot array, remembered past the pool's end
  const void* slotsEnd = nullptr;

  PoolWatch() {
    alive = true;
    if (rcRegionAllocator.Slot(0) == nullptr) return;
    slotsBegin = rcRegionAllocator.Slot(0);
    slotsEnd = rcRegionAllocator.Slot(0) + 20;
  }
  ~PoolWatch() { alive = false; }

  bool InFormerSlots(const void* p) const {
    return std::less_equal<const void*>()(slotsBegin, p) && std::less<const void*>()(p, slotsEnd);
  }
} poolWatch ZEMRA_INIT_ORDER(ZEMRA_INIT_REGION_POOL + 1);  // just after the pool

}  // namespace

RCRegion::RCRegion(uint32_t requested) : referenceCount(1) {
  ShmUnitHeader* unit = shmUnitAllocator.Allocate(requested);
  if (unit == nullptr) return;  // no storage: stays Empty, base null, size 0
  const ShmUnitHeader header = LoadLayout<ShmUnitHeader>(unit);
  kind = AllocatedUnit;
  handle = header.handle;
  offset = header.offset + kShmUnitHeaderLength;
  size = requested;
  base = reinterpret_cast<uint8_t*>(unit) + kShmUnitHeaderLength;
}

RCRegion::RCRegion(ShmUnitHeader* unitHeader) : referenceCount(1) {
  if (unitHeader == nullptr) return;
  const ShmUnitHeader header = LoadLayout<ShmUnitHeader>(unitHeader);
  kind = BorrowedUnit;
  handle = header.handle;
  offset = header.offset + kShmUnitHeaderLength;
  size = header.size;
  base = reinterpret_cast<uint8_t*>(unitHeader) + kShmUnitHeaderLength;
}

RCRegion::~RCRegion() {
  if (kind == AllocatedUnit) shmUnitAllocator.Free(UnitHeader());
}

// Out of line: inlined, it makes the compiler suspect every later use of the region.
void RCRegion::DropRef() {
  if (--referenceCount == 0) delete this;
}

ShmUnitHeader* RCRegion::UnitHeader() const {
  if (base == nullptr) return nullptr;
  return reinterpret_cast<ShmUnitHeader*>(base - kShmUnitHeaderLength);
}

namespace {

// The heap paths, out of line so that the pool's paths stay small.
[[gnu::noinline]] void* HeapAllocate(std::size_t bytes) {
  void* storage = ::operator new(bytes);
  if (bytes == sizeof(RCRegion) && poolWatch.alive) heapRegions.insert(storage);
  return storage;
}

[[gnu::noinline]] void HeapRelease(void* p, std::size_t bytes) {
  if (bytes == sizeof(RCRegion)) {
    if (poolWatch.alive) {
      heapRegions.erase(p);
    } else if (poolWatch.InFormerSlots(p)) {
      return;  // the slot array went with the pool
    }
  }
  ::operator delete(p);
}

}  // namespace

void* RCRegion::operator new(std::size_t bytes) {
  if (bytes == sizeof(RCRegion) && poolWatch.alive) {
    if (RCRegion* slot = rcRegionAllocator.Take()) return slot;
  }
  return HeapAllocate(bytes);
}

void RCRegion::operator delete(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (bytes == sizeof(RCRegion) && poolWatch.alive && rcRegionAllocator.Owns(p)) {
    rcRegionAllocator.Give(static_cast<RCRegion*>(p));
    return;
  }
  HeapRelease(p, bytes);
}

bool RegionInUse(ORegionHandle handle) {
  if (!poolWatch.alive) return false;
  for (int i = 0; i < 20; ++i) {
    const RCRegion* slot = rcRegionAllocator.Slot(i);
    if (slot == nullptr) break;
    if (rcRegionAllocator.IsFree(slot)) continue;  // no live object there to read
    if (slot->Kind() != Empty && slot->Handle() == handle) return true;
  }
  for (const void* p : heapRegions) {
    const auto* region = static_cast<const RCRegion*>(p);
    if (region->Kind() != Empty && region->Handle() == handle) return true;
  }
  return false;
}
