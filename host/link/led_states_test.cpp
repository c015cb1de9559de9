/*
 * Checks the LED payload codec from both sides: AppendLedState must yield exact bytes, and
 * DecodeLedStates must give the same states back in order or refuse the payload as a whole.
 * Expected and malformed payloads are put together word by word with a local helper, so the layout
 * is checked independently of the encoder.
 */
#include "host/link/led_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zemra::link {
namespace {

// Writes each word low byte first, so 2 becomes 02 00 00 00, then the tail with no length of its
// own. A caller can thus state a locatorSize that disagrees with the bytes that follow.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words, std::string tail = "") {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

TEST(LedStates, RecordsHaveTheBytesTheKernelReadsAndComeBackInTheirOrder) {
  std::vector<uint8_t> payload;
  AppendLedState(&payload, 2, 1, "l3");
  AppendLedState(&payload, -1, 0, "");
  std::vector<uint8_t> expected = Bytes({2, 1, 2}, "l3");
  // Index -1 travels as its two's complement bit pattern; an empty locator leaves a record of the
  // 12 header bytes alone.
  const std::vector<uint8_t> second = Bytes({0xffffffffu, 0, 0});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(payload, expected);
  Result<std::vector<LedState>> decoded = DecodeLedStates(payload, 2);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded.value(), (std::vector<LedState>{{2, 1, "l3"}, {-1, 0, ""}}));
}

TEST(LedStates, ALocatorIsCutAsASingleLedsIs) {
  std::vector<uint8_t> payload;
  AppendLedState(&payload, 0, 1, std::string(kMaxLocatorBytes + 9, 'x'));
  Result<std::vector<LedState>> decoded = DecodeLedStates(payload, 1);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().at(0).locator, std::string(kMaxLocatorBytes, 'x'));
}

TEST(LedStates, APayloadThatTheCountDoesNotFillExactlyIsRefusedWhole) {
  // These records take 13 and 14 bytes, 27 in all, so the cut at 20 below leaves 7 of the second
  // header's 12 bytes.
  std::vector<uint8_t> two;
  AppendLedState(&two, 0, 1, "a");
  AppendLedState(&two, 1, 1, "bc");
  // States 257 locator bytes and carries all 257, so the sizes agree and only the length limit can
  // refuse it.
  std::vector<uint8_t> longLocator = Bytes({0, 1, kMaxLocatorBytes + 1});
  longLocator.resize(longLocator.size() + kMaxLocatorBytes + 1, 'x');
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    uint32_t count;
  } cases[] = {
      {"one LED fewer than the payload holds", two, 1},
      {"one LED more than the payload holds", two, 3},
      {"a count far beyond the payload", two, 0xffffffffu},
      {"a record cut in its header", std::vector<uint8_t>(two.begin(), two.begin() + 20), 2},
      {"a locator running past the end", Bytes({0, 1, 9}, "abc"), 1},
      {"a locator longer than any LED's", longLocator, 1},
      {"bytes and no LED", Bytes({0}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeLedStates(c.payload, c.count).ok()) << c.what;
  }
  EXPECT_TRUE(DecodeLedStates({}, 0).ok());
}

}  // namespace
}  // namespace zemra::link
