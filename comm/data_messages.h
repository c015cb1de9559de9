// Wire layouts of an established connection: the two notify messages (subject to observer)
// and the two ready messages (observer to subject), one pair per data protocol. Every field is
// a little-endian word unless noted; the structs are copied in and out with memcpy, and the
// asserts pin every offset a peer relies on. One notify message carries at most 13 entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/entry_address.h"
#include "runtime/types.h"

inline constexpr int32_t kMaxNotifyEntries = 13;

// subjectRegion (the subject's own token for its region) | handle | offset | size.
struct ORegionEntry {
  uint32_t subjectRegion;
  ORegionHandle handle;
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(ORegionEntry) == 16);
static_assert(offsetof(ORegionEntry, subjectRegion) == 0);
static_assert(offsetof(ORegionEntry, handle) == 4);
static_assert(offsetof(ORegionEntry, offset) == 8);
static_assert(offsetof(ORegionEntry, size) == 12);

// ORegionNotifyMessage, type 262: type | subject ready entry | int16 dataCount |
// int16 numOfUnits | ORegionEntry[dataCount]. Sent with length 16 + 16 * dataCount.
struct ORegionNotifyMessage {
  uint32_t type;
  OEntryAddress subject;
  int16_t dataCount;
  int16_t numOfUnits;
  ORegionEntry entries[kMaxNotifyEntries];

  uint32_t Length() const { return 16 + 16 * static_cast<uint32_t>(dataCount); }
};
static_assert(sizeof(ORegionNotifyMessage) == 224);
static_assert(offsetof(ORegionNotifyMessage, type) == 0);
static_assert(offsetof(ORegionNotifyMessage, subject) == 4);
static_assert(offsetof(ORegionNotifyMessage, dataCount) == 12);
static_assert(offsetof(ORegionNotifyMessage, numOfUnits) == 14);
static_assert(offsetof(ORegionNotifyMessage, entries) == 16);

// handle | offset. The pair (0xFFFFFFFF, 0xFFFFFFFF) marks an unused slot.
struct OUnlockInfo {
  ORegionHandle handle;
  uint32_t offset;

  bool IsUnused() const { return handle == 0xFFFFFFFFu && offset == 0xFFFFFFFFu; }
};
static_assert(sizeof(OUnlockInfo) == 8);
static_assert(offsetof(OUnlockInfo, handle) == 0);
static_assert(offsetof(OUnlockInfo, offset) == 4);
inline constexpr OUnlockInfo kUnusedUnlockInfo{0xFFFFFFFFu, 0xFFFFFFFFu};

inline constexpr uint32_t kNotifyDataAreaSize = 236;
inline constexpr uint32_t kRegionDataEntrySize = 12;  // kind | handle | offset
inline constexpr uint32_t kInlineDataHeadSize = 8;    // kind | size, then size bytes

// ONotifyMessage, type 15: type | subject ready entry | int32 dataCount | int32 usedBytes |
// data area of 236 bytes with entries back to back. Sent with length 20 + usedBytes.
struct ONotifyMessage {
  uint32_t type;
  OEntryAddress subject;
  int32_t dataCount;
  int32_t usedBytes;
  uint8_t data[kNotifyDataAreaSize];

  void Reset() {
    dataCount = 0;
    usedBytes = 0;
  }
  uint32_t Length() const { return 20 + static_cast<uint32_t>(usedBytes); }
  int32_t EntryCount() const { return dataCount; }
  const uint8_t* FirstEntry() const { return data; }
  // Appends one RegionData entry; StatusTooLarge with two lines when the area is full.
  int32_t SetData(const OUnlockInfo& info);
};
static_assert(sizeof(ONotifyMessage) == 256);
static_assert(offsetof(ONotifyMessage, type) == 0);
static_assert(offsetof(ONotifyMessage, subject) == 4);
static_assert(offsetof(ONotifyMessage, dataCount) == 12);
static_assert(offsetof(ONotifyMessage, usedBytes) == 16);
static_assert(offsetof(ONotifyMessage, data) == 20);

// OReadyMessage, type 261: type | command | observer notify entry | dataCount |
// subjectRegion[dataCount]. Sent with length 20 + 4 * dataCount.
struct OReadyMessage {
  uint32_t type;
  uint32_t command;
  OEntryAddress observer;
  uint32_t dataCount;
  uint32_t subjectRegion[kMaxNotifyEntries];

  uint32_t Length() const { return 20 + 4 * dataCount; }
};
static_assert(sizeof(OReadyMessage) == 72);
static_assert(offsetof(OReadyMessage, type) == 0);
static_assert(offsetof(OReadyMessage, command) == 4);
static_assert(offsetof(OReadyMessage, observer) == 8);
static_assert(offsetof(OReadyMessage, dataCount) == 16);
static_assert(offsetof(OReadyMessage, subjectRegion) == 20);

inline constexpr uint32_t kMaxUnlockPairs = 29;

// OReadyMessageV10, type 14: type | command | observer notify entry | dataCount |
// OUnlockInfo[dataCount] (room for 29). Sent with length 20 + 8 * dataCount.
struct OReadyMessageV10 {
  uint32_t type;
  uint32_t command;
  OEntryAddress observer;
  uint32_t dataCount;
  OUnlockInfo unlock[kMaxUnlockPairs];

  uint32_t Length() const { return 20 + 8 * dataCount; }
};
static_assert(sizeof(OReadyMessageV10) == 252);
static_assert(offsetof(OReadyMessageV10, type) == 0);
static_assert(offsetof(OReadyMessageV10, command) == 4);
static_assert(offsetof(OReadyMessageV10, observer) == 8);
static_assert(offsetof(OReadyMessageV10, dataCount) == 16);
static_assert(offsetof(OReadyMessageV10, unlock) == 20);
