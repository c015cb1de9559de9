// Builds command vector blocks for the virtual robot's tests, the way a client fills one.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/command_vector_data.h"

namespace zemra::sysobj::testing {

// A block of `records` LED records (primitive IDs 1, 2, ...), each with the given frames.
inline void FillLedVector(uint8_t* block, uint32_t size, uint32_t records,
                          const std::vector<OLEDFrame>& frames) {
  std::memset(block, 0, size);
  auto* data = reinterpret_cast<OCommandVectorData*>(block);
  OCommandVectorData header{};
  header.size = size;
  header.typeCode = kCommandVectorTypeCode;
  header.recordsOffset = kCommandVectorHeaderSize;
  header.recordSize = kCommandRecordSize;
  header.maxCommandCount = records;
  header.commandCount = records;
  header.reserved36 = -1;
  StoreCommandVectorHeader(data, header);
  for (uint32_t i = 0; i < records; ++i) {
    OCommandRecord record{
        kLEDFramesType,
        static_cast<int32_t>(i + 1),
        -1,
        static_cast<uint32_t>(frames.size()),
        kCommandMaxFrames,
        kCommandVectorHeaderSize + kCommandRecordSize * records + kCommandDataSize * i,
        kCommandDataSize,
        0};
    StoreCommandRecord(data, i, record);
    for (uint32_t k = 0; k < frames.size(); ++k) StoreLEDFrame(data, i, k, frames[k]);
  }
}

}  // namespace zemra::sysobj::testing
