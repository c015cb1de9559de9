// The bytes of a ring in shared memory (shm_ring.h), which both ends of it must agree on.
// Control block, kRingControlBytes long: a 64-byte line written on every record by each
// side, and one written once. An arm lies on the line that the other side writes, which that
// side looks at after every record anyway; it is written only by a side about to sleep.
//   offset   0: head (u64), bytes the writer has published, counted from the start
//   offset   8: readerWaits (u32), the reader's arm: it sleeps on an empty ring (WakeBy)
//   offset  64: tail (u64), bytes the reader has consumed
//   offset  72: writerWaits (u32), the writer's arm: it waits for room (WakeBy)
//   offset 128: writerClosed (u32), nonzero once the writer is done
//   offset 132: readerClosed (u32), nonzero once the reader is done
// Data, `capacity` bytes (a power of two): records at 8-byte aligned offsets, each
//   length (u32) | tag (u32) | length bytes | zero to seven bytes of padding to 8,
// wrapping from the end of the data to its start (a header never wraps, being 8 bytes at an
// 8-byte offset). The words are host-endian: both ends run on one machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/link/channel.h"
#include "host/link/frames.h"

namespace zemra::link {

struct RingControl {
  uint64_t head;
  uint32_t readerWaits;
  uint8_t writerLineRest[52];
  uint64_t tail;
  uint32_t writerWaits;
  uint8_t readerLineRest[52];
  uint32_t writerClosed;
  uint32_t readerClosed;
  uint8_t closedLineRest[56];
};
static_assert(sizeof(RingControl) == 192);
static_assert(offsetof(RingControl, head) == 0);
static_assert(offsetof(RingControl, readerWaits) == 8);
static_assert(offsetof(RingControl, tail) == 64);
static_assert(offsetof(RingControl, writerWaits) == 72);
static_assert(offsetof(RingControl, writerClosed) == 128);
static_assert(offsetof(RingControl, readerClosed) == 132);

struct RingRecordHeader {
  uint32_t length;
  uint32_t tag;
};
static_assert(sizeof(RingRecordHeader) == 8);

// A page, so that the data begins page-aligned in a mapping.
inline constexpr uint32_t kRingControlBytes = 4096;
inline constexpr uint32_t kMinRingCapacity = 64;
inline constexpr uint32_t kMaxRingCapacity = 1u << 30;
// A ring carries whole link frames, and so every message with its frame header.
inline constexpr uint32_t kMaxRingMessageBytes = kMaxFrameBytes;
static_assert(kMaxRingMessageBytes >= kMaxMessageBytes);

inline constexpr uint64_t RingRecordBytes(uint32_t length) {
  return sizeof(RingRecordHeader) + ((uint64_t{length} + 7) & ~uint64_t{7});
}

}  // namespace zemra::link
