/*
 * Drives a ring's writer and reader against each other in heap memory on one thread, so that the
 * outcome of a step follows from the order of the calls alone. Some tests pin the record layout,
 * the wrap, peeking and the bounds on size and room. Others write over the shared words or a
 * record behind one side's back and expect that side to answer with an Error and stay failed, or
 * to ignore an arm it does not know. Both ends keep private indices that start at zero, so ring,
 * writer and reader are built afresh together.
 */
#include "host/link/shm_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zemra::link {
namespace {

// A ring in ordinary memory, each part its own allocation, so that ASan reports any byte
// touched outside it.
struct TestRing {
  // The trailing () zeroes both parts: a new writer and reader count from 0, so the shared head
  // and tail must start there too. memory is declared last because its initializer reads the two
  // pointers.
  explicit TestRing(uint32_t capacity)
      : control(new (std::align_val_t{64}) uint8_t[kRingControlBytes]()),
        data(new (std::align_val_t{64}) uint8_t[capacity]()),
        memory{control.get(), data.get(), capacity} {}
  // Memory from the aligned new has to go back through the aligned delete, which unique_ptr's
  // default deleter would not call.
  struct Free {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  // Changes the shared word only; the writer's private index keeps its value. A plain copy will
  // do, since no other thread looks at the ring.
  void SetHead(uint64_t head) {
    std::memcpy(control.get() + offsetof(RingControl, head), &head, 8);
  }
  void SetTail(uint64_t tail) {
    std::memcpy(control.get() + offsetof(RingControl, tail), &tail, 8);
  }
  // The offset is a place in the data, not a running count: no wrap is applied, so it must not
  // exceed capacity - 8. The record counts as published only once the head covers it.
  void SetRecord(uint64_t offset, uint32_t length, uint32_t tag) {
    const RingRecordHeader header{length, tag};
    std::memcpy(data.get() + offset, &header, sizeof header);
  }
  std::unique_ptr<uint8_t[], Free> control;
  std::unique_ptr<uint8_t[], Free> data;
  RingMemory memory;
};

// The returned temporary lives to the end of the full expression, so its data() may be passed
// straight to TryWrite but not kept.
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The header takes 8 bytes and the 3 bytes of text are padded to 8, so the head moves from 0 to
// 16.
TEST(ShmRing, RecordIsLengthTagBytesPaddedToEightAndHeadCountsIt) {
  TestRing ring(64);
  RingWriter writer(ring.memory);
  ASSERT_TRUE(writer.TryWrite(7, Bytes("abc").data(), 3).value());
  const uint8_t expected[] = {3, 0, 0, 0, 7, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(0, std::memcmp(ring.data.get(), expected, sizeof expected));
  uint64_t head;
  std::memcpy(&head, ring.control.get(), sizeof head);
  EXPECT_EQ(16u, head);
}

TEST(ShmRing, MessagesOfEveryLengthComeOutInOrderAcrossTheWrap) {
  TestRing ring(256);
  RingWriter writer(ring.memory);
  RingReader reader(ring.memory);
  std::vector<uint8_t> got;
  uint32_t tag = 0;
  for (uint32_t n = 0; n < 500; ++n) {
    // Lengths run from 0 to 248, the most that 256 bytes carry beside a header. Each message is
    // read before the next is written, so even a record of 256 bytes finds room, while the
    // shifting start makes payloads wrap at different places.
    std::vector<uint8_t> message(n % (MaxRingMessage(256) + 1));
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(n + i);
    ASSERT_TRUE(writer.TryWrite(n, message.data(), static_cast<uint32_t>(message.size())).value());
    ASSERT_TRUE(reader.TryRead(&got, &tag).value()) << n;
    ASSERT_EQ(n, tag);
    ASSERT_EQ(message, got) << n;
  }
  EXPECT_FALSE(reader.TryRead(&got, &tag).value());
}

// A peeked message stays where it lies, looked at with the length first checked, until it is
// released; only its own bytes can be copied out of it.
TEST(ShmRing, APeekedMessageStaysUntilReleasedAndOnlyItsBytesCopyOut) {
  TestRing ring(64);
  RingWriter writer(ring.memory);
  RingReader reader(ring.memory);
  uint8_t to[16] = {};
  // No bytes from 0 would fit any message, so only the lack of a peeked one can refuse this.
  EXPECT_FALSE(reader.CopyPeeked(0, to, 0));  // nothing peeked
  ASSERT_TRUE(writer.TryWrite(5, Bytes("abcdefgh").data(), 8).value());
  ASSERT_TRUE(writer.TryWrite(6, Bytes("ij").data(), 2).value());
  uint32_t tag = 0;
  uint32_t length = 0;
  ASSERT_TRUE(reader.Peek(&tag, &length).value());
  EXPECT_EQ(5u, tag);
  EXPECT_EQ(8u, length);
  ring.SetRecord(0, 40, 9);  // the writer lies about it after the look
  ASSERT_TRUE(reader.Peek(&tag, &length).value());
  EXPECT_EQ(5u, tag);
  EXPECT_EQ(8u, length);
  // {8, 0} is the empty range at the very end and is allowed; {9, 0} starts past it. For {4,
  // 0xfffffffe} a 32-bit sum would wrap to 2 and seem to lie within the 8 bytes.
  struct Case {
    uint32_t from;
    uint32_t length;
    bool copies;
  } cases[] = {{0, 8, true},  {3, 5, true},  {8, 0, true},
               {0, 9, false}, {9, 0, false}, {4, 0xfffffffeu, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.copies, reader.CopyPeeked(c.from, to, c.length)) << c.from << "+" << c.length;
  }
  ASSERT_TRUE(reader.CopyPeeked(2, to, 4));
  EXPECT_EQ(0, std::memcmp(to, "cdef", 4));
  // Release steps by the length first checked, 8 + 8 = 16 bytes, to where the second record
  // starts. Going by the scribbled 40 it would step 48, past the head at 32.
  reader.Release();
  ASSERT_TRUE(reader.Peek(&tag, &length).value());  // the next, after the length first checked
  EXPECT_EQ(6u, tag);
  EXPECT_EQ(2u, length);
}

TEST(ShmRing, FullRingSaysFullUntilTheReaderMakesRoom) {
  TestRing ring(64);
  RingWriter writer(ring.memory);
  RingReader reader(ring.memory);
  const std::vector<uint8_t> message(24);  // 32 bytes a record: two fill the ring
  ASSERT_TRUE(writer.TryWrite(1, message.data(), 24).value());
  ASSERT_TRUE(writer.TryWrite(2, message.data(), 24).value());
  // Even an empty message needs 8 bytes for its header, and two records of 32 leave none.
  EXPECT_FALSE(writer.HasRoom(0));
  EXPECT_FALSE(writer.TryWrite(3, message.data(), 24).value());
  std::vector<uint8_t> got;
  uint32_t tag;
  ASSERT_TRUE(reader.TryRead(&got, &tag).value());
  EXPECT_TRUE(writer.TryWrite(3, message.data(), 24).value());
}

TEST(ShmRing, MessageLargerThanTheRingAllowsIsRefusedAndTheRingGoesOn) {
  TestRing ring(64);
  RingWriter writer(ring.memory);
  const std::vector<uint8_t> message(57);
  EXPECT_EQ(56u, MaxRingMessage(64));
  // An oversized message is an Error of this call only: the writer does not fail, and 56 bytes,
  // which with the header fill the ring exactly, still go in.
  EXPECT_FALSE(writer.TryWrite(1, message.data(), 57).ok());
  EXPECT_TRUE(writer.TryWrite(1, message.data(), 56).value());
  EXPECT_EQ(kMaxFrameBytes, MaxRingMessage(kMaxRingCapacity));
}

TEST(ShmRing, ReaderReportsEveryLieOfTheWriterAndStaysFailed) {
  struct Case {
    const char* name;
    std::function<void(TestRing&)> scribble;  // on a ring that had one 8-byte message read
  };
  // The message already read puts the reader at 16, so a head may be 16 to 80 in steps of 8; 1016,
  // 8, 20 and 28 all break that. The length cases have a good head and a bad record: 9 bytes need
  // 8 + 16 = 24 where 16 are published, 57 need 72 where 64 are. Rounding 0xffffffff up to 8 in 32
  // bits would wrap to 0 and pass for a bare header, so the sum has to be made in 64 bits.
  const Case cases[] = {
      {"head far past the ring", [](TestRing& r) { r.SetHead(16 + 1000); }},
      {"head behind the tail", [](TestRing& r) { r.SetHead(8); }},
      {"head splits a header", [](TestRing& r) { r.SetHead(16 + 4); }},
      {"head not on a record edge", [](TestRing& r) { r.SetHead(16 + 12); }},
      {"length past what was published", [](TestRing& r) { r.SetRecord(16, 9, 0), r.SetHead(32); }},
      {"length past the ring", [](TestRing& r) { r.SetRecord(16, 57, 0), r.SetHead(16 + 64); }},
      {"length of four gigabytes",
       [](TestRing& r) { r.SetRecord(16, 0xffffffffu, 0), r.SetHead(16 + 64); }},
  };
  for (const Case& c : cases) {
    TestRing ring(64);
    RingWriter writer(ring.memory);
    RingReader reader(ring.memory);
    std::vector<uint8_t> got;
    uint32_t tag;
    ASSERT_TRUE(writer.TryWrite(0, Bytes("12345678").data(), 8).value());
    ASSERT_TRUE(reader.TryRead(&got, &tag).value());
    c.scribble(ring);
    EXPECT_FALSE(reader.TryRead(&got, &tag).ok()) << c.name;
    EXPECT_TRUE(reader.Failed()) << c.name;
    EXPECT_TRUE(reader.Empty()) << c.name;
    c.scribble(ring);
    // This head equals the reader's own tail, so a reader that forgot its failure would report an
    // empty ring instead of an Error.
    ring.SetHead(16);  // even a head that is right again
    EXPECT_FALSE(reader.TryRead(&got, &tag).ok()) << c.name;
  }
}

TEST(ShmRing, WriterReportsATailThatLiesWhenItNeedsRoom) {
  // The head is 64 and the last tail seen is 0: 100 and 1000000 lie past the head, while 4 lies
  // between the two but is no multiple of 8, so no record ends there.
  const uint64_t lies[] = {100, 4, 1000000};
  for (uint64_t tail : lies) {
    TestRing ring(64);
    RingWriter writer(ring.memory);
    // The ring must be full first: while the last tail seen leaves room enough, the writer does
    // not load the shared one and would not notice the lie.
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(writer.TryWrite(0, Bytes("12345678").data(), 8).value());  // head 64: full
    }
    ring.SetTail(tail);
    EXPECT_FALSE(writer.TryWrite(0, Bytes("x").data(), 1).ok()) << tail;
    EXPECT_TRUE(writer.Failed()) << tail;
    EXPECT_FALSE(writer.HasRoom(0)) << tail;
  }
}

TEST(ShmRing, AnArmIsTakenOnceAndAnArmTakenCannotBeWithdrawn) {
  TestRing ring(64);
  RingWriter writer(ring.memory);
  RingReader reader(ring.memory);
  EXPECT_EQ(WakeBy::None, writer.TakeReaderArm());
  reader.Arm(WakeBy::Event);
  EXPECT_EQ(WakeBy::Event, writer.TakeReaderArm());
  EXPECT_EQ(WakeBy::None, writer.TakeReaderArm());
  EXPECT_FALSE(reader.Disarm());
  reader.Arm(WakeBy::Futex);
  EXPECT_TRUE(reader.Disarm());
  EXPECT_EQ(WakeBy::None, writer.TakeReaderArm());
  EXPECT_FALSE(reader.WriterWaits());
  writer.ArmForRoom(WakeBy::Futex);
  EXPECT_TRUE(reader.WriterWaits());  // a look takes nothing
  // TakeWriterArm holds an arm back while the ring is more than half full; this one is empty, so
  // the arm is handed over at once.
  EXPECT_EQ(WakeBy::Futex, reader.TakeWriterArm());
  EXPECT_FALSE(reader.WriterWaits());
  // An arm word the other side scribbled asks for nothing.
  const uint32_t garbage = 77;
  // 77 is none of WakeBy's values 0, 1 and 2, so it has to come out as None and not be cast into a
  // WakeBy.
  std::memcpy(ring.control.get() + offsetof(RingControl, readerWaits), &garbage, 4);
  EXPECT_EQ(WakeBy::None, writer.TakeReaderArm());
}

TEST(ShmRing, ClosingIsSeenByTheOtherSide) {
  TestRing ring(64);
  RingWriter writer(ring.memory);
  RingReader reader(ring.memory);
  EXPECT_FALSE(reader.WriterClosed());
  EXPECT_FALSE(writer.ReaderClosed());
  writer.Close();
  reader.Close();
  EXPECT_TRUE(reader.WriterClosed());
  EXPECT_TRUE(writer.ReaderClosed());
}

}  // namespace
}  // namespace zemra::link
