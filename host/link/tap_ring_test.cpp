// Tap records through a ring: a Send's, a Call's and a reply's, whole, with or without their
// bytes as the kernel asked, and every record that lies about itself refused by the reading
// side.
#include "host/link/tap_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zemra::link {
namespace {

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
    Result<SharedMemory> memory = SharedMemory::Create("t", kTapRingBytes);
    ASSERT_TRUE(memory.ok());
    const RingMemory ring = DirectRingMemory(memory.value(), kTapRingCapacity);
    RingWriter writer(ring);
    RingReader reader(ring);
    std::vector<uint8_t> scratch;
    TapRecord record;
    const std::vector<uint8_t> none;
    ASSERT_TRUE(WriteTap(writer, good, false, withBytes ? bytes : none).value());
    ASSERT_TRUE(WriteTapReply(writer, goodReply, withBytes ? replyBytes : none).value());
    ASSERT_TRUE(WriteTap(writer, good, true, withBytes ? bytes : none).value());
    ASSERT_TRUE(ReadTap(reader, withBytes, scratch, &record).value());
    EXPECT_EQ(record.tag, kTapSendTag);
    EXPECT_EQ(std::memcmp(&record.header, &good, sizeof good), 0);
    EXPECT_EQ(record.bytes, withBytes ? bytes : none);
    ASSERT_TRUE(ReadTap(reader, withBytes, scratch, &record).value());
    EXPECT_EQ(record.tag, kTapReplyTag);
    EXPECT_EQ(std::memcmp(&record.reply, &goodReply, sizeof goodReply), 0);
    EXPECT_EQ(record.bytes, withBytes ? replyBytes : none);
    ASSERT_TRUE(ReadTap(reader, withBytes, scratch, &record).value());
    EXPECT_EQ(record.tag, kTapCallTag);
    EXPECT_EQ(record.bytes, withBytes ? bytes : none);
    EXPECT_FALSE(ReadTap(reader, withBytes, scratch, &record).value());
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SharedMemory> fresh = SharedMemory::Create("t", kTapRingBytes);
    ASSERT_TRUE(fresh.ok());
    const RingMemory bad = DirectRingMemory(fresh.value(), kTapRingCapacity);
    RingWriter badWriter(bad);
    RingReader badReader(bad);
    ASSERT_TRUE(
        badWriter.TryWrite(c.tag, c.raw.data(), static_cast<uint32_t>(c.raw.size())).value());
    std::vector<uint8_t> scratch;
    TapRecord record;
    EXPECT_FALSE(ReadTap(badReader, true, scratch, &record).ok());
  }
}

}  // namespace
}  // namespace zemra::link
