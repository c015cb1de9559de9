// Tap records in and out of a tap ring.
#include "host/link/tap_ring.h"

#include <cstring>

namespace zemra::link {

// Puts tap records into a ring as a tagged fixed header plus optional bytes, and reads them back
// checked. ReadTap peeks at a record and has CheckWords copy out and validate its words before any
// payload is touched. Only then does it append the payload to the caller's buffer and release the
// record. A Delivers record ahead of the caller's count is left unreleased, so it holds back what
// lies behind it.
Result<bool> WriteTap(RingWriter& writer, const TapRecordHeader& header, bool call,
                      std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, call ? kTapCallTag : kTapSendTag, &header, sizeof header, bytes);
}

Result<bool> WriteTapReply(RingWriter& writer, const TapReplyHeader& header,
                           std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, kTapReplyTag, &header, sizeof header, bytes);
}

Result<bool> WriteTapDelivers(RingWriter& writer, uint64_t delivers) {
  return WriteHeaded(writer, kTapDeliversTag, &delivers, sizeof delivers, {});
}

namespace {

// The words of a record of `length` bytes tagged `tag`, checked: the size of the bytes that
// follow them, or an Error.
Result<uint32_t> CheckWords(uint32_t tag, uint32_t length, bool withBytes, RingReader& reader,
                            TapRecord* record) {
  if (tag == kTapDeliversTag) {
    if (length != sizeof record->delivers) return Error("not a tap record");
    uint8_t raw[sizeof record->delivers];
    reader.CopyPeeked(0, raw, sizeof raw);
    std::memcpy(&record->delivers, raw, sizeof raw);
    return 0u;
  }
  const bool reply = tag == kTapReplyTag;
  // The length must cover the header before anything is copied, and so that the unsigned length -
  // words below cannot wrap.
  if ((!reply && tag != kTapSendTag && tag != kTapCallTag) ||
      length < (reply ? sizeof record->reply : sizeof record->header)) {
    return Error("not a tap record");
  }
  uint8_t raw[sizeof(TapRecordHeader)];
  static_assert(sizeof raw >= sizeof(TapReplyHeader));
  uint32_t size = 0;
  uint32_t words = 0;
  if (reply) {
    reader.CopyPeeked(0, raw, sizeof record->reply);
    std::memcpy(&record->reply, raw, sizeof record->reply);
    size = record->reply.size;
    words = sizeof record->reply;
    if (size > kMaxMessageBytes) return Error("a reply larger than a message");
  } else {
    reader.CopyPeeked(0, raw, sizeof record->header);
    std::memcpy(&record->header, raw, sizeof record->header);
    size = record->header.size;
    words = sizeof record->header;
    if (size > kMaxDirectMessage) return Error("a message larger than a ring carries");
  }
  // With bytes, a Send of size 3 must be 43 long: 40 of header and 3 of payload. Without them it
  // must be exactly 40, though size still says 3.
  if (length - words != (withBytes ? size : 0u)) return Error("a length that is not its own");
  const TapRecordHeader& h = record->header;
  // Equal times pass. A reply is exempt because record->header was not filled for it.
  if (!reply && (h.sentNs > h.startNs || h.startNs > h.endNs)) {
    return Error("times out of order");
  }
  return length - words;
}

}  // namespace

Result<TapRead> ReadTap(RingReader& reader, bool withBytes, uint64_t deliversHeard,
                        std::vector<uint8_t>& bytes, TapRecord* record) {
  uint32_t tag = 0;
  uint32_t length = 0;
  Result<bool> peeked = reader.Peek(&tag, &length);
  if (!peeked.ok()) return peeked.error();
  if (!peeked.value()) return TapRead::Empty;
  Result<uint32_t> follows = CheckWords(tag, length, withBytes, reader, record);
  if (!follows.ok()) {
    // A refused record is consumed too, so the next read does not meet it again.
    reader.Release();
    return follows.error();
  }
  record->tag = tag;
  // Peeked, not released: the next read looks at it again.
  if (tag == kTapDeliversTag && record->delivers > deliversHeard) return TapRead::Waits;
  // An offset, not a pointer, since a later resize may move the buffer.
  record->bytesAt = static_cast<uint32_t>(bytes.size());
  record->byteCount = follows.value();
  bytes.resize(bytes.size() + follows.value());
  reader.CopyPeeked(length - follows.value(), bytes.data() + record->bytesAt, follows.value());
  reader.Release();
  return TapRead::Taken;
}

}  // namespace zemra::link
