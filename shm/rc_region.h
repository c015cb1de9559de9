// RCRegion: a reference-counted description of one piece of shared memory: the kernel region
// that holds it, the data's offset there, its address here and its length. The creator holds
// the first reference; every other holder calls AddRef and later DropRef; the DropRef that
// brings the count to exactly 0 destroys the region. Regions must be made with new (DropRef
// deletes them): up to 20 at a time come from the pool rcRegionAllocator, more from the heap.
//
// RCRegion(size) yields a region without storage when the unit allocator has no unit for it
// (the kernel refused a region): kind Empty, Base() null, Size() 0, HasStorage() false.
// Callers check HasStorage() before they write to Base().
//
// Single-threaded; the count is a plain integer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"
#include "shm/shm_unit_header.h"
#include "shm/stack_allocator.h"

enum RCRegionKind : int32_t {
  AllocatedUnit = 0,  // from RCRegion(size); destruction gives the unit back
  BorrowedUnit = 1,   // from RCRegion(header); destruction gives nothing back
  MappedRegion = 2,   // from RCRegion(handle, offset, base, size); gives nothing back
  Empty = 3,          // default (pool slots) or a unit that could not be had
};

class RCRegion {
 public:
  RCRegion() = default;
  // A new unit of shmUnitAllocator holding size data bytes (see above for failure).
  explicit RCRegion(uint32_t size);
  // Describes an existing unit; size is the header's size word unchanged.
  explicit RCRegion(ShmUnitHeader* unitHeader);
  // Describes memory already in region handle: offset there, base here, size bytes.
  RCRegion(ORegionHandle regionHandle, uint32_t regionOffset, void* address, uint32_t bytes)
      : referenceCount(1),
        kind(MappedRegion),
        handle(regionHandle),
        offset(regionOffset),
        size(bytes),
        base(static_cast<uint8_t*>(address)) {}
  ~RCRegion();
  RCRegion(const RCRegion&) = delete;
  RCRegion& operator=(const RCRegion&) = delete;

  void AddRef() { ++referenceCount; }
  // Count - 1; at exactly 0 the region is destroyed and its storage released.
  void DropRef();

  uint8_t* Base() const { return base; }
  uint32_t Size() const { return size; }
  void SetSize(uint32_t newSize) { size = newSize; }
  ORegionHandle Handle() const { return handle; }
  uint32_t Offset() const { return offset; }
  RCRegionKind Kind() const { return kind; }
  bool IsAllocatedUnit() const { return kind == AllocatedUnit; }
  bool HasStorage() const { return base != nullptr; }
  int32_t ReferenceCount() const { return referenceCount; }
  // The header 16 bytes in front of the data, or null for a region without storage.
  ShmUnitHeader* UnitHeader() const;

  // Pool first, heap when the pool is empty or gone.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* p, std::size_t bytes);

 private:
  int32_t referenceCount = 0;
  RCRegionKind kind = Empty;
  ORegionHandle handle = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint8_t* base = nullptr;
};

// The region pool. Built after shmUnitAllocator, destroyed before it.
extern StackAllocator<RCRegion, 20> rcRegionAllocator;

// True when a live RCRegion (in the pool or on the heap) describes memory of kernel region
// handle. The mapping table asks this before it detaches a region.
bool RegionInUse(ORegionHandle handle);
