// The frames that the kernel and an object host exchange over their Channel. Every frame is
// a FrameHeader followed by payloadSize bytes. A Request's op is an operation of
// operations.h, whose layouts give the meaning of its args and of its Response's args. The
// object host talks strictly in turn: it sends a Request and waits for its Response, or sends
// it as a Tell, which gets none, when it knows the outcome already; after FinishStartup it
// waits for a Deliver (or Unload), runs the entry, and ends it with EntryDone. In real time
// the kernel may send further Delivers while the object handles one (they may come while it
// waits for a Response); the host runs them one after another, each ended by its EntryDone.
// Direct frames may come at any time after FinishStartup too (direct_ring.h); a message that
// came by a direct ring ends without an EntryDone: the kernel never saw it begin, unless it
// began it by a Turn (virtual time), which ends by its EntryDone as a Deliver does.
// A frame the kernel cannot read is answered with an error, so that its sender never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "host/link/channel.h"
#include "runtime/types.h"

namespace zemra::link {

enum class FrameKind : uint32_t {
  Request = 1,    // object host -> kernel: op (operations.h), args, payload
  EntryDone = 2,  // object host -> kernel: the delivered message has ended
  Response = 3,   // kernel -> object host: result, args, payload (and perhaps a region fd)
  Deliver = 4,    // kernel -> object host: DeliverWords, payload message
  Unload = 5,     // kernel -> object host: run the static destructors and exit
  // object host -> kernel: a Request that gets no Response. The host tells only what it knows
  // the kernel takes: a Reply (by the Deliver's flags), a Send covered by credit (SendWords),
  // the host services of a system object whose outcome the host can see (link_table.cpp).
  // The kernel drops a Tell that it would have refused.
  Tell = 6,
  // object host -> kernel: several frames of the kinds above, back to back in the payload,
  // handled in order as if each had come alone: Tells held back, and the Request or EntryDone
  // that ends them, so that an entry's last step carries what it told (none is a Batch).
  Batch = 7,
  // kernel -> object host: a piece of a direct road between two objects (DirectWords), its
  // memory file riding along where it has one (direct_ring.h).
  Direct = 8,
  // kernel -> object host, virtual time only: run the direct record that TurnWords name, as a
  // Deliver would run a message, ended by its EntryDone (host/kernel/core_turns.cpp).
  Turn = 9,
};

// The words of a Deliver frame: the entry, the true sender, what the message is, and the
// clock when it was delivered. With them the object host answers GetMessageSender, knows
// what a Reply will come to, counts its timers and, under virtual time (where the clock
// stands while anything runs), reads the clock without asking the kernel.
enum DeliverFlags : uint32_t {
  kDeliverWantsReply = 1u << 0,  // the sender waits for a reply
  kDeliverTimer = 1u << 1,       // one of the object's own timers (HostSetTimer)
  kDeliverClockStands = 1u << 2  // virtual time: nowLow/nowHigh hold for the whole entry
};
struct DeliverWords {
  int32_t selector;
  OID sender;
  uint32_t flags;
  uint32_t nowLow;
  uint32_t nowHigh;
  // The sender's number for this message among all it sends to this receiver since it holds
  // a direct ring to it (direct_ring.h), as the sender gave it; 0 for none.
  uint32_t pairSeq = 0;
};
static_assert(sizeof(DeliverWords) == 24);
static_assert(offsetof(DeliverWords, pairSeq) == 20);
static_assert(offsetof(DeliverWords, sender) == 4 && offsetof(DeliverWords, flags) == 8);
static_assert(offsetof(DeliverWords, nowLow) == 12 && offsetof(DeliverWords, nowHigh) == 16);

// What a Direct frame hands over, and what its memory file (if any) is:
//   InboundRing   the ring from `peer` into this object; fd its memory (kRingControlBytes +
//                 capacity); this object reads it. Comes after StatusPage.
//   OutboundRing  the ring from this object to `peer`; fd its memory; this object writes it.
//   PeerBell      the doorbell of `peer` (doorbell.h), to ring after a write; fd its memory.
//   StatusPage    this object's status page (direct_ring.h), written here, read by the kernel;
//                 `peer` is this object's own OID.
//   Skipped       the message number `number` from `peer` will never come (the kernel dropped
//                 it after counting it); no fd.
//   WriterBell    the doorbell of `peer`, which writes the ring from `peer` to this object;
//                 fd its memory, read-only: this object only looks whether `peer` runs, to
//                 spin for its records while it does. Comes after that InboundRing.
//   BusyPage      the page of direct records over all hosts (busy_page.h); fd its memory,
//                 mapped read-write. Comes before this object's first ring, either way.
//   TapRing       this object's tap ring (tap_ring.h), written here, drained by the kernel; fd
//                 its memory. Comes after StatusPage, before the first InboundRing.
//   ReplyOutbound the reply ring from this object to `peer`, which calls it directly; fd its
//                 memory (kRingControlBytes + kReplyRingCapacity); this object writes it.
//   ReplyInbound  the reply ring from `peer` into this object; this object reads it.
//   PeerStatus    the status page of `peer`, read-only, to read whom it waits on.
// The capacity of a ring is the frame's, never one read from the ring.
enum class DirectWhat : uint32_t {
  InboundRing = 1,
  OutboundRing = 2,
  PeerBell = 3,
  StatusPage = 4,
  Skipped = 5,
  WriterBell = 6,
  BusyPage = 7,
  TapRing = 8,
  ReplyOutbound = 9,
  ReplyInbound = 10,
  PeerStatus = 11,
  StepRecords = 12,
};
struct DirectWords {
  DirectWhat what;
  OID peer;
  uint32_t capacity;  // of a ring
  uint32_t number;    // Skipped: the pair number; StepRecords: the Call's (core_step.cpp)
};
static_assert(sizeof(DirectWords) == 16);
static_assert(offsetof(DirectWords, peer) == 4 && offsetof(DirectWords, capacity) == 8 &&
              offsetof(DirectWords, number) == 12);

// The words of a Turn frame: the record numbered pairSeq in the ring from `sender`, which is
// that ring's next; the clock as a Deliver carries it. With kTurnSkip the host takes the
// record out and runs nothing (the kernel found no entry for it, and sent no EntryDone's worth
// of turn).
enum TurnFlags : uint32_t { kTurnSkip = 1u << 0 };
struct TurnWords {
  OID sender;
  uint32_t pairSeq;
  uint32_t flags;
  uint32_t nowLow;
  uint32_t nowHigh;
};
static_assert(sizeof(TurnWords) == 20);
static_assert(offsetof(TurnWords, pairSeq) == 4 && offsetof(TurnWords, flags) == 8 &&
              offsetof(TurnWords, nowLow) == 12 && offsetof(TurnWords, nowHigh) == 16);

// The largest message (and reply) an object may send: 128 KiB. A frame carries one with its
// header, so the transport's frame limit lies above it.
inline constexpr uint32_t kMaxMessageBytes = 128 * 1024;

// Layout (little-endian words): kind, op, result, payloadSize, args[0..5].
struct FrameHeader {
  uint32_t kind;
  uint32_t op;
  int32_t result;
  uint32_t payloadSize;
  uint32_t args[6];
};
static_assert(sizeof(FrameHeader) == 40);
static_assert(offsetof(FrameHeader, kind) == 0);
static_assert(offsetof(FrameHeader, op) == 4);
static_assert(offsetof(FrameHeader, result) == 8);
static_assert(offsetof(FrameHeader, payloadSize) == 12);
static_assert(offsetof(FrameHeader, args) == 16);
static_assert(kMaxFrameBytes >= sizeof(FrameHeader) + kMaxMessageBytes);

inline std::vector<uint8_t> MakeFrame(const FrameHeader& header, const void* payload,
                                      uint32_t size) {
  std::vector<uint8_t> frame(sizeof header + size);
  FrameHeader h = header;
  h.payloadSize = size;
  std::memcpy(frame.data(), &h, sizeof h);
  if (size != 0) std::memcpy(frame.data() + sizeof h, payload, size);
  return frame;
}

// Sends a frame without joining its parts first. payload.size() goes into the header.
inline bool SendFrame(Channel& channel, const FrameHeader& header, std::span<const uint8_t> payload,
                      int fd = -1) {
  FrameHeader h = header;
  h.payloadSize = static_cast<uint32_t>(payload.size());
  uint8_t bytes[sizeof h];
  std::memcpy(bytes, &h, sizeof h);
  return channel.SendParts(bytes, payload, fd);
}

// False for a frame too short for its header or its stated payload.
inline bool ParseFrame(const std::vector<uint8_t>& frame, FrameHeader* header,
                       const uint8_t** payload) {
  if (frame.size() < sizeof *header) return false;
  std::memcpy(header, frame.data(), sizeof *header);
  if (frame.size() - sizeof *header != header->payloadSize) return false;
  *payload = frame.data() + sizeof *header;
  return true;
}

}  // namespace zemra::link
