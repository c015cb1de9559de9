// ShmUnitAllocator: carves small units out of kernel shared memory regions of at least 4096
// bytes that it creates, each unit with a ShmUnitHeader in front of its data. A handed-back
// unit is reused only for a request of the same rounded length; units are never merged.
// Kernel regions live until the allocator is destroyed at shutdown.
//
// The one instance is shmUnitAllocator, built before and destroyed after the region pool.
// Owning a MemoryMapAgent keeps the region mapping table alive while the allocator exists.
// Single-threaded. Diagnostic lines go to std::cout.
#pragma once

#include <cstdint>
#include <vector>

#include "shm/region_mapping_table.h"
#include "shm/shm_unit_header.h"

class ShmUnitAllocator {
 public:
  static constexpr uint32_t UnitSize = 1024;        // above this, lengths are multiples of it
  static constexpr uint32_t kAlignment = 8;         // every unit length is a multiple of it
  static constexpr uint32_t kMinimumRegion = 4096;  // smallest kernel region created
  // Largest request served; anything above would overflow the 32-bit size words.
  static constexpr uint32_t kMaximumRequest = 0xffffffffu - 2 * UnitSize - 2 * kShmUnitHeaderLength;

  ShmUnitAllocator() = default;
  ~ShmUnitAllocator();
  ShmUnitAllocator(const ShmUnitAllocator&) = delete;
  ShmUnitAllocator& operator=(const ShmUnitAllocator&) = delete;

  // Bytes a request for size data bytes takes from a region: header included, rounded up to
  // 8 and, above UnitSize, to a multiple of UnitSize. REQUIRES size <= kMaximumRequest.
  static uint32_t RoundedLength(uint32_t size);

  // A unit whose data area holds at least size bytes, its header's size word set to size+16.
  // Null when the kernel refuses a new region (one line written) or size > kMaximumRequest.
  ShmUnitHeader* Allocate(uint32_t size);
  // Hands a unit back for reuse. REQUIRES: a unit from Allocate, not handed back since.
  // Null is ignored.
  void Free(ShmUnitHeader* unitHeader);

  // The lists in their order, front first (for inspection).
  std::vector<ShmUnitHeader*> ReleasedUnits() const;
  std::vector<ShmUnitHeader*> FreeSpace() const;

 private:
  // A new kernel region of n bytes with its first header written, or null.
  ShmUnitHeader* NewRegion(uint32_t n);

  // Both lists keep their front at the vector's back for releasedUnits (reuse is LIFO and
  // costs no node allocation) and at the vector's front for freeSpace (one entry per region).
  std::vector<ShmUnitHeader*> releasedUnits;
  std::vector<ShmUnitHeader*> freeSpace;
  MemoryMapAgent memoryMapAgent;
};

extern ShmUnitAllocator shmUnitAllocator;
