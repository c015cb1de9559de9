// OCommandVectorData: the block of shared memory that tells the virtual robot what the
// primitives are to do. The virtual robot maps the same block and reads it, so every offset
// here is fixed: a 192-byte header at the start of the region, maxCommandCount 32-byte
// information records from recordsOffset, and behind them one 128-byte data area per record.
// The block lives in shared memory and is read and written with memcpy only, through the
// helpers below; a record's frames are found through its dataOffset, never by arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "runtime/types.h"

// Header. The first four words have the shape of a ShmUnitHeader (handle, reserved, offset,
// size), from which a client builds its RCRegion of kind MappedRegion.
struct OCommandVectorData {
  ORegionHandle handle;
  uint32_t reserved;
  uint32_t offset;
  uint32_t size;
  uint32_t typeCode;       // 1024
  uint32_t recordsOffset;  // 192
  uint32_t recordSize;     // 32
  uint32_t maxCommandCount;
  uint32_t commandCount;
  int32_t reserved36;  // -1
  int32_t reserved40;
  int32_t reserved44;
  int32_t reserved48;
  uint8_t reserved52[140];
};
static_assert(sizeof(OCommandVectorData) == 192);
static_assert(offsetof(OCommandVectorData, handle) == 0);
static_assert(offsetof(OCommandVectorData, reserved) == 4);
static_assert(offsetof(OCommandVectorData, offset) == 8);
static_assert(offsetof(OCommandVectorData, size) == 12);
static_assert(offsetof(OCommandVectorData, typeCode) == 16);
static_assert(offsetof(OCommandVectorData, recordsOffset) == 20);
static_assert(offsetof(OCommandVectorData, recordSize) == 24);
static_assert(offsetof(OCommandVectorData, maxCommandCount) == 28);
static_assert(offsetof(OCommandVectorData, commandCount) == 32);
static_assert(offsetof(OCommandVectorData, reserved36) == 36);
static_assert(offsetof(OCommandVectorData, reserved48) == 48);
static_assert(offsetof(OCommandVectorData, reserved52) == 52);

// Information record i, at recordsOffset + 32 * i.
struct OCommandRecord {
  int32_t type;  // 260 for LED frames
  int32_t primitiveId;
  int32_t reserved8;  // -1
  uint32_t frameCount;
  uint32_t maxFrameCount;  // 8
  uint32_t dataOffset;     // from the block start
  uint32_t dataSize;       // 128
  uint32_t reserved28;
};
static_assert(sizeof(OCommandRecord) == 32);
static_assert(offsetof(OCommandRecord, type) == 0);
static_assert(offsetof(OCommandRecord, primitiveId) == 4);
static_assert(offsetof(OCommandRecord, reserved8) == 8);
static_assert(offsetof(OCommandRecord, frameCount) == 12);
static_assert(offsetof(OCommandRecord, maxFrameCount) == 16);
static_assert(offsetof(OCommandRecord, dataOffset) == 20);
static_assert(offsetof(OCommandRecord, dataSize) == 24);
static_assert(offsetof(OCommandRecord, reserved28) == 28);

// LED frame k of a record of type 260, at dataOffset + 8 * k. Bytes 6-7 are padding and are
// not written.
struct OLEDFrame {
  int32_t value;
  uint16_t period;
};
static_assert(offsetof(OLEDFrame, value) == 0);
static_assert(offsetof(OLEDFrame, period) == 4);

inline constexpr uint32_t kCommandVectorTypeCode = 1024;
inline constexpr uint32_t kCommandVectorHeaderSize = 192;
inline constexpr uint32_t kCommandRecordSize = 32;
inline constexpr uint32_t kCommandDataSize = 128;
inline constexpr uint32_t kCommandMaxFrames = 8;
inline constexpr uint32_t kLEDFrameSize = 8;
inline constexpr int32_t kLEDFramesType = 260;

OCommandVectorData LoadCommandVectorHeader(const OCommandVectorData* block);
void StoreCommandVectorHeader(OCommandVectorData* block, const OCommandVectorData& header);
void StoreCommandCount(OCommandVectorData* block, uint32_t commandCount);

// Record i, or nothing when the header does not hold it inside the block's size.
std::optional<OCommandRecord> LoadCommandRecord(const OCommandVectorData* block, uint32_t i);
// Writes record i but its reserved last word. False, writing nothing, when the header does
// not hold record i inside the block's size.
bool StoreCommandRecord(OCommandVectorData* block, uint32_t i, const OCommandRecord& record);
// Writes LED frame k into the data area of record i. False, writing nothing, when the record
// or the frame lies outside the block or its data area.
bool StoreLEDFrame(OCommandVectorData* block, uint32_t i, uint32_t k, const OLEDFrame& frame);
