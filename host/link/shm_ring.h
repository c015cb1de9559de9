// A bounded single-producer single-consumer ring of length-prefixed messages in memory that two
// processes share (a memfd mapping, shared_memory.h) or that a test hands in (any 64-byte
// aligned bytes). Each side keeps its own index privately and trusts nothing it reads from
// the shared part: the reader checks the writer's head and every record's length against the
// ring before it copies a byte, the writer checks the reader's tail (each only moves forward
// and never past the other side's own index), so that a peer that
// scribbles on the ring (or lies in its words) makes only this ring fail, with an Error,
// never a read or write outside [control, control + kRingControlBytes) and [data, data +
// capacity). A failed side stays failed. The capacity comes from whoever made the ring (the
// kernel), never from the ring itself.
//
// Beside the indices each side may "arm" a word that asks the other to ring its doorbell
// (doorbell.h) after the next publish: the reader when it is about to sleep on an empty
// ring, the writer when it is about to sleep on a full one. Arming is followed by a full
// fence and a second look, the other side publishes, fences and then takes the arm, so a
// wake-up is never lost (the two stores are ordered against the two loads).
//
// A reader that drains in batches off the writer's road (the kernel, of a tap ring) arms with
// a fill mark instead: its writer takes that arm (TakeReaderArmPastMark) only after a publish
// that leaves more than half the ring unread, so the reader is woken once a half ring, not
// once a record, and drains while the other half still takes records. The reader arms again
// before each drain (the arm, its fence, then the look at the head), so a publish after that
// look finds the arm set; a drain that finds the ring empty leaves a set arm as it is.
//
// Only one thread may use a RingReader, only one a RingWriter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host/base/result.h"
#include "host/link/shm_ring_layout.h"

namespace zemra::link {

// Where a ring lies. REQUIRES: both pointers 64-byte aligned, control spans
// kRingControlBytes, data spans `capacity` bytes, capacity a power of two in
// [kMinRingCapacity, kMaxRingCapacity].
struct RingMemory {
  uint8_t* control = nullptr;
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
};

bool ValidRingCapacity(uint32_t capacity);
// The largest message a ring of this capacity carries.
inline uint32_t MaxRingMessage(uint32_t capacity) {
  const uint32_t room = capacity - static_cast<uint32_t>(sizeof(RingRecordHeader));
  return room < kMaxRingMessageBytes ? room : kMaxRingMessageBytes;
}

// How a sleeping side asks to be woken: on its doorbell's futex word or through its eventfd.
enum class WakeBy : uint32_t { None = 0, Futex = 1, Event = 2 };

class RingReader {
 public:
  explicit RingReader(RingMemory memory);
  // A reader that takes up where another stands: `from` bytes consumed already (a look of
  // the ring's maker at what its reader takes next, ring_peek.h). A `from` between two
  // records fails the reader.
  RingReader(RingMemory memory, uint64_t from);

  // The next message into *bytes and its tag into *tag: true when one was taken, false when
  // the ring is empty, an Error when the ring is bad.
  Result<bool> TryRead(std::vector<uint8_t>* bytes, uint32_t* tag);
  // The next message looked at where it lies, its tag and length checked and kept here: true
  // when one waits, false when the ring is empty, an Error when the ring is bad. The same
  // message is looked at until Release, with the tag and length first checked, whatever the
  // writer scribbles meanwhile; its bytes are the writer's until they are copied out.
  Result<bool> Peek(uint32_t* tag, uint32_t* length);
  // Copies `length` bytes of the peeked message from byte `from` of it; false (nothing
  // copied) when no message is peeked or the bytes lie outside it.
  bool CopyPeeked(uint32_t from, uint8_t* to, uint32_t length) const;
  // Gives the peeked message's place back to the writer.
  void Release();
  // True when the writer has published nothing more (or the ring is bad: nothing to read).
  bool Empty() const;
  bool Failed() const { return failed_; }

  // Asks the writer to wake this side after its next publish; fences. Look again after it.
  void Arm(WakeBy how);
  // Withdraws the arm; false when the writer has already taken it (a wake-up is on its way).
  bool Disarm();
  // The arm is still set: the writer has not taken it.
  bool Armed() const;
  // After a read: how the writer asked to be woken because it waited for room (None: it did
  // not, or the ring is still more than half full: waking it for every record freed would
  // make the two sides take turns record by record on one core), cleared for the next time.
  WakeBy TakeWriterArm();
  // The writer's arm is set: it waits for room, or is about to.
  bool WriterWaits() const;
  // The writer said it is done: nothing more will come.
  bool WriterClosed() const;
  // Says to the writer that nothing more will be read.
  void Close();

 private:
  Status Fail(const char* what);

  // Loads and checks the writer's head; false (failed) when it lies.
  bool LoadHead();

  RingMemory memory_;
  uint64_t tail_ = 0;      // ours; the shared copy is only for the writer
  uint64_t headSeen_ = 0;  // the last head checked: records up to it are read without a load
  bool failed_ = false;
  bool peeked_ = false;  // the record at tail_ was checked: its tag and length
  uint32_t peekedTag_ = 0;
  uint32_t peekedLength_ = 0;
};

class RingWriter {
 public:
  explicit RingWriter(RingMemory memory);

  // Appends one message: true when it is in the ring, false when the ring has no room for it
  // yet, an Error when it is larger than MaxRingMessage or the ring is bad.
  Result<bool> TryWrite(uint32_t tag, const uint8_t* bytes, uint32_t length);
  // The same message given in two parts (a frame's header and its payload), without joining
  // them first.
  Result<bool> TryWrite(uint32_t tag, std::span<const uint8_t> head, std::span<const uint8_t> tail);
  bool Failed() const { return failed_; }
  // True when a message of `length` bytes would fit now (false on a bad ring).
  bool HasRoom(uint32_t length) const;

  // After a write: how the reader asked to be woken (None: it does not sleep), cleared.
  WakeBy TakeReaderArm();
  // The same for a reader that armed with the fill mark: None while at most half the ring is
  // unread, which costs no look at the shared words while this side's own count says so.
  WakeBy TakeReaderArmPastMark();
  // Asks the reader to wake this side when it makes room; fences. Try again after it.
  void ArmForRoom(WakeBy how);
  bool DisarmForRoom();
  bool ReaderClosed() const;
  void Close();

 private:
  // Loads and checks the reader's tail; false (failed) when it lies.
  bool LoadTail() const;

  RingMemory memory_;
  uint64_t head_ = 0;              // ours; the shared copy is only for the reader
  mutable uint64_t tailSeen_ = 0;  // the last tail checked: room up to it needs no load
  mutable bool failed_ = false;
};

}  // namespace zemra::link
