// Tap records in and out of a tap ring.
#include "host/link/tap_ring.h"

#include <cstring>

namespace zemra::link {

Result<bool> WriteTap(RingWriter& writer, const TapRecordHeader& header, bool call,
                      std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, call ? kTapCallTag : kTapSendTag, &header, sizeof header, bytes);
}

Result<bool> WriteTapReply(RingWriter& writer, const TapReplyHeader& header,
                           std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, kTapReplyTag, &header, sizeof header, bytes);
}

namespace {

Result<bool> TakeReply(const std::vector<uint8_t>& scratch, bool withBytes, TapRecord* record) {
  TapReplyHeader header;
  if (scratch.size() < sizeof header) return Error("not a tap record");
  std::memcpy(&header, scratch.data(), sizeof header);
  if (header.size > kMaxMessageBytes) return Error("a reply larger than a message");
  if (scratch.size() - sizeof header != (withBytes ? header.size : 0u)) {
    return Error("a length that is not its own");
  }
  record->tag = kTapReplyTag;
  record->reply = header;
  record->bytes.assign(scratch.begin() + sizeof header, scratch.end());
  return true;
}

}  // namespace

Result<bool> ReadTap(RingReader& reader, bool withBytes, std::vector<uint8_t>& scratch,
                     TapRecord* record) {
  uint32_t tag = 0;
  Result<bool> taken = reader.TryRead(&scratch, &tag);
  if (!taken.ok() || !taken.value()) return taken;
  if (tag == kTapReplyTag) return TakeReply(scratch, withBytes, record);
  TapRecordHeader header;
  if (scratch.size() < sizeof header || (tag != kTapSendTag && tag != kTapCallTag)) {
    return Error("not a tap record");
  }
  std::memcpy(&header, scratch.data(), sizeof header);
  if (header.size > kMaxDirectMessage) return Error("a message larger than a ring carries");
  const size_t follows = scratch.size() - sizeof header;
  if (follows != (withBytes ? header.size : 0u)) return Error("a length that is not its own");
  if (header.sentNs > header.startNs || header.startNs > header.endNs) {
    return Error("times out of order");
  }
  record->tag = tag;
  record->header = header;
  record->bytes.assign(scratch.begin() + sizeof header, scratch.end());
  return true;
}

}  // namespace zemra::link
