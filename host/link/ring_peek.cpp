// The kernel's look into a direct ring.
#include "host/link/ring_peek.h"

#include <atomic>

namespace zemra::link {
namespace {

// `ring` comes in by value, so the caller's view keeps its own control pointer. The result still
// reads the shared data, while whatever a reader stores through it lands in `control`.
RingMemory Beside(RingMemory ring, uint8_t* control) {
  ring.control = control;
  return ring;
}

struct alignas(64) OwnControl {
  uint8_t bytes[kRingControlBytes] = {};
};

RingControl& Words(uint8_t* control) {
  return *reinterpret_cast<RingControl*>(control);
}

// A reader at the shared tail, over `own` with the shared head and tail copied in: the tail
// first, as a reader moves it only after the head it read.
RingReader AtTail(RingMemory ring, OwnControl& own) {
  RingControl& shared = Words(ring.control);
  const uint64_t tail = std::atomic_ref<uint64_t>(shared.tail).load(std::memory_order_acquire);
  // Read the other way round, a head of 16 could meet a tail that had since moved to 32, and 16 -
  // 32 wraps to a distance that RingReader takes for a bad ring.
  const uint64_t head = std::atomic_ref<uint64_t>(shared.head).load(std::memory_order_acquire);
  Words(own.bytes).tail = tail;
  Words(own.bytes).head = head;
  return RingReader(Beside(ring, own.bytes), tail);
}

}  // namespace

std::optional<uint32_t> NextUnreadNumber(RingMemory ring) {
  const uint32_t closed =
      std::atomic_ref<uint32_t>(Words(ring.control).readerClosed).load(std::memory_order_acquire);
  if (closed != 0) return std::nullopt;
  OwnControl own;
  RingReader reader = AtTail(ring, own);
  DirectRecord record;
  const Result<bool> peeked = PeekDirect(reader, &record);
  if (!peeked.ok() || !peeked.value()) return std::nullopt;
  return record.pairSeq;
}

Result<bool> NextUnreadReply(RingMemory ring, std::vector<uint8_t>& scratch, DirectReply* reply) {
  const uint32_t closed =
      std::atomic_ref<uint32_t>(Words(ring.control).readerClosed).load(std::memory_order_acquire);
  if (closed != 0) return false;
  OwnControl own;
  RingReader reader = AtTail(ring, own);
  return ReadReply(reader, scratch, reply);
}

// Unlike the two looks above, it ignores the closed word: records left behind by a reader that
// dropped the ring still count.
uint32_t UnreadRecords(RingMemory ring) {
  OwnControl own;
  RingReader reader = AtTail(ring, own);
  uint32_t count = 0;
  uint32_t tag = 0;
  uint32_t length = 0;
  for (;;) {
    const Result<bool> peeked = reader.Peek(&tag, &length);
    if (!peeked.ok() || !peeked.value()) return count;
    // Moves the tail in `own`, not the shared one. The loop ends because the head was copied once:
    // records published meanwhile are not counted.
    reader.Release();
    ++count;
  }
}

// reader_ points into control_, so control_ must stay declared before it. The heap block keeps its
// address for as long as reader_ uses it.
RingPeek::RingPeek(RingMemory ring)
    : sharedControl_(ring.control),
      control_(std::make_unique<Control>()),
      reader_(Beside(ring, control_->bytes)) {}

Result<bool> RingPeek::Next(std::vector<uint8_t>& scratch, DirectRecord* record) {
  auto& shared = *reinterpret_cast<RingControl*>(const_cast<uint8_t*>(sharedControl_));
  auto& own = *reinterpret_cast<RingControl*>(control_->bytes);
  const uint64_t head = std::atomic_ref<uint64_t>(shared.head).load(std::memory_order_acquire);
  // Relaxed is enough as the same thread reads it back in ReadDirect; the acquire load above has
  // already made the records up to `head` visible.
  std::atomic_ref<uint64_t>(own.head).store(head, std::memory_order_relaxed);
  return ReadDirect(reader_, scratch, record);
}

}  // namespace zemra::link
