// The message tap: every message the kernel delivered, once its handler has ended, every
// reply, as it is given, and every drop that a subject reports go to the message sinks beside
// the views. The trace is one sink; recorders and statistics are others. Sinks are fed on the
// kernel's loop and must not call back into the kernel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/types.h"

namespace zemra::kernel {

struct TappedMessage {
  OID sender;  // kKernelOID for the kernel's own
  OID receiver;
  std::string_view senderName;  // "kernel" for the kernel's own
  std::string_view receiverName;
  int32_t selector;
  std::span<const uint8_t> bytes;
  uint64_t seq;      // arrival order over the whole kernel
  uint64_t sentNs;   // when it was queued
  uint64_t startNs;  // when its handler began
  uint64_t endNs;    // when its handler ended
};

struct TappedReply {
  OID from;  // the object that replied
  OID to;    // the waiter, kKernelOID for the kernel
  std::string_view fromName;
  std::string_view toName;
  int32_t selector;                  // of the message answered
  uint64_t seq;                      // of the message answered
  std::span<const uint8_t> request;  // the message answered
  std::span<const uint8_t> bytes;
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

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void OnMessage(const TappedMessage& message) = 0;
  virtual void OnReply(const TappedReply& reply) = 0;
  virtual void OnDropped(const TappedDrop&) {}
};

}  // namespace zemra::kernel
