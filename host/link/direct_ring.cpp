// Direct records in and out of a ring, and the kernel's look at one.
#include "host/link/direct_ring.h"

#include <atomic>
#include <cstring>

namespace zemra::link {

Result<bool> WriteHeaded(RingWriter& writer, const void* header, size_t headerSize,
                         std::span<const uint8_t> bytes) {
  return writer.TryWrite(0, {static_cast<const uint8_t*>(header), headerSize}, bytes);
}

Result<bool> WriteDirect(RingWriter& writer, const DirectRecordHeader& header,
                         std::span<const uint8_t> bytes) {
  return WriteHeaded(writer, &header, sizeof header, bytes);
}

namespace {

// The words of a record of `length` bytes tagged `tag`, whose first bytes lie at `raw`:
// false for what is no direct record (then `raw` is not read).
bool TakeWords(uint32_t tag, size_t length, const uint8_t* raw, DirectRecord* record) {
  DirectRecordHeader header;
  if (length < sizeof header || tag != 0) return false;
  std::memcpy(&header, raw, sizeof header);
  record->selector = header.selector;
  record->pairSeq = header.pairSeq;
  record->stampNs = header.stampNs;
  record->framesBefore = header.framesBefore;
  record->written = header.written;
  record->size = static_cast<uint32_t>(length - sizeof header);
  return true;
}

}  // namespace

Result<bool> ReadDirect(RingReader& reader, std::vector<uint8_t>& scratch, DirectRecord* record) {
  uint32_t tag = 0;
  Result<bool> taken = reader.TryRead(&scratch, &tag);
  if (!taken.ok() || !taken.value()) return taken;
  if (!TakeWords(tag, scratch.size(), scratch.data(), record)) {
    return Error("bad ring: not a direct record");
  }
  record->bytes.assign(scratch.begin() + sizeof(DirectRecordHeader), scratch.end());
  return true;
}

Result<bool> PeekDirect(RingReader& reader, DirectRecord* record) {
  uint32_t tag = 0;
  uint32_t length = 0;
  Result<bool> peeked = reader.Peek(&tag, &length);
  if (!peeked.ok() || !peeked.value()) return peeked;
  uint8_t raw[sizeof(DirectRecordHeader)] = {};
  reader.CopyPeeked(0, raw, length < sizeof raw ? 0 : sizeof raw);
  if (!TakeWords(tag, length, raw, record)) {
    reader.Release();
    return Error("bad ring: not a direct record");
  }
  return true;
}

void TakeDirectMessage(RingReader& reader, const DirectRecord& record, uint8_t* to) {
  reader.CopyPeeked(sizeof(DirectRecordHeader), to, record.size);
  reader.Release();
}

Result<SharedMemory> MapDirectRing(int fd, uint32_t capacity) {
  if (fd < 0) return Error("a ring without its memory");
  if (!ValidRingCapacity(capacity)) return Error("ring capacity " + std::to_string(capacity));
  Result<SharedMemory> memory = SharedMemory::Map(fd, kRingControlBytes + size_t{capacity});
  if (!memory.ok()) return memory.error();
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
  return head != tail && head - tail <= capacity;
}

}  // namespace zemra::link
