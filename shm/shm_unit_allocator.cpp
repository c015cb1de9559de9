// Unit allocation in kernel regions of this object's own. Headers live in shared memory and
// are read and written whole through memcpy.
#include "shm/shm_unit_allocator.h"

#include <algorithm>
#include <iostream>

#include "runtime/init_order.h"
#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

ShmUnitAllocator shmUnitAllocator ZEMRA_INIT_ORDER(ZEMRA_INIT_UNIT_ALLOCATOR);

namespace {

// The rounded length of a unit whose size word (data plus header) is word. 64-bit so that a
// size word from a foreign header cannot wrap.
uint64_t RoundSizeWord(uint64_t word) {
  // Adding 7 and masking rounds up to 8: a word of 116 gives 120, and 120 stays 120.
  uint64_t length = (word + ShmUnitAllocator::kAlignment - 1) & ~uint64_t{7};
  if (length > ShmUnitAllocator::UnitSize) {
    // Subtracting 1 first keeps exact multiples in place: 2048 stays 2048, while 1032 becomes
    // 2048.
    length = ((length - 1) / ShmUnitAllocator::UnitSize + 1) * ShmUnitAllocator::UnitSize;
  }
  return length;
}

ShmUnitHeader Load(const ShmUnitHeader* header) {
  return LoadLayout<ShmUnitHeader>(header);
}

void SetSizeWord(ShmUnitHeader* header, uint32_t size) {
  ShmUnitHeader words = Load(header);
  words.size = size;
  StoreLayout(header, words);
}

}  // namespace

uint32_t ShmUnitAllocator::RoundedLength(uint32_t size) {
  return static_cast<uint32_t>(RoundSizeWord(uint64_t{size} + kShmUnitHeaderLength));
}

ShmUnitHeader* ShmUnitAllocator::Allocate(uint32_t size) {
  // Below this limit neither the size word nor the region length computed further down can wrap in
  // 32 bits.
  if (size > kMaximumRequest) return nullptr;
  const uint32_t length = RoundedLength(size);
  const uint32_t sizeWord = size + kShmUnitHeaderLength;

  for (auto unit = releasedUnits.rbegin(); unit != releasedUnits.rend(); ++unit) {
    // Compares rounded lengths, not size words, because the word holds the unrounded request: a
    // unit last used for 100 bytes (116) can serve 104 (120), as both occupy 120.
    if (RoundSizeWord(Load(*unit).size) != length) continue;
    ShmUnitHeader* header = *unit;
    // The base of a reverse iterator points one past its element, so it is advanced once to make
    // erase hit this unit.
    releasedUnits.erase(std::next(unit).base());
    SetSizeWord(header, sizeWord);
    return header;
  }

  auto block = std::find_if(freeSpace.begin(), freeSpace.end(), [length](ShmUnitHeader* free) {
    // The extra 16 bytes guarantee room for the tail's header, which is written even when nothing
    // else remains.
    return Load(free).size >= uint64_t{length} + kShmUnitHeaderLength;
  });
  if (block == freeSpace.end()) {
    ShmUnitHeader* region = NewRegion(std::max(length + kShmUnitHeaderLength, kMinimumRegion));
    if (region == nullptr) return nullptr;
    freeSpace.push_back(region);
    block = freeSpace.end() - 1;
  }

  ShmUnitHeader* unit = *block;
  // The tail inherits handle and reserved from the block it is cut from. Cutting 120 bytes off a
  // fresh 4096-byte region leaves offset 120 and size 3976.
  ShmUnitHeader tail = Load(unit);
  tail.size -= length;
  tail.offset += length;
  auto* tailHeader = reinterpret_cast<ShmUnitHeader*>(reinterpret_cast<uint8_t*>(unit) + length);
  StoreLayout(tailHeader, tail);
  // Replaces the block by its tail at the end of the list, so there is still one entry per region,
  // and the search tries other regions first next time.
  freeSpace.erase(block);
  freeSpace.push_back(tailHeader);

  SetSizeWord(unit, sizeWord);
  return unit;
}

void ShmUnitAllocator::Free(ShmUnitHeader* unitHeader) {
  if (unitHeader != nullptr) releasedUnits.push_back(unitHeader);
}

ShmUnitHeader* ShmUnitAllocator::NewRegion(uint32_t n) {
  ORegionHandle handle = 0;
  void* base = nullptr;
  int32_t error = NewSharedMemoryRegion(n, 2, &handle, &base);
  if (error != kKernelOk || base == nullptr) {
    std::cout << "ShmUnitAllocator"
              << "::NewSharedMemoryRegion() fail[" << error << "]" << std::endl;
    return nullptr;
  }
  memoryMapAgent.Register(handle, base);
  error = AllowToAttachMemoryRegion(handle, 1, 0, 0);
  if (error != kKernelOk) {
    std::cout << "ShmUnitAllocator"
              << "::AllowToAttachMemoryRegion() failed[" << error << "]" << std::endl;
  }
  StoreLayout(base, ShmUnitHeader{handle, 0, 0, n});
  return static_cast<ShmUnitHeader*>(base);
}

ShmUnitAllocator::~ShmUnitAllocator() {
  // Each region has exactly one free block, so this walk reaches every region once, whatever units
  // are still handed out.
  for (ShmUnitHeader* region : freeSpace) {
    // Read before the delete, because the header lies in the memory of the region being deleted.
    const ORegionHandle handle = Load(region).handle;
    int32_t error = DeleteSharedMemoryRegion(handle);
    if (error != kKernelOk) {
      std::cout << "ShmUnitAllocator"
                << "::DeleteSharedMemoryRegion() failed[" << error << "]" << std::endl;
      continue;  // still mapped here, so the table may keep naming it
    }
    memoryMapAgent.Unregister(handle);
  }
  freeSpace.clear();
}

std::vector<ShmUnitHeader*> ShmUnitAllocator::ReleasedUnits() const {
  return {releasedUnits.rbegin(), releasedUnits.rend()};
}

std::vector<ShmUnitHeader*> ShmUnitAllocator::FreeSpace() const {
  return freeSpace;
}
