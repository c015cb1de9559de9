// Real bytes of every layout: a moved field or a wrong length fails here first.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/comm_test_support.h"
#include "comm/control_messages.h"
#include "comm/data_messages.h"
#include "runtime/wire.h"

namespace {

using commtest::Bytes;
using commtest::Words;

// Returns all bytes of a layout, unused array slots included; the tests cut those off with Prefix.
template <typename Layout>
Bytes BytesOf(const Layout& layout) {
  Bytes bytes(sizeof layout);
  StoreLayout(bytes.data(), layout);
  return bytes;
}

// n must not exceed the size of bytes, since the end iterator is not checked.
Bytes Prefix(const Bytes& bytes, size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + n);
}

// Neighbouring fields get different values, so that two swapped fields change the bytes.
TEST(MessageLayout, FixedWordsLandAtTheirOffsets) {
  // The four letters of the name are read as one little-endian word: 6e 61 6d 65 becomes
  // 0x656d616e.
  ControlMessage control{12, 7, {0x11, 4}, 2, 3, 9, "name"};
  ControlReplyMessage reply{13, 19, {0x22, 5}, -1};
  ORegionNotifyMessage notify{};
  notify.type = 262;
  notify.subject = {0x33, 6};
  notify.dataCount = 1;
  // Shares a word with dataCount: -2 is 0xfffe in the upper half and 1 is in the lower, giving
  // 0xfffe0001.
  notify.numOfUnits = -2;
  notify.entries[0] = {0xa1, 0xa2, 0xa3, 0xa4};
  OReadyMessage ready{261, 3, {0x44, 7}, 1, {0xb1}};
  OReadyMessageV10 readyV10{14, 4, {0x55, 8}, 1, {{0xc1, 0xc2}}};

  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  } cases[] = {
      {"control", Prefix(BytesOf(control), 32), Words({12, 7, 0x11, 4, 2, 3, 9, 0x656d616e})},
      {"reply", BytesOf(reply), Words({13, 19, 0x22, 5, 0xffffffff})},
      {"region notify", Prefix(BytesOf(notify), 32),
       Words({262, 0x33, 6, 0xfffe0001, 0xa1, 0xa2, 0xa3, 0xa4})},
      {"ready", Prefix(BytesOf(ready), 24), Words({261, 3, 0x44, 7, 1, 0xb1})},
      {"ready v10", Prefix(BytesOf(readyV10), 28), Words({14, 4, 0x55, 8, 1, 0xc1, 0xc2})},
      {"preset reply", BytesOf(PresetControlReply()), Words({13, 1, 0xffffffff, 0xffffffff, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // With one entry each, the lengths are 16 + 16, 20 + 4 and 20 + 8.
  EXPECT_EQ(notify.Length(), 32u);
  EXPECT_EQ(ready.Length(), 24u);
  EXPECT_EQ(readyV10.Length(), 28u);
}

TEST(MessageLayout, NotifyV10EntriesGoBackToBackUntilTheAreaIsFull) {
  ONotifyMessage message{15, {0x66, 9}, 0, 0, {}};
  for (uint32_t i = 0; i < 19; ++i) ASSERT_EQ(message.SetData({0x100 + i, 16 * i}), StatusOk);
  EXPECT_EQ(message.EntryCount(), 19);
  EXPECT_EQ(message.Length(), 20u + 19 * 12);
  const Bytes bytes = BytesOf(message);
  // 44 bytes cover the 20-byte head and two entries of 12. The word 228 is usedBytes, 19 * 12, and
  // each entry starts with kind 2.
  EXPECT_EQ(Prefix(bytes, 44), Words({15, 0x66, 9, 19, 228, 2, 0x100, 0, 2, 0x101, 16}));

  testkit::StdoutCapture out;
  EXPECT_EQ(message.SetData({1, 1}), StatusTooLarge);
  EXPECT_EQ(out.Lines(), (std::vector<std::string>{"Error ! OSubject::ONotifyMessage::SetData()",
                                                   "\tData size exceeded message size."}));
  // A refused entry must leave the counters and the data area as they were.
  EXPECT_EQ(BytesOf(message), bytes);
}

}  // namespace
