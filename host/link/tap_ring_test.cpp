// Tap records through a ring: a Send's, a Call's and a reply's, whole, with or without their
// bytes as the kernel asked, and every record that lies about itself refused by the reading
// side.
#include "host/link/tap_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "host/link/test_ring.h"

namespace zemra::link {
namespace {

// The bytes a record read left in the drain's buffer.
std::vector<uint8_t> BytesOf(const std::vector<uint8_t>& drained, const TapRecord& record) {
  return {drained.begin() + record.bytesAt, drained.begin() + record.bytesAt + record.byteCount};
}

template <class Header>
std::vector<uint8_t> Raw(const Header& header, size_t extra) {
  std::vector<uint8_t> raw(sizeof header + extra, 0xab);
  std::memcpy(raw.data(), &header, sizeof header);
  return raw;
}

TEST(TapRingTest, RecordsGoThroughWholeAndALyingOneFailsTheRing) {
  const TapRecordHeader good{-4, 0x101, 7, 3, 10, 20, 30};
  const TapReplyHeader goodReply{-4, 0x102, 0x101, 2, 25};
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const std::vector<uint8_t> replyBytes = {9, 8};
  for (const bool withBytes : {true, false}) {
    SCOPED_TRACE(withBytes ? "with bytes" : "without bytes");
    TestRing tap(kTapRingCapacity);
    RingWriter& writer = tap.writer;
    RingReader& reader = tap.reader;
    // One drain's buffer: each record's bytes after those of the records before it.
    std::vector<uint8_t> drained = {7};
    TapRecord record;
    const std::vector<uint8_t> none;
    ASSERT_TRUE(WriteTap(writer, good, false, withBytes ? bytes : none).value());
    ASSERT_TRUE(WriteTapReply(writer, goodReply, withBytes ? replyBytes : none).value());
    ASSERT_TRUE(WriteTap(writer, good, true, withBytes ? bytes : none).value());
    ASSERT_EQ(ReadTap(reader, withBytes, 5, drained, &record).value(), TapRead::Taken);
    EXPECT_EQ(record.tag, kTapSendTag);
    EXPECT_EQ(std::memcmp(&record.header, &good, sizeof good), 0);
    EXPECT_EQ(BytesOf(drained, record), withBytes ? bytes : none);
    const TapRecord send = record;
    ASSERT_EQ(ReadTap(reader, withBytes, 5, drained, &record).value(), TapRead::Taken);
    EXPECT_EQ(record.tag, kTapReplyTag);
    EXPECT_EQ(std::memcmp(&record.reply, &goodReply, sizeof goodReply), 0);
    EXPECT_EQ(BytesOf(drained, record), withBytes ? replyBytes : none);
    ASSERT_EQ(ReadTap(reader, withBytes, 5, drained, &record).value(), TapRead::Taken);
    EXPECT_EQ(record.tag, kTapCallTag);
    EXPECT_EQ(BytesOf(drained, record), withBytes ? bytes : none);
    EXPECT_EQ(ReadTap(reader, withBytes, 5, drained, &record).value(), TapRead::Empty);
    // What was read before stays where it was.
    EXPECT_EQ(drained[0], 7);
    EXPECT_EQ(BytesOf(drained, send), withBytes ? bytes : none);
    EXPECT_EQ(drained.size(), withBytes ? 1 + 2 * bytes.size() + replyBytes.size() : 1u);
  }

  auto with = [&](auto change) {
    TapRecordHeader header = good;
    change(header);
    return header;
  };
  struct Case {
    const char* what;
    uint32_t tag;
    std::vector<uint8_t> raw;
  } cases[] = {
      {"shorter than its header", 0, {1, 2, 3}},
      {"tagged as no tap record is", 3, Raw(good, 3)},
      {"a reply shorter than its header", kTapReplyTag, {1, 2, 3}},
      {"a reply with fewer bytes than its size", kTapReplyTag, Raw(goodReply, 1)},
      {"a reply with more bytes than its size", kTapReplyTag, Raw(goodReply, 3)},
      {"a reply larger than any message", kTapReplyTag,
       Raw(TapReplyHeader{-4, 0x102, 0x101, kMaxMessageBytes + 1, 25}, 0)},
      {"fewer bytes than its size", 0, Raw(good, 2)},
      {"more bytes than its size", 0, Raw(good, 4)},
      {"larger than a direct ring carries", 0,
       Raw(with([](TapRecordHeader& h) { h.size = kMaxDirectMessage + 1; }), 0)},
      {"sent after it began", 0, Raw(with([](TapRecordHeader& h) { h.sentNs = 21; }), 3)},
      {"ended before it began", 0, Raw(with([](TapRecordHeader& h) { h.endNs = 19; }), 3)},
      {"a Delivers record of another length", kTapDeliversTag, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRing bad(kTapRingCapacity);
    ASSERT_TRUE(
        bad.writer.TryWrite(c.tag, c.raw.data(), static_cast<uint32_t>(c.raw.size())).value());
    std::vector<uint8_t> drained;
    TapRecord record;
    EXPECT_FALSE(ReadTap(bad.reader, true, 5, drained, &record).ok());
    EXPECT_TRUE(drained.empty());
  }
}

// The unread bytes of a ring, from its shared words.
uint64_t Unread(const SharedMemory& memory) {
  auto& control = *reinterpret_cast<RingControl*>(memory.data());
  return std::atomic_ref<uint64_t>(control.head).load() -
         std::atomic_ref<uint64_t>(control.tail).load();
}

// A Delivers record past the Delivers the reader has heard end stays in the ring, and so
// does every record behind it, until the reader has heard them; one it has heard is taken.
TEST(TapRingTest, ADeliversRecordWaitsInTheRingUntilTheReaderHasHeardThatManyEnd) {
  TestRing tap(kTapRingCapacity);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const TapReplyHeader reply{-4, 0x102, 0x101, 0, 25};
  ASSERT_TRUE(WriteTapDelivers(tap.writer, 1).value());
  ASSERT_TRUE(WriteTap(tap.writer, {-4, 0x101, 1, 3, 10, 20, 30}, false, bytes).value());
  ASSERT_TRUE(WriteTapDelivers(tap.writer, 3).value());
  ASSERT_TRUE(WriteTapReply(tap.writer, reply, {}).value());
  ASSERT_TRUE(WriteTap(tap.writer, {-4, 0x101, 2, 3, 21, 22, 30}, true, bytes).value());
  struct Step {
    uint64_t heard;
    TapRead read;
    uint32_t tag;
    uint64_t delivers;  // of a Delivers record
  } steps[] = {
      {0, TapRead::Waits, kTapDeliversTag, 1},
      {0, TapRead::Waits, kTapDeliversTag, 1},
      {1, TapRead::Taken, kTapDeliversTag, 1},
      {1, TapRead::Taken, kTapSendTag, 0},
      {2, TapRead::Waits, kTapDeliversTag, 3},
      {3, TapRead::Taken, kTapDeliversTag, 3},
      {3, TapRead::Taken, kTapReplyTag, 0},
      {3, TapRead::Taken, kTapCallTag, 0},
      {3, TapRead::Empty, 0, 0},
  };
  std::vector<uint8_t> drained;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const uint64_t unread = Unread(tap.memory);
    const size_t drainedBefore = drained.size();
    TapRecord record;
    Result<TapRead> read = ReadTap(tap.reader, true, step.heard, drained, &record);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read.value(), step.read);
    if (step.read == TapRead::Empty) continue;
    EXPECT_EQ(record.tag, step.tag);
    if (step.tag == kTapDeliversTag) {
      EXPECT_EQ(record.delivers, step.delivers);
    }
    EXPECT_EQ(Unread(tap.memory) == unread, step.read == TapRead::Waits);
    const bool message = step.tag == kTapSendTag || step.tag == kTapCallTag;
    EXPECT_EQ(drained.size() - drainedBefore, message ? bytes.size() : 0u);
  }
}

// The kernel's side of the wake rule, played here: it drains only when woken, re-arming first.
// A writer that goes on for several rings' worth is told to wake it once each time the ring
// passes half full, never below that, and so never finds the ring full; every record comes out
// once and in order.
TEST(TapRingTest, AWriterWakesItsReaderOnceEachTimeTheRingPassesHalfFull) {
  TestRing tap(kTapRingCapacity);
  RingWriter& writer = tap.writer;
  RingReader& reader = tap.reader;
  const std::vector<uint8_t> bytes(100, 0x5a);
  const uint64_t recordBytes = RingRecordBytes(sizeof(TapRecordHeader) + bytes.size());
  uint32_t written = 0;
  auto write = [&] {
    const TapRecordHeader header{4, 0x101, ++written, 100, 1, 2, 3};
    return WriteTap(writer, header, false, bytes).value();
  };
  // A reader that has not armed is never woken.
  while (Unread(tap.memory) + recordBytes <= kTapRingCapacity * 3 / 4) {
    ASSERT_TRUE(write());
    ASSERT_EQ(writer.TakeReaderArmPastMark(), WakeBy::None);
  }
  uint32_t read = 0;
  std::vector<uint8_t> drained;
  auto drain = [&] {
    if (!reader.Armed()) reader.Arm(WakeBy::Event);
    TapRecord record;
    drained.clear();
    for (;;) {
      Result<TapRead> taken = ReadTap(reader, true, 0, drained, &record);
      ASSERT_TRUE(taken.ok());
      if (taken.value() == TapRead::Empty) break;
      ASSERT_EQ(record.header.pairSeq, ++read);
      ASSERT_EQ(BytesOf(drained, record), bytes);
    }
  };
  drain();
  ASSERT_EQ(read, written);
  uint32_t wakes = 0;
  const uint32_t before = written;
  while (written - before < 4 * kTapRingCapacity / recordBytes) {
    ASSERT_TRUE(write()) << "the ring filled at record " << written;
    if (writer.TakeReaderArmPastMark() == WakeBy::None) continue;
    ++wakes;
    EXPECT_GT(Unread(tap.memory), kTapRingCapacity / 2) << written;
    // Once: the records after it, before the drain, wake nobody.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(write());
      EXPECT_EQ(writer.TakeReaderArmPastMark(), WakeBy::None);
    }
    drain();
  }
  EXPECT_GE(wakes, 7u);  // four rings' worth, half a ring each
  drain();
  EXPECT_EQ(read, written);
}

}  // namespace
}  // namespace zemra::link
