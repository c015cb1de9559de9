/*
 * Sizes the region, has the kernel create it and permit attaching, then writes the header and one
 * empty record per command. Arguments and size are checked before the kernel is asked for memory,
 * and the block is written after both kernel calls have succeeded.
 */
#include "platform/command_vector.h"

#include <limits>

#include "platform/system_log.h"
#include "runtime/kernel.h"

namespace ZEMRA {

OStatus NewCommandVectorData(uint32_t numCommands, ORegionHandle* handle,
                             OCommandVectorData** vectorData) {
  if (handle == nullptr || vectorData == nullptr) return StatusInvalidArgument;
  uint32_t page = 0;
  if (GetPageSize(&page) != 0 || page == 0) page = 4096;
  // Computed in 64 bits so that a huge command count reaches the limit check below instead of
  // wrapping. Six commands need 192 + 160 * 6 = 1152 bytes, which round up to one page of 4096.
  const uint64_t size = uint64_t{kCommandVectorHeaderSize} +
                        uint64_t{kCommandRecordSize + kCommandDataSize} * numCommands;
  const uint64_t rounded = ((size - 1) / page + 1) * page;
  if (rounded > std::numeric_limits<uint32_t>::max()) return StatusInvalidArgument;
  const uint32_t regionSize = static_cast<uint32_t>(rounded);

  void* base = *vectorData;
  int32_t result = NewSharedMemoryRegion(regionSize, 2, handle, &base);
  *vectorData = static_cast<OCommandVectorData*>(base);
  if (result != 0) {
    SystemLog(1, "%s : %s %d", "ZEMRA::NewCommandVectorData()", "NewSharedMemoryRegion() error",
              result);
    return StatusNotCreated;
  }
  result = AllowToAttachMemoryRegion(*handle, 2, 0, 0);
  if (result != 0) {
    SystemLog(1, "%s : %s %d", "ZEMRA::NewCommandVectorData()", "AllowToAttachMemoryRegion() error",
              result);
    return StatusNotCreated;
  }

  OCommandVectorData header{};
  header.handle = *handle;
  header.size = regionSize;
  header.typeCode = kCommandVectorTypeCode;
  header.recordsOffset = kCommandVectorHeaderSize;
  header.recordSize = kCommandRecordSize;
  header.maxCommandCount = numCommands;
  header.reserved36 = -1;
  // The header must be stored before the records, because StoreCommandRecord reads it back to
  // locate record i.
  StoreCommandVectorHeader(*vectorData, header);

  // Data areas start behind the last record: for six commands at 192 + 32 * 6 = 384.
  const uint32_t dataStart = kCommandVectorHeaderSize + kCommandRecordSize * numCommands;
  for (uint32_t i = 0; i < numCommands; ++i) {
    OCommandRecord record{};
    record.primitiveId = -1;
    record.reserved8 = -1;
    record.maxFrameCount = kCommandMaxFrames;
    record.dataOffset = dataStart + kCommandDataSize * i;
    record.dataSize = kCommandDataSize;
    StoreCommandRecord(*vectorData, i, record);
  }
  return StatusOk;
}

}  // namespace ZEMRA
