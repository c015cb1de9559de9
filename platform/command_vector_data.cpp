/*
 * Copies headers, records and LED frames in and out of the block, using the offsets and sizes
 * stored in the block itself. A record is located from the header and a frame from its record, so
 * the header must be in place first. Record and frame access is checked against the header's size;
 * the header functions and StoreCommandCount check nothing and need a mapped block.
 */
#include "platform/command_vector_data.h"

#include <cstring>

namespace {

uint8_t* Bytes(OCommandVectorData* block) {
  return reinterpret_cast<uint8_t*>(block);
}
const uint8_t* Bytes(const OCommandVectorData* block) {
  return reinterpret_cast<const uint8_t*>(block);
}

// Where record i lies, when the header says it lies inside the block.
std::optional<uint64_t> RecordPlace(const OCommandVectorData& header, uint32_t i) {
  // A larger recordSize is accepted as the stride between records, but a smaller one would make
  // neighbours overlap.
  if (i >= header.maxCommandCount || header.recordSize < kCommandRecordSize) return std::nullopt;
  uint64_t place = uint64_t{header.recordsOffset} + uint64_t{header.recordSize} * i;
  // The record must start behind the header and end within the block. In a 4096-byte block with
  // 32-byte records, record 121 ends at 192 + 32 * 122 = 4096 and is the last that fits.
  if (place < kCommandVectorHeaderSize || place + kCommandRecordSize > header.size) {
    return std::nullopt;
  }
  return place;
}

}  // namespace

OCommandVectorData LoadCommandVectorHeader(const OCommandVectorData* block) {
  OCommandVectorData header;
  std::memcpy(&header, block, sizeof header);
  return header;
}

void StoreCommandVectorHeader(OCommandVectorData* block, const OCommandVectorData& header) {
  // Bytes 52 onward are reserved and are not written.
  std::memcpy(block, &header, offsetof(OCommandVectorData, reserved52));
}

void StoreCommandCount(OCommandVectorData* block, uint32_t commandCount) {
  std::memcpy(Bytes(block) + offsetof(OCommandVectorData, commandCount), &commandCount,
              sizeof commandCount);
}

std::optional<OCommandRecord> LoadCommandRecord(const OCommandVectorData* block, uint32_t i) {
  auto place = RecordPlace(LoadCommandVectorHeader(block), i);
  if (!place) return std::nullopt;
  OCommandRecord record;
  std::memcpy(&record, Bytes(block) + *place, sizeof record);
  return record;
}

bool StoreCommandRecord(OCommandVectorData* block, uint32_t i, const OCommandRecord& record) {
  auto place = RecordPlace(LoadCommandVectorHeader(block), i);
  if (!place) return false;
  // The last word is reserved and is not written.
  std::memcpy(Bytes(block) + *place, &record, offsetof(OCommandRecord, reserved28));
  return true;
}

bool StoreLEDFrame(OCommandVectorData* block, uint32_t i, uint32_t k, const OLEDFrame& frame) {
  OCommandVectorData header = LoadCommandVectorHeader(block);
  auto record = LoadCommandRecord(block, i);
  if (!record) return false;
  uint64_t frameEnd = uint64_t{kLEDFrameSize} * (k + 1);
  // The whole data area must lie inside the block, even when the wanted frame alone would fit. The
  // frame limit comes from dataSize, not from maxFrameCount.
  if (frameEnd > record->dataSize || record->dataOffset < kCommandVectorHeaderSize ||
      record->dataOffset + uint64_t{record->dataSize} > header.size) {
    return false;
  }
  uint8_t* place = Bytes(block) + record->dataOffset + kLEDFrameSize * k;
  // Fields are copied one by one because copying the whole struct would also write its padding.
  std::memcpy(place + offsetof(OLEDFrame, value), &frame.value, sizeof frame.value);
  std::memcpy(place + offsetof(OLEDFrame, period), &frame.period, sizeof frame.period);
  return true;
}
