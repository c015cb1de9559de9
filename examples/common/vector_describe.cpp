/*
 * Turns a shared region into one line of text, stopping at the first check that fails. The
 * region's size is checked before the header is loaded, and the header's before any frame is read.
 */
#include "vector_describe.h"

#include <cstring>

#include "platform/command_vector_data.h"
#include "shm/rc_region.h"

std::string DescribeVector(const RCRegion* region) {
  if (region == nullptr || !region->HasStorage()) return "no data";
  if (region->Size() < kCommandVectorHeaderSize) return "too short for a vector";
  const auto* block = reinterpret_cast<const OCommandVectorData*>(region->Base());
  const OCommandVectorData header = LoadCommandVectorHeader(block);
  if (header.typeCode != kCommandVectorTypeCode || header.size > region->Size()) {
    return "not a command vector";
  }
  std::string line = std::to_string(header.commandCount) + " commands";
  std::optional<OCommandRecord> first = LoadCommandRecord(block, 0);
  if (header.commandCount == 0 || !first) return line;
  line += ", " + std::to_string(first->frameCount) + " frames";
  // The sum is made in 64 bits, so a large dataOffset cannot wrap round and pass.
  if (first->type != kLEDFramesType || first->frameCount <= 0 ||
      first->dataOffset + uint64_t{kLEDFrameSize} > header.size) {
    return line;
  }
  OLEDFrame frame{};
  std::memcpy(&frame.period, region->Base() + first->dataOffset + offsetof(OLEDFrame, period),
              sizeof frame.period);
  // One period unit is 8 ms, so 64 gives 512 ms.
  return line + " of " + std::to_string(frame.period * 8) + " ms";
}
