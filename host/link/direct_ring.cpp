// Direct records in and out of a ring, and the kernel's look at one.
#include "host/link/direct_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zemra::link {

// The writers below funnel through here and differ only in tag and header. The header goes out as
// its raw memory, beside the message, so the two need no joining first.
Result<bool> WriteHeaded(RingWriter& writer, uint32_t tag, const void* header, size_t headerSize,
                         std::span<const uint8_t> bytes) {
  return writer.TryWrite(tag, {static_cast<const uint8_t*>(header), headerSize}, bytes);
}

Result<bool> WriteDirect(RingWriter& writer, const DirectRecordHeader& header,
                         std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, kDirectSendTag, &header, sizeof header, bytes);
}

Result<bool> WriteDirectCall(RingWriter& writer, const DirectRecordHeader& header,
                             const DirectCallWords& call, std::span<const uint8_t> bytes) {
  // The ring takes one header span, so the two structs are laid back to back: 24 + 8 = 32 bytes,
  // the offsets at which TakeWords reads them.
  uint8_t head[sizeof header + sizeof call];
  std::memcpy(head, &header, sizeof header);
  std::memcpy(head + sizeof header, &call, sizeof call);
  return WriteHeaded(writer, kDirectCallTag, head, sizeof head, bytes);
}

Result<bool> WriteReply(RingWriter& writer, const DirectReplyHeader& header,
                        std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, kDirectReplyTag, &header, sizeof header, bytes);
}

Result<bool> ReadReply(RingReader& reader, std::vector<uint8_t>& scratch, DirectReply* reply) {
  uint32_t tag = 0;
  Result<bool> taken = reader.TryRead(&scratch, &tag);
  if (!taken.ok() || !taken.value()) return taken;
  // Checked before the copy below, which reads a full header. A record of exactly 16 bytes passes
  // and is a reply with no bytes.
  if (scratch.size() < sizeof reply->header || tag != kDirectReplyTag) {
    return Error("bad ring: not a reply record");
  }
  std::memcpy(&reply->header, scratch.data(), sizeof reply->header);
  // The length comes from the record, not from replySize, which may be larger when the reply was
  // cut: replySize 10 can come with 2 bytes.
  reply->bytes.assign(scratch.begin() + sizeof reply->header, scratch.end());
  return true;
}

std::optional<Waiting> UnpackWaiting(uint64_t word) {
  // For example 0x8000000100000101 gives target 0x101, number 1 (the mask drops the road's bit)
  // and direct true.
  const Waiting waiting{static_cast<OID>(word), static_cast<uint32_t>(word >> 32) & kMaxWaitNumber,
                        (word >> 63) != 0};
  // The number alone decides: a target of kNoOID with a number still counts as a wait.
  if (waiting.number == 0) return std::nullopt;
  return waiting;
}

std::optional<Waiting> ReadWaiting(const DirectStatus* status) {
  if (status == nullptr) return std::nullopt;
  auto& word = const_cast<uint64_t&>(status->waiting);
  // One load, so target, number and road belong to the same wait. The cast above only satisfies
  // atomic_ref; nothing is written, so a read-only mapping serves.
  return UnpackWaiting(std::atomic_ref<uint64_t>(word).load(std::memory_order_seq_cst));
}

namespace {

constexpr size_t kCallWordsEnd = sizeof(DirectRecordHeader) + sizeof(DirectCallWords);

// Where the message of a record begins: behind its header, and a Call's words.
size_t MessageAt(const DirectRecordWords& record) {
  return record.call ? kCallWordsEnd : sizeof(DirectRecordHeader);
}

// The words of a record of `length` bytes tagged `tag`, whose first bytes (kCallWordsEnd of
// them, or as many as it has) lie at `raw`: false for what is no direct record (then `raw` is
// not read).
bool TakeWords(uint32_t tag, size_t length, const uint8_t* raw, DirectRecordWords* record) {
  DirectRecordHeader header;
  DirectCallWords call{};
  const bool isCall = tag == kDirectCallTag;
  const size_t words = isCall ? kCallWordsEnd : sizeof header;
  // Must precede the copies: a Call of 24 bytes has a whole header but fails, since 24 < 32. On
  // failure *record stays as it was.
  if (length < words || (tag != kDirectSendTag && !isCall)) return false;
  std::memcpy(&header, raw, sizeof header);
  if (isCall) std::memcpy(&call, raw + sizeof header, sizeof call);
  record->selector = header.selector;
  record->pairSeq = header.pairSeq;
  record->stampNs = header.stampNs;
  record->framesBefore = header.framesBefore;
  record->written = header.written;
  record->call = isCall;
  // For a Send these are the zeros of call{}, so a reused record keeps nothing of an earlier Call.
  record->replyCapacity = call.replyCapacity;
  record->callSeq = call.callSeq;
  // Cannot wrap, as length >= words by now: a Send of 27 bytes leaves a message of 3.
  record->size = static_cast<uint32_t>(length - words);
  return true;
}

}  // namespace

