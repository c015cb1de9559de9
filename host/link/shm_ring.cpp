// The ring's two sides. Shared words are touched only through std::atomic_ref (the mapping's
// bytes are the objects), message bytes only through memcpy.
#include "host/link/shm_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zemra::link {
namespace {

RingControl& Control(const RingMemory& memory) {
  return *reinterpret_cast<RingControl*>(memory.control);
}

template <typename T>
std::atomic_ref<T> Shared(T& word) {
  return std::atomic_ref<T>(word);
}

WakeBy ToWakeBy(uint32_t word) {
  // The other side wrote it: anything unknown asks for nothing.
  if (word == static_cast<uint32_t>(WakeBy::Futex)) return WakeBy::Futex;
  if (word == static_cast<uint32_t>(WakeBy::Event)) return WakeBy::Event;
  return WakeBy::None;
}

// Takes the other side's arm, so that one arm yields at most one wake. The fence pairs with the
// one in Arm: this side publishes and then looks at the arm, the sleeper arms and then looks at
// the ring again, so at least one of them sees the other. The plain load first spares the shared
// line a write when nobody waits.
WakeBy Take(uint32_t& arm) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (Shared(arm).load(std::memory_order_relaxed) == 0) return WakeBy::None;
  return ToWakeBy(Shared(arm).exchange(0, std::memory_order_acq_rel));
}

