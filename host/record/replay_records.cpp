/*
 * Turns the three kinds of replay record into flat byte vectors and back. An encoder takes the
 * head by value, overwrites its size fields from the parts it is given, then appends the head and
 * the parts in order. A decoder walks the record with one ByteReader: it takes a head, then as
 * many bytes as that head names, and gives nullopt if a read fails or bytes are left over. Decoded
 * parts are copies, so a result does not depend on the record staying alive.
 */
#include "host/record/replay_records.h"

#include <cstring>

#include "host/record/mcap_bytes.h"

namespace zemra::record {
namespace {

template <typename Head>
void PutHead(std::vector<uint8_t>& out, const Head& head) {
  const size_t at = out.size();
  // The old size is kept as an offset and data() is read after the resize, since growing the
  // vector may move its storage.
  out.resize(at + sizeof head);
  std::memcpy(out.data() + at, &head, sizeof head);
}

// The head is copied out, not read in place, because a record does not keep heads aligned: after a
// 2-byte message body, the first region head starts at offset 58.
template <typename Head>
std::optional<Head> TakeHead(ByteReader& r) {
  const std::span<const uint8_t> raw = r.Take(sizeof(Head));
  if (!r.ok()) return std::nullopt;
  Head head;
  std::memcpy(&head, raw.data(), sizeof head);
  return head;
}

std::optional<std::vector<uint8_t>> TakeBytes(ByteReader& r, uint64_t size) {
  const std::span<const uint8_t> part = r.Take(size);
  if (!r.ok()) return std::nullopt;
  return std::vector<uint8_t>(part.begin(), part.end());
}

}  // namespace

std::vector<uint8_t> EncodeReplayMessage(ReplayMessageHead head, std::span<const uint8_t> bytes,
                                         std::span<const ReplayRegion> regions) {
  std::vector<ReplayRegionView> views;
  // The views borrow the regions' bytes, so the contents are copied only once, into the output.
  for (const ReplayRegion& region : regions) views.push_back({region.handle, region.bytes});
  return EncodeReplayMessage(head, bytes, views);
}

std::vector<uint8_t> EncodeReplayMessage(ReplayMessageHead head, std::span<const uint8_t> bytes,
                                         std::span<const ReplayRegionView> regions) {
  // Whatever the caller put in these fields is replaced. The casts keep 32 bits, so a part must be
  // under 4 GiB for its head to match it.
  head.size = static_cast<uint32_t>(bytes.size());
  head.regionCount = static_cast<uint32_t>(regions.size());
  std::vector<uint8_t> out;
  PutHead(out, head);
  // The writer appends to the same vector that PutHead grows, so heads and contents land in the
  // order of the calls.
  ByteWriter w(out);
  w.Raw(bytes.data(), bytes.size());
  for (const ReplayRegionView& region : regions) {
    PutHead(out, ReplayRegionHead{region.handle, static_cast<uint32_t>(region.bytes.size())});
    w.Raw(region.bytes.data(), region.bytes.size());
  }
  return out;
}

std::vector<uint8_t> EncodeReplayReply(ReplayReplyHead head, std::span<const uint8_t> bytes) {
  head.size = static_cast<uint32_t>(bytes.size());
  std::vector<uint8_t> out;
  PutHead(out, head);
  ByteWriter(out).Raw(bytes.data(), bytes.size());
  return out;
}

std::vector<uint8_t> EncodeReplayOperation(ReplayOperationHead head,
                                           std::span<const uint8_t> payload,
                                           std::span<const uint8_t> request) {
  head.payloadSize = static_cast<uint32_t>(payload.size());
  head.requestSize = static_cast<uint32_t>(request.size());
  std::vector<uint8_t> out;
  PutHead(out, head);
  ByteWriter w(out);
  // Nothing separates the two parts; only payloadSize tells a decoder where the request begins.
  w.Raw(payload.data(), payload.size());
  w.Raw(request.data(), request.size());
  return out;
}

std::optional<ReplayMessage> DecodeReplayMessage(std::span<const uint8_t> record) {
  ByteReader r(record);
  const std::optional<ReplayMessageHead> head = TakeHead<ReplayMessageHead>(r);
  if (!head) return std::nullopt;
  ReplayMessage message{*head, {}, {}};
  std::optional<std::vector<uint8_t>> bytes = TakeBytes(r, head->size);
  if (!bytes) return std::nullopt;
  message.bytes = std::move(*bytes);
  // Each region takes at least its head, so a lying count fails before it allocates much.
  for (uint32_t i = 0; i < head->regionCount; ++i) {
    const std::optional<ReplayRegionHead> regionHead = TakeHead<ReplayRegionHead>(r);
    if (!regionHead) return std::nullopt;
    std::optional<std::vector<uint8_t>> contents = TakeBytes(r, regionHead->size);
    if (!contents) return std::nullopt;
    message.regions.push_back({regionHead->handle, std::move(*contents)});
  }
  // Bytes after the last region make the whole record invalid, even though every size before them
  // fitted.
  if (!r.AtEnd()) return std::nullopt;
  return message;
}

std::optional<ReplayReply> DecodeReplayReply(std::span<const uint8_t> record) {
  ByteReader r(record);
  const std::optional<ReplayReplyHead> head = TakeHead<ReplayReplyHead>(r);
  if (!head) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = TakeBytes(r, head->size);
  if (!bytes || !r.AtEnd()) return std::nullopt;
  return ReplayReply{*head, std::move(*bytes)};
}

std::optional<ReplayOperation> DecodeReplayOperation(std::span<const uint8_t> record) {
  ByteReader r(record);
  const std::optional<ReplayOperationHead> head = TakeHead<ReplayOperationHead>(r);
  if (!head) return std::nullopt;
  std::optional<std::vector<uint8_t>> payload = TakeBytes(r, head->payloadSize);
  if (!payload) return std::nullopt;
  std::optional<std::vector<uint8_t>> request = TakeBytes(r, head->requestSize);
  if (!request || !r.AtEnd()) return std::nullopt;
  return ReplayOperation{*head, std::move(*payload), std::move(*request)};
}

}  // namespace zemra::record
