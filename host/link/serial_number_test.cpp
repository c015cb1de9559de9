/*
 * Checks the order of pair and wait numbers around the point where each wraps.
 */
#include "host/link/serial_number.h"

#include <gtest/gtest.h>

#include "host/link/direct_ring.h"

namespace zemra::link {
namespace {

// Counting on from UINT32_MAX gives 1, and UINT32_MAX - 1 read as signed is -2, so the larger
// value is the earlier.
TEST(SerialNumberTest, PairNumbersKeepTheirOrderAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool aBefore;
  } cases[] = {
      {1, 2, true},
      {2, 1, false},
      {7, 7, false},
      {UINT32_MAX, 1, true},  // counted on over the wrap
      {1, UINT32_MAX, false},
      {UINT32_MAX - 5, 3, true},
      {0x7fffffffu, 0x80000000u, true},  // the middle is no edge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " against " << c.b);
    EXPECT_EQ(PairBefore(c.a, c.b), c.aBefore);
    // For equal numbers neither is before the other, and LaterPair returns the same value
    // whichever it picks.
    EXPECT_EQ(LaterPair(c.a, c.b), c.aBefore ? c.b : c.a);
  }
}

TEST(SerialNumberTest, CountingOnStepsOverNoNumberAndStaysInOrder) {
  EXPECT_EQ(PairAfter(1), 2u);
  EXPECT_EQ(PairAfter(UINT32_MAX), 1u);
  for (uint32_t n : {1u, 0x7fffffffu, UINT32_MAX - 1, UINT32_MAX}) {
    EXPECT_TRUE(PairBefore(n, PairAfter(n))) << n;
  }
}

// WaitAfter shifts the difference left by one, which drops the top bit and compares in 31 bits: 4
// after 5 gives -1, shifted to -2, so it is not after.
TEST(SerialNumberTest, WaitNumbersKeepTheirOrderAcrossTheirWrap) {
  constexpr uint32_t kLast = kMaxWaitNumber;  // 1 follows it
  struct Case {
    uint32_t number, seen;
    bool after;
  } cases[] = {
      {1, 0, true},  // nothing seen yet
      {kLast, 0, true},
      {5, 4, true},
      {4, 4, false},
      {4, 5, false},
      {1, kLast, true},
      {kLast, 1, false},
      {3, kLast - 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.number << " after " << c.seen);
    EXPECT_EQ(WaitAfter(c.number, c.seen), c.after);
  }
}

}  // namespace
}  // namespace zemra::link
