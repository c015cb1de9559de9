// The object-wide region mapping table and the rule that keeps it true (see the header).
#include "shm/region_mapping_table.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include "runtime/entry_address.h"
#include "runtime/init_order.h"
#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"
#include "shm/rc_region.h"

std::map<ORegionHandle, RegionMapping> RegionMappingTable::baseAddressMap ZEMRA_INIT_ORDER(
    ZEMRA_INIT_MAPPING_TABLE);
uint32_t RegionMappingTable::instanceCount = 0;

namespace {

using Row = std::map<ORegionHandle, RegionMapping>::iterator;

// Whether the rule lets the table detach and forget this row now.
bool MayLetGo(const Row& row) {
  return !row->second.ownRegion && !(row->second.base != nullptr && RegionInUse(row->first));
}

// Detaches an attached row (a row without address holds no mapping). The kernel's code.
int32_t Detach(const Row& row) {
  return row->second.base == nullptr ? kKernelOk : DetachMemoryRegion(row->first);
}

void ClearTable() {
  auto& map = RegionMappingTable::baseAddressMap;
  for (auto row = map.begin(); row != map.end();) {
    if (!MayLetGo(row)) {
      ++row;
      continue;
    }
    int32_t error = Detach(row);
    if (error != kKernelOk) {
      std::cout << "OObserver::SHManager::ClearMemoryID()" << std::endl
                << "\tDetachMemoryRegion() failed for " << PointerForm{row->first} << std::endl
                << "\tsError = " << error << std::endl;
    }
    row = map.erase(row);
  }
}

// Addresses print as pointers do, but a null one as 0x0 rather than the stream's bare 0.
struct AddressForm {
  const void* address;
};
std::ostream& operator<<(std::ostream& os, AddressForm a) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(a.address));
  return os << text;
}

void InstanceGone() {
  if (--RegionMappingTable::instanceCount == 0) ClearTable();
}

}  // namespace

const RegionMapping* RegionMappingTable::Find(ORegionHandle handle) {
  auto row = baseAddressMap.find(handle);
  return row == baseAddressMap.end() ? nullptr : &row->second;
}

SHManager::SHManager() {
  ++RegionMappingTable::instanceCount;
}

SHManager::~SHManager() {
  InstanceGone();
}

OStatus SHManager::GetBaseAddress(ORegionHandle handle, void** base) {
  RegionMapping& mapping = RegionMappingTable::baseAddressMap[handle];
  if (mapping.base != nullptr) {
    *base = mapping.base;
    return StatusOk;
  }
  void* attached = nullptr;
  int32_t error = AttachMemoryRegion(handle, 1, &attached);
  if (error == kKernelOk && attached != nullptr) {
    mapping.base = attached;
    *base = attached;
    return StatusOk;
  }
  ReportAttachFailure(handle, error);
  return StatusFailed;
}

void SHManager::ReportAttachFailure(ORegionHandle handle, int32_t error) {
  std::cout << "OObserver::SHManager::GetBaseAddress()" << std::endl
            << "\tAttachMemoryRegion failed for " << PointerForm{handle} << std::endl
            << "\tsError = " << error << std::endl;
}

OStatus SHManager::ClearMemoryID() {
  ClearTable();
  return StatusOk;
}

OStatus SHManager::ReleaseMapping(ORegionHandle handle) {
  auto& map = RegionMappingTable::baseAddressMap;
  auto row = map.find(handle);
  if (row == map.end() || !MayLetGo(row)) return StatusOk;
  int32_t error = Detach(row);
  map.erase(row);
  return error == kKernelOk ? StatusOk : StatusFailed;
}

MemoryMapAgent::MemoryMapAgent() {
  ++RegionMappingTable::instanceCount;
}

MemoryMapAgent::~MemoryMapAgent() {
  InstanceGone();
}

OStatus MemoryMapAgent::Register(ORegionHandle handle, void* base) {
  auto& map = RegionMappingTable::baseAddressMap;
  auto row = map.find(handle);
  if (row == map.end()) {
    // A null base is a row that says "not mapped", like a failed attach: nothing of ours to
    // keep mapped, so it is not marked as our own.
    map.emplace(handle, RegionMapping{base, base != nullptr});
    return StatusOk;
  }
  if (row->second.base == base) return StatusOk;
  // A row left at 0 by a failed attach is another address too: the handle was someone
  // else's, and the table must not start calling it ours.
  std::cout << "MemoryMapAgent::Register() : base address mismatch !\n"
            << "\tbase.org=" << AddressForm{row->second.base} << ", base.new=" << AddressForm{base}
            << std::endl;
  return StatusInvalidArgument;
}

void MemoryMapAgent::Unregister(ORegionHandle handle) {
  RegionMappingTable::baseAddressMap.erase(handle);
}
