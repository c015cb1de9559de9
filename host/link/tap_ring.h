// The tap ring: one per receiving object host, made by the kernel with the host's status page
// (direct_ring.h) while message sinks are attached, written by that host alone and drained by
// the kernel, so that the sinks see the direct messages too without the kernel on their road.
// For each direct record it ran, once its entry has ended, the host appends one tap record;
// for a direct Call it answered, the reply's record just before it.
//
// A tap record, tagged kTapSendTag or kTapCallTag (a Call, which wanted a reply):
// TapRecordHeader, then the message's bytes while the ends page's tapBytes word asks for them
// (ends_page.h), nothing otherwise. A reply record, tagged kTapReplyTag: TapReplyHeader, then
// the whole reply as given (not cut to the caller's buffer) under the same rule; it stands
// right before the record of the Call it answers, which ties it to that Call's number. The sender
// is the peer of the ring the record came by, as the kernel named it in the ring's Direct frame:
// never a word of the sender's. Times are CLOCK_MONOTONIC: sentNs the sender's stamp, clamped by
// the host to no later than startNs, startNs and endNs the entry's.
//
// The kernel drains the ring in batches, on its own wake-ups: it keeps the ring's reader arm
// set with the fill mark (shm_ring.h), and the writer wakes it once the ring passes half full
// (TakeReaderArmPastMark after each record), so that it drains while half the ring still takes
// records. The writer never drops a record: should the ring fill all the same, it wakes the
// kernel and waits for room on the ring's arm protocol. Everything in a record is the host's
// word: the kernel checks each against what it knows and drops a tap that lies.
//
// The sinks hear one receiver's messages in the order it ran them, on both roads. The kernel
// hears a Deliver's end on the host's link and a record's in the tap, and reads the two at
// moments of its own; so before the first record it taps after a Deliver began, the host
// writes a Delivers record, tagged kTapDeliversTag: one u64, how many Delivers it had begun
// by then. The kernel leaves that record in the ring (ReadTap: Waits), and every record
// behind it, until it has heard the ends of that many of the host's Delivers; a run of direct
// messages with no Deliver among them carries nothing more. Each of those ends went out on the
// link before the record was written, so the wait is short, and a drain never has to read a
// host's link (handling its frames in the middle of another host's) to keep the order. What
// waits stays in the ring, which bounds it: a host whose count runs ahead holds back only its
// own tap (its writer waits for room), and a count past the Delivers the kernel handed the
// host, or lower than the one before, is a lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host/base/result.h"
#include "host/link/direct_ring.h"
#include "host/link/frames.h"
#include "host/link/shm_ring.h"
#include "runtime/types.h"

namespace zemra::link {

// Room for a burst of the largest direct messages with their bytes.
inline constexpr uint32_t kTapRingCapacity = 256 * 1024;
inline constexpr size_t kTapRingBytes = kRingControlBytes + kTapRingCapacity;

// Layout, host-endian words:
//   offset 0: selector (i32)    offset 4: sender (OID)    offset 8: pairSeq (u32)
//   offset 12: size (u32), the message's length, whether its bytes follow or not
//   offset 16: sentNs (u64)     offset 24: startNs (u64)  offset 32: endNs (u64)
struct TapRecordHeader {
  int32_t selector;
  OID sender;
  uint32_t pairSeq;
  uint32_t size;
  uint64_t sentNs;
  uint64_t startNs;
  uint64_t endNs;
};
static_assert(sizeof(TapRecordHeader) == 40);
static_assert(offsetof(TapRecordHeader, sender) == 4 && offsetof(TapRecordHeader, pairSeq) == 8 &&
              offsetof(TapRecordHeader, size) == 12 && offsetof(TapRecordHeader, sentNs) == 16 &&
              offsetof(TapRecordHeader, startNs) == 24 && offsetof(TapRecordHeader, endNs) == 32);
static_assert(kMaxDirectMessage + sizeof(TapRecordHeader) <= kTapRingCapacity / 4);

inline constexpr uint32_t kTapSendTag = 0;
inline constexpr uint32_t kTapCallTag = 1;
inline constexpr uint32_t kTapReplyTag = 2;
inline constexpr uint32_t kTapDeliversTag = 3;

// Layout, host-endian words:
//   offset 0: selector (i32) of the Call answered    offset 4: from (OID), the replier
//   offset 8: to (OID), the caller                   offset 12: size (u32), the reply's length
//   offset 16: givenNs (u64), when the reply was given
struct TapReplyHeader {
  int32_t selector;
  OID from;
  OID to;
  uint32_t size;
  uint64_t givenNs;
};
static_assert(sizeof(TapReplyHeader) == 24);
static_assert(offsetof(TapReplyHeader, from) == 4 && offsetof(TapReplyHeader, to) == 8 &&
              offsetof(TapReplyHeader, size) == 12 && offsetof(TapReplyHeader, givenNs) == 16);
// The largest reply fits the ring beside the largest Call.
static_assert(kMaxMessageBytes + sizeof(TapReplyHeader) + kMaxDirectMessage +
                  sizeof(TapRecordHeader) + 2 * sizeof(RingRecordHeader) <=
              kTapRingCapacity);

// A record as read: its words, copied out of the ring and checked, and where its bytes (none
// unless they were asked for) lie in the reader's buffer.
struct TapRecord {
  uint32_t tag = kTapSendTag;
  TapRecordHeader header{};  // of a Send or a Call
  TapReplyHeader reply{};    // of a reply
  uint64_t delivers = 0;     // of a Delivers record
  uint32_t bytesAt = 0;
  uint32_t byteCount = 0;
};

// Appends one record (a Send's, or a Call's when `call`): true when it is in the ring, false
// when there is no room yet.
Result<bool> WriteTap(RingWriter& writer, const TapRecordHeader& header, bool call,
                      std::span<const uint8_t> bytes);
Result<bool> WriteTapReply(RingWriter& writer, const TapReplyHeader& header,
                           std::span<const uint8_t> bytes);
Result<bool> WriteTapDelivers(RingWriter& writer, uint64_t delivers);

enum class TapRead { Empty, Taken, Waits };

// The next record, its bytes appended to `bytes` straight from the ring (so that a drain
// keeps the bytes of all its records in one buffer, which only grows): Taken when one was,
// Empty when the ring is, Waits when it is a Delivers record past `deliversHeard` (it stays in
// the ring, its count in *record); an Error when the ring is bad or the record is not one: an
// unknown tag, a length that does not match its header (with the bytes exactly when
// withBytes), a message larger than a direct ring carries or a reply larger than any message,
// or times out of order. Nothing is appended but for a record taken.
Result<TapRead> ReadTap(RingReader& reader, bool withBytes, uint64_t deliversHeard,
                        std::vector<uint8_t>& bytes, TapRecord* record);

}  // namespace zemra::link
