// The message tap: every message the kernel delivered, once its handler has ended, every
// reply, as it is given, and every drop that a subject reports go to the message sinks beside
// the views. The trace is one sink; recorders and statistics are others. Sinks are fed on the
// kernel's loop and must not call back into the kernel.
//
// For a replay of one object the tap also hands out what the object saw of the kernel: the
// regions a message handed it, as they were when it was delivered (every word of the message
// that is the handle of a live region of another object that the receiver holds or may
// attach), and the answer to every kernel operation it asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/types.h"

namespace zemra::kernel {

struct TappedRegion {
  ORegionHandle handle;
  std::vector<uint8_t> bytes;  // its contents at delivery
};

struct TappedMessage {
  OID sender;  // kKernelOID for the kernel's own
  OID receiver;
  std::string_view senderName;  // "kernel" for the kernel's own
  std::string_view receiverName;
  int32_t selector;
  std::span<const uint8_t> bytes;
  // Arrival order over the whole kernel; a direct message is numbered when the kernel drains
  // its tap record, so order messages by sentNs first (then seq) to follow when each was sent.
  // One receiver's messages, of both roads, come in the order it ran them (tap_ring.h).
  // In virtual time the kernel numbers and taps a direct message as its own road's.
  uint64_t seq;
  uint64_t sentNs;                             // when it was queued, or written to its ring
  uint64_t startNs;                            // when its handler began
  uint64_t endNs;                              // when its handler ended
  std::span<const TappedRegion> regions = {};  // the regions it handed over, as delivered
  uint32_t deliverFlags = 0;                   // as its Deliver carried them (frames.h)
  // It came by a direct ring (in real time its bytes only while a sink wants them).
  bool direct = false;
  // A step's own message waits on it (it answers the step's Call): the step goes on past its
  // end, to the end of the message that waits.
  bool stepGoesOn = false;
};

struct TappedReply {
  OID from;  // the object that replied
  OID to;    // the waiter, kKernelOID for the kernel
  std::string_view fromName;
  std::string_view toName;
  int32_t selector;                  // of the message answered
  uint64_t seq;                      // of the message answered
  std::span<const uint8_t> request;  // the message answered
  std::span<const uint8_t> bytes;  // whole, as given, whatever the waiter's buffer took
  uint64_t timeNs;
};

// Items that a subject threw away inside its image because an observer's buffer was full, as
// the subject's runtime reported them.
struct TappedDrop {
  OID subject;  // the subject's object
  std::string_view subjectName;
  int32_t subjectSelector;  // its ready entry
  OID observer;             // as the subject named it, unchecked
  std::string_view observerName;
  int32_t observerSelector;  // its notify entry
  uint32_t count;
  uint64_t timeNs;
};

// The kernel's answer to one operation of an object, as it went out.
struct TappedOperation {
  OID oid;
  std::string_view objectName;
  std::string_view operation;  // as the table of operations names it
  uint16_t op;
  int32_t result;
  uint32_t words[6];  // the answer's words (region handles, OIDs, sizes)
  std::span<const uint8_t> payload;
  // Of the message it handles; 0 outside a handler and in a direct message's, which is not
  // numbered before its tap record is drained.
  uint64_t seq;
  uint64_t timeNs;
  uint32_t args[6] = {};  // the request's words
  // The request's payload, but for the operations that carry a message (the messages are
  // tapped themselves).
  std::span<const uint8_t> request = {};
  bool told = false;  // it came as a Tell (frames.h) and its answer went nowhere
};

// An object's end, after its last message went to the sinks.
struct TappedEnd {
  OID oid;
  std::string_view objectName;
  bool expected;  // it exited as asked (unloaded, or ExitProgram), with status 0
  uint64_t timeNs;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void OnMessage(const TappedMessage& message) = 0;
  virtual void OnReply(const TappedReply& reply) = 0;
  virtual void OnDropped(const TappedDrop&) {}
  virtual void OnOperation(const TappedOperation&) {}
  virtual void OnObjectEnded(const TappedEnd&) {}
  // Region contents are copied at each delivery only while some sink wants them. They exist
  // only on the kernel's road: a run with such a sink opens no direct ring.
  virtual bool WantsRegions() const { return false; }
  // A message's bytes come through the tap of the direct road only while some sink wants
  // them; a sink that never reads TappedMessage::bytes says so, and then sees them empty for
  // direct messages, and the bytes and request of their replies too.
  virtual bool WantsBytes() const { return true; }
  // The earliest moment of the run's clock at which the sink has something to do on its own,
  // if any: the loop wakes then (in virtual time the clock stops there) and calls OnClock.
  // OnClock at or after that moment must do it, so that the same moment is not due again.
  virtual std::optional<uint64_t> DueNs() const { return std::nullopt; }
  virtual void OnClock(uint64_t) {}
};

}  // namespace zemra::kernel
