// The replay channels' bytes: a layout frozen by real bytes, and decoders that refuse a record
// whose sizes do not add up.
#include "host/record/replay_records.h"

#include <gtest/gtest.h>

namespace zemra::record {
namespace {

TEST(ReplayRecordsTest, AMessageWithARegionHasTheseBytes) {
  // Size and regionCount are given as 0; the 2 and the 1 in the expected bytes come from the
  // encoder.
  const ReplayMessageHead head{1, 2, 3, 4, 0x101, 0x102, -1, 0, 0, 5};
  const uint8_t bytes[] = {0xaa, 0xbb};
  const std::vector<ReplayRegion> regions = {{9, {0xcc}}};
  const std::vector<uint8_t> encoded = EncodeReplayMessage(head, bytes, regions);
  // 67 bytes: a 56-byte head, 2 of message, an 8-byte region head and 1 of contents. The selector
  // -1 shows up as four 0xff bytes.
  const std::vector<uint8_t> expected = {
      1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0,    0,    0, 0, 0, 0, 3, 0,    0,    0,    0,    0, 0,
      0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 1,    0,    0, 2, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 2, 0,
      0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0xaa, 0xbb, 9, 0, 0, 0, 1, 0,    0,    0,    0xcc};
  EXPECT_EQ(encoded, expected);
  const std::optional<ReplayMessage> decoded = DecodeReplayMessage(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->head.selector, -1);
  EXPECT_EQ(decoded->regions.at(0).handle, 9u);
  EXPECT_EQ(decoded->head.flags, 5u);
}

TEST(ReplayRecordsTest, AnOperationHasTheseBytes) {
  // The braces fill only the first two words and the first two args; the other four of each are
  // zero.
  ReplayOperationHead head{1, 2, 0x103, 27, kReplayOperationTold, -4, {7, 8}, 0, {9, 10}, 0, 0};
  const std::vector<uint8_t> encoded =
      EncodeReplayOperation(head, std::vector<uint8_t>{0xee}, std::vector<uint8_t>{'o', 'k'});
  // 88 bytes of head, 1 of payload and 2 of request. Starting from zeros also pins each byte not
  // set below, such as the unused words and the reserved field.
  std::vector<uint8_t> expected(91, 0);
  expected[0] = 1;
  expected[8] = 2;
  expected[16] = 3, expected[17] = 1;  // oid
  expected[20] = 27;                   // op
  expected[22] = 1;                    // flags
  expected[24] = 0xfc, expected[25] = expected[26] = expected[27] = 0xff;
  expected[28] = 7, expected[32] = 8;   // words
  expected[52] = 1;                     // payloadSize
  expected[56] = 9, expected[60] = 10;  // args
  expected[80] = 2;                     // requestSize
  expected[88] = 0xee;
  expected[89] = 'o', expected[90] = 'k';
  EXPECT_EQ(encoded, expected);
  const std::optional<ReplayOperation> decoded = DecodeReplayOperation(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->head.args[1], 10u);
  EXPECT_EQ(decoded->payload, std::vector<uint8_t>{0xee});
  EXPECT_EQ(decoded->request, (std::vector<uint8_t>{'o', 'k'}));
}

TEST(ReplayRecordsTest, DecodersRefuseSizesThatDoNotAddUp) {
  const std::vector<uint8_t> message =
      EncodeReplayMessage({}, std::vector<uint8_t>{1, 2, 3}, std::vector<ReplayRegion>{{5, {4}}});
  const std::vector<uint8_t> reply = EncodeReplayReply({}, std::vector<uint8_t>{1, 2});
  const std::vector<uint8_t> operation =
      EncodeReplayOperation({}, std::vector<uint8_t>{1}, std::vector<uint8_t>{2});
  // The whole records must decode first, or the refusals below would prove nothing about the cuts.
  ASSERT_TRUE(DecodeReplayMessage(message) && DecodeReplayReply(reply) &&
              DecodeReplayOperation(operation));
  // The message ends in an 8-byte region head and 1 byte of contents, so a cut of 1 loses the
  // contents and cuts of 2 to 8 reach into the region head.
  for (size_t cut = 1; cut <= 8; ++cut) {
    EXPECT_FALSE(DecodeReplayMessage({message.data(), message.size() - cut})) << cut;
    // The reply's body is 2 bytes, so the cut is capped there and the head stays whole.
    EXPECT_FALSE(DecodeReplayReply({reply.data(), reply.size() - std::min<size_t>(cut, 2)}));
    EXPECT_FALSE(DecodeReplayOperation({operation.data(), operation.size() - 1}));
  }
  std::vector<uint8_t> longer = reply;
  // Here the sizes all fit and only the end-of-record check can refuse.
  longer.push_back(0);
  EXPECT_FALSE(DecodeReplayReply(longer));
  std::vector<uint8_t> lyingCount = message;
  // The low byte of the count goes from 1 to 255; the decoder reads the one real region and then
  // fails on the head of a second.
  lyingCount[48] = 0xff;  // regionCount
  EXPECT_FALSE(DecodeReplayMessage(lyingCount));
}

}  // namespace
}  // namespace zemra::record
