// The direct road from one object to another: a ring (shm_ring.h) that the kernel makes when
// it has let A send to B (or call it) in turn, and hands to both (frames.h, Direct). A's
// object host writes each later Send and Call to B into it as one record, and rings B's
// doorbell when B armed the ring; B's host reads it beside its link to the kernel, on the same
// bell. In virtual time B never arms it: B's host reads a record only when the kernel gives it
// the turn (frames.h, Turn). A Call's reply comes back through a reply ring B→A, made with the
// first Call, that only B writes and only A reads; in virtual time A reads it only when the
// kernel says the reply is there (operations.h, AwaitDirectReply).
//
// A record: DirectRecordHeader, then (a Call, tagged kDirectCallTag) DirectCallWords, then
// the message's bytes. The pair number counts every
// message A sends to B from the ring's opening on, on either road (the kernel's carries it in
// its request words and in the Deliver), so that B runs A's messages in A's order; the stamp
// (CLOCK_MONOTONIC as stamp_clock.h reads it; in virtual time the run's clock) orders them among other senders'. In
// virtual time the kernel orders them instead (host/kernel/core_turns.cpp): framesBefore, the
// frames A's host had sent the kernel before the record, and written, A's count of records
// over all its rings, place the record among A's other messages as if the kernel had taken it.
// All of it is A's word, which B checks against nothing but itself: a lying A disorders or
// holds up only its own messages.
//
// The status page: one page per host on the direct road, made by the kernel, written by that
// host alone and read by the kernel, so that the kernel sees what the host holds of direct
// messages (for the end of a run, for pause and for the watchdog) and whom it waits on (for
// the waiting-cycle check). A host that calls another directly maps the callee's page
// read-only, to see whom the callee waits on before it blocks (direct_call.h in the host).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "host/base/result.h"
#include "host/link/shared_memory.h"
#include "host/link/shm_ring.h"
#include "runtime/types.h"

