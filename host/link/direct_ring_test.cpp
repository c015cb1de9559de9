#include "host/link/direct_ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/link/test_ring.h"

namespace zemra::link {
namespace {

// A ring's memory file as a receiver's host gets it, and what it does with each it must
// refuse: the capacity is the frame's, and only a sealed file of exactly that ring's size maps.
TEST(DirectRingTest, ARingHandedOverMapsOnlyWithAValidCapacityAndItsOwnFile) {
  struct Case {
    const char* what;
    std::function<int()> file;  // the descriptor handed over, or -1
    uint32_t capacity;
    bool maps;
  } cases[] = {
      {"a ring of the kernel's size",
       [] { return dup(SharedMemory::Create("t", kDirectRingBytes).value().fd()); },
       kDirectRingCapacity, true},
      {"a capacity not a power of two",
       [] { return dup(SharedMemory::Create("t", kRingControlBytes + 3000).value().fd()); }, 3000,
       false},
      {"a capacity of nothing",
       [] { return dup(SharedMemory::Create("t", kRingControlBytes).value().fd()); }, 0, false},
      {"a capacity beyond the file",
       [] { return dup(SharedMemory::Create("t", kDirectRingBytes).value().fd()); },
       kDirectRingCapacity * 2, false},
      {"a file without seals",
       [] {
         const int fd = memfd_create("t", MFD_CLOEXEC);
         if (ftruncate(fd, kDirectRingBytes) != 0) return -1;
         return fd;
       },
       kDirectRingCapacity, false},
      {"no file", [] { return -1; }, kDirectRingCapacity, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.file();
    Result<SharedMemory> mapped = MapDirectRing(fd, c.capacity);
    EXPECT_EQ(mapped.ok(), c.maps);
    if (mapped.ok()) {
      EXPECT_EQ(mapped.value().fd(), -1);  // only the mapping is kept
    }
    if (fd >= 0) close(fd);
  }
}

// A record's message as the receiver takes it out of the ring.
std::vector<uint8_t> Take(RingReader& reader, const DirectRecord& record) {
  std::vector<uint8_t> message(record.size);
  TakeDirectMessage(reader, record, message.data());
  return message;
}

// Records go through whole, each with its header's words; a record is looked at in its ring
// until it is taken, and the kernel sees it there until then; a record too short for its
// header or with a tag fails the ring; the kernel sees records until the reader takes them or
// drops the ring.
TEST(DirectRingTest, RecordsCarryTheirWordsAndABrokenOneFailsTheRing) {
  Result<SharedMemory> memory = SharedMemory::Create("t", kDirectRingBytes);
  ASSERT_TRUE(memory.ok());
  const RingMemory ring = DirectRingMemory(memory.value(), kDirectRingCapacity);
  RingWriter writer(ring);
  RingReader reader(ring);
  DirectRecord record;
  const std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(RingHoldsRecords(ring.control, ring.capacity));
  ASSERT_TRUE(WriteDirect(writer, {-4, 7, 123456789012, 11, 12}, bytes).value());
  EXPECT_TRUE(RingHoldsRecords(ring.control, ring.capacity));
  ASSERT_TRUE(PeekDirect(reader, &record).value());
  ASSERT_TRUE(PeekDirect(reader, &record).value());  // the same, still in the ring
  EXPECT_TRUE(RingHoldsRecords(ring.control, ring.capacity));
  EXPECT_EQ(record.selector, -4);
  EXPECT_EQ(record.pairSeq, 7u);
  EXPECT_EQ(record.stampNs, 123456789012u);
  EXPECT_EQ(record.framesBefore, 11u);
  EXPECT_EQ(record.written, 12u);
  EXPECT_EQ(Take(reader, record), bytes);
  EXPECT_FALSE(RingHoldsRecords(ring.control, ring.capacity));
  EXPECT_FALSE(PeekDirect(reader, &record).value());
  ASSERT_TRUE(WriteDirectCall(writer, {5, 8, 1, 0, 0}, {64, 3}, bytes).value());
  ASSERT_TRUE(PeekDirect(reader, &record).value());
  EXPECT_TRUE(record.call);
  EXPECT_EQ(record.replyCapacity, 64u);
  EXPECT_EQ(record.callSeq, 3u);
  EXPECT_EQ(Take(reader, record), bytes);

  struct Case {
    const char* what;
    uint32_t tag;
    std::vector<uint8_t> raw;
  } cases[] = {
      {"shorter than its header", 0, {1, 2, 3}},
      {"tagged as no direct record is", 3, std::vector<uint8_t>(sizeof(DirectRecordHeader), 0)},
      {"a Call shorter than its words", kDirectCallTag,
       std::vector<uint8_t>(sizeof(DirectRecordHeader), 0)},
      {"a reply in a direct ring", kDirectReplyTag,
       std::vector<uint8_t>(sizeof(DirectRecordHeader) + sizeof(DirectCallWords), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SharedMemory> fresh = SharedMemory::Create("t", kDirectRingBytes);
    ASSERT_TRUE(fresh.ok());
    const RingMemory bad = DirectRingMemory(fresh.value(), kDirectRingCapacity);
    RingWriter badWriter(bad);
    RingReader badReader(bad);
    ASSERT_TRUE(
        badWriter.TryWrite(c.tag, c.raw.data(), static_cast<uint32_t>(c.raw.size())).value());
    EXPECT_FALSE(PeekDirect(badReader, &record).ok());
    EXPECT_FALSE(RingHoldsRecords(bad.control, bad.capacity));  // taken out, never to run
  }
  // A reader that dropped its ring leaves nothing in it that counts.
  ASSERT_TRUE(WriteDirect(writer, {4, 8, 0, 0, 0}, bytes).value());
  EXPECT_TRUE(RingHoldsRecords(ring.control, ring.capacity));
  reader.Close();
  EXPECT_FALSE(RingHoldsRecords(ring.control, ring.capacity));
}

// The receiver keeps the words it looked at (PeekDirect copies them out) and takes the length
// it checked: a writer that scribbles on a record after it was looked at, on its words, its
// length or its bytes, changes neither, and the tail moves by what was checked. Records wrap at the
// ring's end, and one larger than the ring's half (which no honest sender writes) comes out whole
// as well.
TEST(DirectRingTest, WhatTheReaderCheckedStaysWhateverTheWriterScribblesAfter) {
  constexpr uint32_t kCapacity = 256;
  auto control = std::make_unique<uint8_t[]>(kRingControlBytes);
  auto data = std::make_unique<uint8_t[]>(kCapacity);
  const RingMemory ring{control.get(), data.get(), kCapacity};
  RingWriter writer(ring);
  RingReader reader(ring);
  DirectRecord record;
  // 8 + 72 bytes of ring a record: the fourth wraps, and the fifth, of 180, is more than half.
  for (uint32_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes(n < 4 ? 72 - sizeof(DirectRecordHeader) : 180);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(n * 31 + i);
    ASSERT_TRUE(
        WriteDirect(writer, {static_cast<int32_t>(10 + n), n, 1000 + n, 0, 0}, bytes).value());
    ASSERT_TRUE(PeekDirect(reader, &record).value());
    const uint64_t at = (n < 4 ? n * 80 : 4 * 80) % kCapacity;  // where its ring header lies
    // Both headers and the message's first 8 bytes.
    constexpr size_t kScribbled = sizeof(RingRecordHeader) + sizeof(DirectRecordHeader) + 8;
    for (uint64_t i = 0; i < kScribbled; ++i) data[(at + i) % kCapacity] = 0xee;
    EXPECT_EQ(record.selector, static_cast<int32_t>(10 + n));
    EXPECT_EQ(record.pairSeq, n);
    EXPECT_EQ(record.stampNs, 1000u + n);
    ASSERT_EQ(record.size, bytes.size());
    std::vector<uint8_t> expected = bytes;
    std::fill(expected.begin(), expected.begin() + 8, 0xee);  // the writer's own bytes: its word
    EXPECT_EQ(Take(reader, record), expected);
    EXPECT_FALSE(reader.Failed());
    EXPECT_FALSE(PeekDirect(reader, &record).value());  // the tail moved by what was checked
  }
}

// A reply goes through with its words; a record of another kind, or one too short for a
// reply's header, fails the reply ring.
TEST(DirectRingTest, RepliesCarryTheirWordsAndAnythingElseFailsTheReplyRing) {
  TestRing test(kReplyRingCapacity);
  RingWriter& writer = test.writer;
  RingReader& reader = test.reader;
  std::vector<uint8_t> scratch;
  DirectReply reply;
  const std::vector<uint8_t> bytes = {9, 8};
  ASSERT_TRUE(WriteReply(writer, {4, 0, 10, 33}, bytes).value());
  ASSERT_TRUE(ReadReply(reader, scratch, &reply).value());
  EXPECT_EQ(reply.header.callSeq, 4u);
  EXPECT_EQ(reply.header.replySize, 10u);
  EXPECT_EQ(reply.header.framesBefore, 33u);
  EXPECT_EQ(reply.bytes, bytes);
  EXPECT_FALSE(ReadReply(reader, scratch, &reply).value());
  struct Case {
    const char* what;
    uint32_t tag;
    size_t size;
  } cases[] = {
      {"a Send record", kDirectSendTag, sizeof(DirectReplyHeader)},
      {"shorter than a reply's header", kDirectReplyTag, sizeof(DirectReplyHeader) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRing bad(kReplyRingCapacity);
    const std::vector<uint8_t> raw(c.size, 0);
    ASSERT_TRUE(bad.writer.TryWrite(c.tag, raw.data(), static_cast<uint32_t>(raw.size())).value());
    EXPECT_FALSE(ReadReply(bad.reader, scratch, &reply).ok());
  }
}

// The waiting word keeps its three parts, and a word of number 0 waits on nobody.
TEST(DirectRingTest, TheWaitingWordKeepsTargetNumberAndRoad) {
  for (const Waiting w : {Waiting{0x101, 1, false}, Waiting{kNoOID, kMaxWaitNumber, true}}) {
    const std::optional<Waiting> back = UnpackWaiting(PackWaiting(w));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->target, w.target);
    EXPECT_EQ(back->number, w.number);
    EXPECT_EQ(back->direct, w.direct);
  }
  EXPECT_FALSE(UnpackWaiting(0).has_value());
  EXPECT_FALSE(UnpackWaiting(PackWaiting({0x101, 0, true})).has_value());
}

}  // namespace
}  // namespace zemra::link