// The caller must look at the ring once more after this and before it sleeps, or it can miss what
// was published just before the arm.
void Arm(uint32_t& arm, WakeBy how) {
  Shared(arm).store(static_cast<uint32_t>(how), std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// True when this call cleared the arm. False means there was none left, so the other side may have
// taken it and a wake may be on its way.
bool Disarm(uint32_t& arm) {
  uint32_t word = Shared(arm).load(std::memory_order_relaxed);
  return word != 0 && Shared(arm).compare_exchange_strong(word, 0, std::memory_order_acq_rel);
}

// Copies `length` bytes between a linear buffer and the ring at `offset`, in two pieces
// when they wrap. REQUIRES: offset < capacity, length <= capacity. An empty message may come
// with no buffer at all.
void CopyOut(const RingMemory& memory, uint64_t offset, uint8_t* to, uint32_t length) {
  if (length == 0) return;
  // With a capacity of 4096, an offset of 4088 and a length of 20, 8 bytes come from the end and
  // 12 from the start.
  const uint32_t first =
      static_cast<uint32_t>(std::min<uint64_t>(length, memory.capacity - offset));
  std::memcpy(to, memory.data + offset, first);
  if (first != length) std::memcpy(to + first, memory.data, length - first);
}

void CopyIn(const RingMemory& memory, uint64_t offset, const uint8_t* from, uint32_t length) {
  if (length == 0) return;
  const uint32_t first =
      static_cast<uint32_t>(std::min<uint64_t>(length, memory.capacity - offset));
  std::memcpy(memory.data + offset, from, first);
  if (first != length) std::memcpy(memory.data, from + first, length - first);
}

}  // namespace

// A power of two, as positions become offsets by masking with capacity - 1: 4096 & 4095 is 0,
// while 6144 & 6143 leaves 4096.
bool ValidRingCapacity(uint32_t capacity) {
  return capacity >= kMinRingCapacity && capacity <= kMaxRingCapacity &&
         (capacity & (capacity - 1)) == 0;
}

RingReader::RingReader(RingMemory memory) : memory_(memory) {}

// With headSeen_ equal to tail_, the first Peek loads the head. A start that is no multiple of 8
// fails the reader at once.
RingReader::RingReader(RingMemory memory, uint64_t from)
    : memory_(memory), tail_(from), headSeen_(from), failed_(from % 8 != 0) {}

Status RingReader::Fail(const char* what) {
  failed_ = true;
  return Error(std::string("bad ring: ") + what);
}

bool RingReader::LoadHead() {
  if (failed_) return false;
  // Acquire pairs with the release store in TryWrite: the bytes of each record before this head
  // are visible.
  const uint64_t head = Shared(Control(memory_).head).load(std::memory_order_acquire);
  // Unsigned: a head behind the last one seen wraps to a huge distance.
  if (head - tail_ > memory_.capacity || head - headSeen_ > memory_.capacity || head % 8 != 0) {
    failed_ = true;
    return false;
  }
  headSeen_ = head;
  return true;
}

Result<bool> RingReader::TryRead(std::vector<uint8_t>* bytes, uint32_t* tag) {
  uint32_t length = 0;
  Result<bool> peeked = Peek(tag, &length);
  if (!peeked.ok() || !peeked.value()) return peeked;
  bytes->resize(length);
  // Copied before Release, which hands the space back to the writer.
  CopyPeeked(0, bytes->data(), length);
  Release();
  return true;
}

Result<bool> RingReader::Peek(uint32_t* tag, uint32_t* length) {
  if (failed_) return Error("bad ring: already failed");
  // A second Peek answers from the copy kept here, so a header changed in the ring meanwhile
  // cannot replace the length that was checked.
  if (peeked_) {
    *tag = peekedTag_;
    *length = peekedLength_;
    return true;
  }
  // The shared head is loaded only once the records already seen are used up, so a batch costs one
  // load.
  if (headSeen_ == tail_ && !LoadHead()) return Fail("the head lies outside the ring").error();
  const uint64_t waiting = headSeen_ - tail_;
  if (waiting == 0) return false;
  // The writer publishes whole records, so a head between two is a lie.
  if (waiting < sizeof(RingRecordHeader)) return Fail("the head splits a record").error();
  const uint64_t offset = tail_ & (memory_.capacity - 1);
  RingRecordHeader header;
  // The header is copied in one piece, which relies on positions being multiples of 8 so that it
  // does not straddle the end of the ring.
  std::memcpy(&header, memory_.data + offset, sizeof header);
  if (header.length > MaxRingMessage(memory_.capacity)) {
    return Fail("a record longer than the ring allows").error();
  }
  // Also keeps Release from moving the tail past the head last seen.
  if (RingRecordBytes(header.length) > waiting) {
    return Fail("a record longer than what was published").error();
  }
  peeked_ = true;
  peekedTag_ = *tag = header.tag;
  peekedLength_ = *length = header.length;
  return true;
}

// Written as a subtraction because from + length could wrap in 32 bits. With 100 bytes peeked and
// `from` at 90, a length of 20 is refused, as 10 are left.
bool RingReader::CopyPeeked(uint32_t from, uint8_t* to, uint32_t length) const {
  if (!peeked_ || from > peekedLength_ || length > peekedLength_ - from) return false;
  const uint64_t at = tail_ + sizeof(RingRecordHeader) + from;
  CopyOut(memory_, at & (memory_.capacity - 1), to, length);
  return true;
}

void RingReader::Release() {
  if (!peeked_) return;
  peeked_ = false;
  tail_ += RingRecordBytes(peekedLength_);
  // Release order keeps the copies out of the ring ahead of the store that lets the writer reuse
  // the space.
  Shared(Control(memory_).tail).store(tail_, std::memory_order_release);
}

// A failed ring counts as empty here, while Peek reports it as an Error.
bool RingReader::Empty() const {
  return failed_ || (headSeen_ == tail_ &&
                     Shared(Control(memory_).head).load(std::memory_order_acquire) == tail_);
}

void RingReader::Arm(WakeBy how) {
  link::Arm(Control(memory_).readerWaits, how);
}
bool RingReader::Disarm() {
  return link::Disarm(Control(memory_).readerWaits);
}
bool RingReader::Armed() const {
  return Shared(Control(memory_).readerWaits).load(std::memory_order_relaxed) != 0;
}
WakeBy RingReader::TakeWriterArm() {
  // Holds the wake back while more than half the ring is known to be unread, so the writer wakes
  // to real room: with 4096 bytes, 3000 unread leave the arm in place and 2048 take it. A failed
  // reader skips this, so a waiting writer can still be woken.
  if (!failed_ && headSeen_ - tail_ > memory_.capacity / 2) return WakeBy::None;
  return Take(Control(memory_).writerWaits);
}

bool RingReader::WriterWaits() const {
  return Shared(Control(memory_).writerWaits).load(std::memory_order_relaxed) != 0;
}

bool RingReader::WriterClosed() const {
  return Shared(Control(memory_).writerClosed).load(std::memory_order_acquire) != 0;
}

// Sets the word and wakes nobody; a writer that sleeps for room needs its arm taken as well.
void RingReader::Close() {
  Shared(Control(memory_).readerClosed).store(1, std::memory_order_release);
}

RingWriter::RingWriter(RingMemory memory) : memory_(memory) {}

bool RingWriter::LoadTail() const {
  if (failed_) return false;
  const uint64_t tail = Shared(Control(memory_).tail).load(std::memory_order_acquire);
  // Unsigned again: a tail ahead of the head, or behind the last one seen, wraps to a huge
  // distance.
  if (head_ - tail > memory_.capacity || tail - tailSeen_ > memory_.capacity || tail % 8 != 0) {
    failed_ = true;
    return false;
  }
  tailSeen_ = tail;
  return true;
}

Result<bool> RingWriter::TryWrite(uint32_t tag, const uint8_t* bytes, uint32_t length) {
  return TryWrite(tag, {bytes, length}, {});
}

// False means no room for now, so the same message may be tried again. An Error means a message
// too large for the ring, which leaves the writer usable, or a failed ring, which stays failed.
Result<bool> RingWriter::TryWrite(uint32_t tag, std::span<const uint8_t> head,
                                  std::span<const uint8_t> tail) {
  if (failed_) return Error("bad ring: already failed");
  const uint64_t total = head.size() + tail.size();
  if (total > MaxRingMessage(memory_.capacity)) {
    return Error("message of " + std::to_string(total) + " bytes is larger than the ring allows");
  }
  const auto length = static_cast<uint32_t>(total);
  const uint64_t record = RingRecordBytes(length);
  // The tail last seen can only understate the room, so the shared one is loaded just when that is
  // not enough.
  if (memory_.capacity - (head_ - tailSeen_) < record) {
    if (!LoadTail()) return Error("bad ring: the tail lies outside the ring");
    if (memory_.capacity - (head_ - tailSeen_) < record) return false;
  }
  const uint64_t mask = memory_.capacity - 1;
  const uint64_t offset = head_ & mask;
  const RingRecordHeader header{length, tag};
  std::memcpy(memory_.data + offset, &header, sizeof header);
  const uint64_t at = offset + sizeof header;
  CopyIn(memory_, at & mask, head.data(), static_cast<uint32_t>(head.size()));
  // Each piece masks its own start, as the first may end exactly at the end of the ring or wrap
  // past it.
  CopyIn(memory_, (at + head.size()) & mask, tail.data(), static_cast<uint32_t>(tail.size()));
  head_ += record;
  // Published last and in release order, so a reader sees the whole record or none of it.
  Shared(Control(memory_).head).store(head_, std::memory_order_release);
  return true;
}

// Asks for a message of `length` bytes, header included in the sum. A failed ring has no room, as
// LoadTail then returns false.
bool RingWriter::HasRoom(uint32_t length) const {
  const uint64_t record = RingRecordBytes(length);
  if (memory_.capacity - (head_ - tailSeen_) >= record && !failed_) return true;
  return LoadTail() && memory_.capacity - (head_ - tailSeen_) >= record;
}

WakeBy RingWriter::TakeReaderArm() {
  return Take(Control(memory_).readerWaits);
}
WakeBy RingWriter::TakeReaderArmPastMark() {
  const uint64_t mark = memory_.capacity / 2;
  // The tail last seen is behind the reader's: what that leaves unread is an upper bound.
  if (failed_ || head_ - tailSeen_ <= mark) return WakeBy::None;
  // The stale tail may overstate what is unread, so the mark is checked again with a fresh one:
  // with a capacity of 4096, 3000 by the old tail may be 1000 by now, and the reader is left
  // asleep.
  if (!LoadTail() || head_ - tailSeen_ <= mark) return WakeBy::None;
  return Take(Control(memory_).readerWaits);
}
// As with any arm, look for room again after this and before sleeping: the reader may have
// released some just before.
void RingWriter::ArmForRoom(WakeBy how) {
  link::Arm(Control(memory_).writerWaits, how);
}
bool RingWriter::DisarmForRoom() {
  return link::Disarm(Control(memory_).writerWaits);
}

bool RingWriter::ReaderClosed() const {
  return Shared(Control(memory_).readerClosed).load(std::memory_order_acquire) != 0;
}

void RingWriter::Close() {
  Shared(Control(memory_).writerClosed).store(1, std::memory_order_release);
}

}  // namespace zemra::link
