// The binary messages of a recording's replay channels: what a replay of one object needs to
// feed it exactly what it saw. Each is a fixed head followed by variable parts; integers are
// little-endian, and the bytes go in and out through memcpy.
//
//   /replay/messages    MessageHead, bytes[size], then regionCount times
//                       RegionHead, contents[size]  (each region as it was at delivery)
//   /replay/replies     ReplyHead, bytes[size]
//   /replay/operations  OperationHead, payload[payloadSize], request[requestSize]
//
// Decoders check every size against the record before they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zemra::record {

inline constexpr char kReplayEncoding[] = "zemra.replay.v2";

struct ReplayMessageHead {
  uint64_t seq;  // arrival order over the whole kernel
  uint64_t sentNs;
  uint64_t startNs;
  uint64_t endNs;
  uint32_t sender;  // the kernel's own OID for the kernel
  uint32_t receiver;
  int32_t selector;
  uint32_t size;
  uint32_t regionCount;
  uint32_t flags;  // the Deliver's flags (host/link/frames.h DeliverFlags)
};
static_assert(sizeof(ReplayMessageHead) == 56);
static_assert(
    offsetof(ReplayMessageHead, sentNs) == 8 && offsetof(ReplayMessageHead, startNs) == 16 &&
    offsetof(ReplayMessageHead, endNs) == 24 && offsetof(ReplayMessageHead, sender) == 32 &&
    offsetof(ReplayMessageHead, receiver) == 36 && offsetof(ReplayMessageHead, selector) == 40 &&
    offsetof(ReplayMessageHead, size) == 44 && offsetof(ReplayMessageHead, regionCount) == 48 &&
    offsetof(ReplayMessageHead, flags) == 52);

struct ReplayRegionHead {
  uint32_t handle;
  uint32_t size;
};
static_assert(sizeof(ReplayRegionHead) == 8 && offsetof(ReplayRegionHead, size) == 4);

struct ReplayReplyHead {
  uint64_t seq;  // of the message answered
  uint64_t timeNs;
  uint32_t from;
  uint32_t to;  // the kernel's own OID when the kernel waited
  int32_t selector;
  uint32_t size;
};
static_assert(sizeof(ReplayReplyHead) == 32);
static_assert(offsetof(ReplayReplyHead, timeNs) == 8 && offsetof(ReplayReplyHead, from) == 16 &&
              offsetof(ReplayReplyHead, to) == 20 && offsetof(ReplayReplyHead, selector) == 24 &&
              offsetof(ReplayReplyHead, size) == 28);

enum ReplayOperationFlags : uint16_t {
  kReplayOperationTold = 1u << 0,  // it came as a Tell: its answer went nowhere
};

struct ReplayOperationHead {
  uint64_t seq;  // of the message being handled, 0 outside a handler
  uint64_t timeNs;
  uint32_t oid;
  uint16_t op;     // the operation's number on the object host's link
  uint16_t flags;  // ReplayOperationFlags
  int32_t result;
  uint32_t words[6];  // the answer's words
  uint32_t payloadSize;
  uint32_t args[6];  // the request's words
  // The request's payload (a name looked up, the selectors of an entry table); none for the
  // operations that carry a message, which /replay/messages holds.
  uint32_t requestSize;
  uint32_t reserved;  // 0
};
static_assert(sizeof(ReplayOperationHead) == 88);
static_assert(offsetof(ReplayOperationHead, timeNs) == 8 &&
              offsetof(ReplayOperationHead, oid) == 16 && offsetof(ReplayOperationHead, op) == 20 &&
              offsetof(ReplayOperationHead, result) == 24 &&
              offsetof(ReplayOperationHead, words) == 28 &&
              offsetof(ReplayOperationHead, flags) == 22 &&
              offsetof(ReplayOperationHead, payloadSize) == 52 &&
              offsetof(ReplayOperationHead, args) == 56 &&
              offsetof(ReplayOperationHead, requestSize) == 80);

struct ReplayRegion {
  uint32_t handle;
  std::vector<uint8_t> bytes;
};

struct ReplayMessage {
  ReplayMessageHead head;
  std::vector<uint8_t> bytes;
  std::vector<ReplayRegion> regions;
};

struct ReplayReply {
  ReplayReplyHead head;
  std::vector<uint8_t> bytes;
};

struct ReplayOperation {
  ReplayOperationHead head;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> request;
};

// head.size, head.regionCount, head.payloadSize and head.requestSize are set from the parts.
// A region to encode, its bytes where they already are.
struct ReplayRegionView {
  uint32_t handle;
  std::span<const uint8_t> bytes;
};
std::vector<uint8_t> EncodeReplayMessage(ReplayMessageHead head, std::span<const uint8_t> bytes,
                                         std::span<const ReplayRegionView> regions);
std::vector<uint8_t> EncodeReplayMessage(ReplayMessageHead head, std::span<const uint8_t> bytes,
                                         std::span<const ReplayRegion> regions);
std::vector<uint8_t> EncodeReplayReply(ReplayReplyHead head, std::span<const uint8_t> bytes);
std::vector<uint8_t> EncodeReplayOperation(ReplayOperationHead head,
                                           std::span<const uint8_t> payload,
                                           std::span<const uint8_t> request = {});

std::optional<ReplayMessage> DecodeReplayMessage(std::span<const uint8_t> record);
std::optional<ReplayReply> DecodeReplayReply(std::span<const uint8_t> record);
std::optional<ReplayOperation> DecodeReplayOperation(std::span<const uint8_t> record);

}  // namespace zemra::record
