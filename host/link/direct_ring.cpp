// Direct records in and out of a ring, and the kernel's look at one.
#include "host/link/direct_ring.h"

#include <atomic>
#include <cstring>

namespace zemra::link {

Result<bool> WriteDirect(RingWriter& writer, const DirectRecordHeader& header,
                         std::span<const uint8_t> bytes) {
  uint8_t head[sizeof header];
  std::memcpy(head, &header, sizeof header);
  return writer.TryWrite(0, head, bytes);
}

Result<bool> ReadDirect(RingReader& reader, std::vector<uint8_t>& scratch, DirectRecord* record) {
  uint32_t tag = 0;
  Result<bool> taken = reader.TryRead(&scratch, &tag);
  if (!taken.ok() || !taken.value()) return taken;
  DirectRecordHeader header;
  if (scratch.size() < sizeof header || tag != 0) return Error("bad ring: not a direct record");
  std::memcpy(&header, scratch.data(), sizeof header);
  record->selector = header.selector;
  record->pairSeq = header.pairSeq;
  record->stampNs = header.stampNs;
  record->framesBefore = header.framesBefore;
  record->written = header.written;
  record->bytes.assign(scratch.begin() + sizeof header, scratch.end());
  return true;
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
