/*
 * Appends region entries to a V10 notify message and refuses one that does not fit before changing
 * anything.
 */
#include "comm/data_messages.h"

#include <cstring>
#include <iostream>

#include "comm/protocol.h"
#include "runtime/status.h"

int32_t ONotifyMessage::SetData(const OUnlockInfo& info) {
  // Nineteen entries use 228 of the 236 bytes; a twentieth would need 240.
  if (usedBytes < 0 ||
      static_cast<uint32_t>(usedBytes) + kRegionDataEntrySize > kNotifyDataAreaSize) {
    std::cout << "Error ! OSubject::ONotifyMessage::SetData()" << std::endl;
    std::cout << "\tData size exceeded message size." << std::endl;
    return StatusTooLarge;
  }
  const uint32_t entry[3] = {RegionData, info.handle, info.offset};
  std::memcpy(data + usedBytes, entry, sizeof entry);
  usedBytes += kRegionDataEntrySize;
  ++dataCount;
  return StatusOk;
}
