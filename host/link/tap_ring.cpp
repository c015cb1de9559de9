// Tap records in and out of a tap ring.
#include "host/link/tap_ring.h"

#include <cstring>

namespace zemra::link {

Result<bool> WriteTap(RingWriter& writer, const TapRecordHeader& header,
                      std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, 0, &header, sizeof header, bytes);
}

Result<bool> ReadTap(RingReader& reader, bool withBytes, std::vector<uint8_t>& scratch,
                     TapRecord* record) {
  uint32_t tag = 0;
  Result<bool> taken = reader.TryRead(&scratch, &tag);
  if (!taken.ok() || !taken.value()) return taken;
  TapRecordHeader header;
  if (scratch.size() < sizeof header || tag != 0) return Error("not a tap record");
  std::memcpy(&header, scratch.data(), sizeof header);
  if (header.size > kMaxDirectMessage) return Error("a message larger than a ring carries");
  const size_t follows = scratch.size() - sizeof header;
  if (follows != (withBytes ? header.size : 0u)) return Error("a length that is not its own");
  if (header.sentNs > header.startNs || header.startNs > header.endNs) {
    return Error("times out of order");
  }
  record->header = header;
  record->bytes.assign(scratch.begin() + sizeof header, scratch.end());
  return true;
}

}  // namespace zemra::link