namespace zemra::link {

inline constexpr uint32_t kDirectRingCapacity = 64 * 1024;
inline constexpr size_t kDirectRingBytes = kRingControlBytes + kDirectRingCapacity;
// Rings that one object's Sends may make the kernel hold.
inline constexpr uint32_t kMaxDirectRingsPerObject = 64;

struct DirectRecordHeader {
  int32_t selector;
  uint32_t pairSeq;
  uint64_t stampNs;
  uint32_t framesBefore;
  uint32_t written;
};
static_assert(sizeof(DirectRecordHeader) == 24);
static_assert(offsetof(DirectRecordHeader, pairSeq) == 4 &&
              offsetof(DirectRecordHeader, stampNs) == 8 &&
              offsetof(DirectRecordHeader, framesBefore) == 16 &&
              offsetof(DirectRecordHeader, written) == 20);

// How a record in a direct ring is tagged (shm_ring.h): a Send, or a Call awaiting its reply.
inline constexpr uint32_t kDirectSendTag = 0;
inline constexpr uint32_t kDirectCallTag = 1;
// A Call's words after its header: the caller's reply buffer, and the caller's number for
// the Call (the reply names it; never 0).
struct DirectCallWords {
  uint32_t replyCapacity;
  uint32_t callSeq;
};
static_assert(sizeof(DirectCallWords) == 8 && offsetof(DirectCallWords, callSeq) == 4);

// The largest message a direct ring carries; a larger one takes the kernel's road.
inline constexpr uint32_t kMaxDirectMessage =
    kDirectRingCapacity / 2 -
    static_cast<uint32_t>(sizeof(DirectRecordHeader) + sizeof(DirectCallWords));

// The reply ring: small, for one reply at a time (the caller waits for it before it calls
// again). A reply record: DirectReplyHeader, then min(replySize, the Call's replyCapacity)
// bytes (in virtual time the whole reply, which the kernel taps: the caller cuts it); result
// is kKernelOk for a reply, or (real time only) the error the kernel's road gives the caller
// when its target ended the message without one. framesBefore places the reply among B's
// frames in virtual time, as a record's does among A's (host/kernel/core_turns.cpp).
inline constexpr uint32_t kReplyRingCapacity = 16 * 1024;
inline constexpr size_t kReplyRingBytes = kRingControlBytes + kReplyRingCapacity;
inline constexpr uint32_t kDirectReplyTag = 2;
struct DirectReplyHeader {
  uint32_t callSeq;
  int32_t result;
  uint32_t replySize;  // the whole reply's, as the kernel's road answers it
  uint32_t framesBefore;
};
static_assert(sizeof(DirectReplyHeader) == 16);
static_assert(offsetof(DirectReplyHeader, result) == 4 &&
              offsetof(DirectReplyHeader, replySize) == 8 &&
              offsetof(DirectReplyHeader, framesBefore) == 12);
// The largest reply buffer a direct Call may have: its reply always fits the ring whole.
inline constexpr uint32_t kMaxDirectReply =
    kReplyRingCapacity / 2 - static_cast<uint32_t>(sizeof(DirectReplyHeader));

// Layout of the status page, host-endian words:
//   offset 0: held (u32), direct records taken out of the rings and not yet ended, the one
//             in entry included
//   offset 4: inEntry (u32), nonzero while a direct message runs
//   offset 8: selector (i32) and offset 12: sender (OID) of that message
//   offset 16: sinceNs (u64), CLOCK_MONOTONIC when it began (to the ns while a tap takes the
//              host's records, else as of the clock's last tick)
//   offset 24: waiting (u64), whom the host's object waits on in a Call or ReceiveReply
//              (PackWaiting), 0 while it waits on nobody
// held is raised before a record leaves its ring and lowered after its entry, so a reader
// that looks at a ring's indices first and at held second never misses a record.
struct DirectStatus {
  uint32_t held;
  uint32_t inEntry;
  int32_t selector;
  OID sender;
  uint64_t sinceNs;
  uint64_t waiting;
};
static_assert(sizeof(DirectStatus) == 32);
static_assert(offsetof(DirectStatus, inEntry) == 4 && offsetof(DirectStatus, selector) == 8 &&
              offsetof(DirectStatus, sender) == 12 && offsetof(DirectStatus, sinceNs) == 16 &&
              offsetof(DirectStatus, waiting) == 24);
inline constexpr size_t kDirectStatusBytes = 4096;

// The waiting word, one u64 so that it is written and read whole: bits 0-31 the target,
// bits 32-62 the waiter's number for this wait (counted over all its waits, never 0), bit 63
// set for a direct Call (its reply comes by the reply ring), clear for a wait on the
// kernel's road.
struct Waiting {
  OID target = kNoOID;
  uint32_t number = 0;
  bool direct = false;
};
inline constexpr uint32_t kMaxWaitNumber = 0x7fffffffu;
inline uint64_t PackWaiting(const Waiting& waiting) {
  return uint64_t{waiting.target} | uint64_t{waiting.number & kMaxWaitNumber} << 32 |
         (waiting.direct ? uint64_t{1} << 63 : 0);
}
// Nothing for a word of nobody (0, or number 0).
std::optional<Waiting> UnpackWaiting(uint64_t word);
std::optional<Waiting> ReadWaiting(const DirectStatus* status);

// A direct record as looked at in its ring: its header's words, copied out once so that what
// the receiver decides by stays what it checked, and the length of the message after them.
// The message's bytes stay in the ring until TakeDirectMessage copies them out (to where the
// entry runs on them, in real time), or ReadDirect takes them along into DirectRecord's
// `bytes`. Plain words, so that a receiver holds and hands on a looked-at record by copy.
struct DirectRecordWords {
  int32_t selector = 0;
  uint32_t pairSeq = 0;
  uint64_t stampNs = 0;
  uint32_t framesBefore = 0;
  uint32_t written = 0;
  bool call = false;  // and then its DirectCallWords
  uint32_t replyCapacity = 0;
  uint32_t callSeq = 0;
  uint32_t size = 0;
};
static_assert(std::is_trivially_copyable_v<DirectRecordWords>);
struct DirectRecord : DirectRecordWords {
  std::vector<uint8_t> bytes;  // filled by ReadDirect only
};

// A reply record as read.
struct DirectReply {
  DirectReplyHeader header{};
  std::vector<uint8_t> bytes;
};

// Appends one record, tagged, of a fixed header and the bytes after it: true when it is in the
// ring, false when there is no room yet.
Result<bool> WriteHeaded(RingWriter& writer, uint32_t tag, const void* header, size_t headerSize,
                         std::span<const uint8_t> bytes);

// Appends one message: true when it is in the ring, false when there is no room yet.
Result<bool> WriteDirect(RingWriter& writer, const DirectRecordHeader& header,
                         std::span<const uint8_t> bytes);
Result<bool> WriteDirectCall(RingWriter& writer, const DirectRecordHeader& header,
                             const DirectCallWords& call, std::span<const uint8_t> bytes);
// Looks at the next record where it lies: true when one waits, false when the ring is empty,
// an Error when the ring is bad or the record is none (shorter than its words, or tagged as
// neither a Send nor a Call);
// such a record is taken out, never to run. The same record is looked at until it is taken;
// its words are copied out at each look, so a receiver keeps those of its first.
Result<bool> PeekDirect(RingReader& reader, DirectRecordWords* record);
// Copies the message of the record PeekDirect gave (record.size bytes) to `to` and gives its
// place in the ring back to the writer. From here on the writer may scribble on that place:
// the receiver holds its own copy.
void TakeDirectMessage(RingReader& reader, const DirectRecordWords& record, uint8_t* to);
// The next record taken out whole, its message into record->bytes by way of `scratch`: true
// when one was taken, false when the ring is empty, an Error as PeekDirect's.
Result<bool> ReadDirect(RingReader& reader, std::vector<uint8_t>& scratch, DirectRecord* record);

Result<bool> WriteReply(RingWriter& writer, const DirectReplyHeader& header,
                        std::span<const uint8_t> bytes);
// The next reply: true when one was taken, false when the ring is empty, an Error when the
// ring is bad or the record is no reply record.
Result<bool> ReadReply(RingReader& reader, std::vector<uint8_t>& scratch, DirectReply* reply);

// A ring's memory file as a Direct frame handed it over, of the frame's capacity (never one
// read from the ring); an Error for a capacity no ring has or a file that is not a sealed
// ring of that size. Keeps only the mapping.
Result<SharedMemory> MapDirectRing(int fd, uint32_t capacity);
inline RingMemory DirectRingMemory(const SharedMemory& memory, uint32_t capacity) {
  return {memory.data(), memory.data() + kRingControlBytes, capacity};
}

// A ring's mapping and its writing side, as the host that writes a ring holds them.
struct MappedRingWriter {
  MappedRingWriter(SharedMemory mapped, uint32_t capacity)
      : memory(std::move(mapped)), writer(DirectRingMemory(memory, capacity)) {}
  SharedMemory memory;
  RingWriter writer;
};

// The kernel's look at a ring it made: bytes published and not yet taken by the reader.
// A ring whose words lie, or whose reader dropped it, counts as empty.
bool RingHoldsRecords(const uint8_t* control, uint32_t capacity);

}  // namespace zemra::link