Result<bool> ReadDirect(RingReader& reader, std::vector<uint8_t>& scratch, DirectRecord* record) {
  uint32_t tag = 0;
  Result<bool> taken = reader.TryRead(&scratch, &tag);
  if (!taken.ok() || !taken.value()) return taken;
  // The record has already left the ring, so this error path has no Release, unlike PeekDirect's.
  if (!TakeWords(tag, scratch.size(), scratch.data(), record)) {
    return Error("bad ring: not a direct record");
  }
  record->bytes.assign(scratch.begin() + static_cast<std::ptrdiff_t>(MessageAt(*record)),
                       scratch.end());
  return true;
}

Result<bool> PeekDirect(RingReader& reader, DirectRecordWords* record) {
  uint32_t tag = 0;
  uint32_t length = 0;
  Result<bool> peeked = reader.Peek(&tag, &length);
  if (!peeked.ok() || !peeked.value()) return peeked;
  uint8_t raw[kCallWordsEnd] = {};
  // Bounded both ways: a record of 27 bytes gives 27, one of 1000 gives 32. For a Send the last 8
  // may be message bytes, which TakeWords ignores.
  reader.CopyPeeked(0, raw, static_cast<uint32_t>(std::min<size_t>(length, sizeof raw)));
  if (!TakeWords(tag, length, raw, record)) {
    // Without this the bad record would stay at the front, and RingHoldsRecords would go on
    // counting it.
    reader.Release();
    return Error("bad ring: not a direct record");
  }
  return true;
}

void TakeDirectMessage(RingReader& reader, const DirectRecordWords& record, uint8_t* to) {
  // Offset and size come from the caller's copy of the words, not from the ring again, so `to`
  // needs room for just the record.size already checked.
  reader.CopyPeeked(static_cast<uint32_t>(MessageAt(record)), to, record.size);
  // Only after the copy, since the writer may reuse the place from here on.
  reader.Release();
}

Result<SharedMemory> MapDirectRing(int fd, uint32_t capacity) {
  if (fd < 0) return Error("a ring without its memory");
  // Refused before the capacity is used to size the mapping.
  if (!ValidRingCapacity(capacity)) return Error("ring capacity " + std::to_string(capacity));
  Result<SharedMemory> memory = SharedMemory::Map(fd, kRingControlBytes + size_t{capacity});
  if (!memory.ok()) return memory.error();
  // The mapping outlives its descriptor; the caller still closes the fd it passed in.
  memory.value().CloseFd();
  return memory;
}

bool RingHoldsRecords(const uint8_t* control, uint32_t capacity) {
  RingControl& words = *reinterpret_cast<RingControl*>(const_cast<uint8_t*>(control));
  // A reader that dropped the ring reads nothing more from it.
  if (std::atomic_ref<uint32_t>(words.readerClosed).load(std::memory_order_acquire) != 0) {
    return false;
  }
  // The tail first: a reader raises its status page's count before it moves the tail.
  const uint64_t tail = std::atomic_ref<uint64_t>(words.tail).load(std::memory_order_acquire);
  const uint64_t head = std::atomic_ref<uint64_t>(words.head).load(std::memory_order_acquire);
  // Unsigned, so a head behind the tail fails too: head 10 and tail 20 wrap to a huge difference,
  // far above the capacity, and the ring counts as empty.
  return head != tail && head - tail <= capacity;
}

}  // namespace zemra::link
