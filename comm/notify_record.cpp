/*
 * Reads a record's region slots, giving null for an index out of range, an empty slot or a region
 * whose count is not above zero.
 */
#include "comm/notify_record.h"

#include "shm/rc_region.h"

namespace {
void* allDataAddresses[kMaxNotifyEntries];
}

RCRegion* ONotifyRecord::RegionAt(int32_t i) const {
  if (i < 0 || i >= dataCount || i >= kMaxNotifyEntries) return nullptr;
  RCRegion* region = data[i];
  if (region == nullptr || region->ReferenceCount() <= 0) return nullptr;
  return region;
}

void* ONotifyRecord::DataAddressAt(int32_t i) const {
  RCRegion* region = RegionAt(i);
  return region == nullptr ? nullptr : region->Base();
}

void** ONotifyRecord::AllDataAddresses() const {
  // Slots from dataCount on keep what an earlier call wrote.
  for (int32_t i = 0; i < dataCount && i < kMaxNotifyEntries; ++i)
    allDataAddresses[i] = DataAddressAt(i);
  return allDataAddresses;
}
