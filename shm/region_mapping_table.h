// The object-wide table from kernel region handle to the address where the region is mapped
// in this object, and its two faces: MemoryMapAgent, through which the unit allocator records
// the regions it creates, and SHManager, through which observers find (and on first use
// attach) the regions that notify messages name. Every instance of either works on the same
// table; the last one to go clears it.
//
// The rule that keeps the table true (ClearMemoryID, ReleaseMapping):
//  - A region this object created (recorded with Register) is never detached by the table;
//    it stays in the table, mapped, until its creator says it is gone (Unregister).
//  - A region that a live RCRegion still describes (same handle) is never detached: it
//    stays in the table, mapped, and goes at a later clear or release that finds it unused.
//  - Every other attached region is detached and leaves the table; a handle whose attach
//    failed (address 0) leaves the table without a kernel call.
//  - So the table never names a detached region as mapped, and a later GetBaseAddress of a
//    handle that left attaches it again.
// DataManager and any other holder must not call DetachMemoryRegion themselves: drop the
// region's references first, then call SHManager::ReleaseMapping with its handle.
//
// Single-threaded, like everything in the image. Diagnostic lines go to std::cout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "runtime/status.h"
#include "runtime/types.h"

// One row of the table. base null means "not mapped" (an attach that failed).
struct RegionMapping {
  void* base = nullptr;
  bool ownRegion = false;  // created by this object and recorded with Register
};

// The object-wide state. Built empty at static initialisation (ZEMRA_INIT_MAPPING_TABLE) and
// destroyed at shutdown, which frees its rows and detaches nothing.
struct RegionMappingTable {
  static std::map<ORegionHandle, RegionMapping> baseAddressMap;
  static uint32_t instanceCount;  // live MemoryMapAgent and SHManager objects together

  // The row for handle, or null. For inspection; the operations below keep the table.
  static const RegionMapping* Find(ORegionHandle handle);
  static std::size_t Size() { return baseAddressMap.size(); }
};

class SHManager {
 public:
  SHManager();
  ~SHManager();
  SHManager(const SHManager&) = delete;
  SHManager& operator=(const SHManager&) = delete;

  // Writes the base address of region handle to *base, attaching it read-only on first use.
  // Returns StatusOk, or StatusFailed when the attach fails (three lines written, *base left
  // as it was, the handle kept with address 0 so the next call tries again).
  OStatus GetBaseAddress(ORegionHandle handle, void** base);

  // Applies the rule above to every row, in ascending handle order. A detach the kernel
  // refuses writes three lines; that row leaves the table all the same. Returns StatusOk.
  OStatus ClearMemoryID();

  // Applies the rule above to the one row of handle: detaches it when it was attached and no
  // live RCRegion describes it. Writes nothing. Returns StatusOk (also when the row is kept or
  // absent), or StatusFailed when the kernel refused the detach (the row leaves all the same).
  OStatus ReleaseMapping(ORegionHandle handle);

  // The three lines of a failed attach of region handle with the kernel's code. Also for a
  // region that cannot be mapped for a given range, which the caller finds before attaching.
  static void ReportAttachFailure(ORegionHandle handle, int32_t error);
};

class MemoryMapAgent {
 public:
  MemoryMapAgent();
  ~MemoryMapAgent();
  MemoryMapAgent(const MemoryMapAgent&) = delete;
  MemoryMapAgent& operator=(const MemoryMapAgent&) = delete;

  // Records that this object's own region handle is mapped at base. StatusOk when new or
  // unchanged (a new handle with a null base gets an unmapped row, not marked as own);
  // StatusInvalidArgument (two lines, table unchanged) when the handle's row holds another
  // address, also the 0 that a failed attach leaves.
  OStatus Register(ORegionHandle handle, void* base);

  // The creator deleted region handle: forgets it. Detaches nothing.
  void Unregister(ORegionHandle handle);
};
