/*
 * Checks the stamp clock at three levels: whether given CPU flags and a clock source let the
 * counter stand in, how a CounterLine turns ticks into ns after a series of made-up readings, and
 * whether real stamps keep to the system clock. The first two work on fixed values and do not
 * depend on the machine. The last reads real clocks and goes through the counter only where
 * PrepareStampClock finds that it serves.
 */
#include "host/link/stamp_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "host/link/doorbell.h"

namespace zemra::link {
namespace {

TEST(StampClockTest, CounterServesOnlyWhenInvariantAndTheClockSource) {
  const struct {
    const char* flags;
    const char* source;
    bool serves;
  } cases[] = {
      {" fpu constant_tsc nonstop_tsc sse2 ", "tsc\n", true},
      {" constant_tsc nonstop_tsc", "tsc", true},
      {" fpu constant_tsc sse2 ", "tsc\n", false},        // stops in deep sleep
      {" fpu nonstop_tsc sse2 ", "tsc\n", false},         // rate follows the frequency
      {" constant_tsc nonstop_tsc_s3 ", "tsc\n", false},  // another flag's prefix
      {" xconstant_tsc nonstop_tsc ", "tsc\n", false},
      {" constant_tsc nonstop_tsc ", "hpet\n", false},  // the system clock is not it
      {" constant_tsc nonstop_tsc ", "kvm-clock\n", false},
      {" constant_tsc nonstop_tsc ", "tsc-early\n", false},
      {" constant_tsc nonstop_tsc ", "", false},
      {"", "tsc\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.serves, CounterServes(c.flags, c.source))
        << "flags '" << c.flags << "' source '" << c.source << "'";
  }
}

// Readings of a 3 GHz counter: 3 ticks a ns, starting at tick 1000 and ns 5000.
constexpr uint64_t Ticks(int64_t ns) {
  // For example ns 6000 is tick 1000 + 1000 * 3 = 4000.
  return 1000 + static_cast<uint64_t>(ns - 5000) * 3;
}

struct Reading {
  uint64_t before;
  int64_t ns;
  uint64_t after;
};
// The system clock read at `ns`, between counter reads 10 ticks apart around `ticks`.
Reading ReadAt(uint64_t ticks, int64_t ns) {
  // Rebase takes the clock as read midway, (ticks - 5) + 10 / 2, so the line's base falls exactly
  // on ticks. The width of 10 also sets the limit for later readings: 2 * 10 + 64 = 84 ticks.
  return {ticks - 5, ns, ticks + 5};
}
Reading ReadAt(int64_t ns) {
  return ReadAt(Ticks(ns), ns);
}

TEST(StampClockTest, CounterLineFollowsTheClockBetweenReadings) {
  const int64_t ms = CounterLine::kRebaseSpanNs;
  // Half a rebase span after the second reading, which is just long enough to be measured, so the
  // last two cases can be left out only for their width (30010 ticks against 84) or their order.
  const int64_t later = 5000 + ms + ms / 2;
  // The rate is rounded to 2^32 / 3 = 1431655765, a little low, so 3702 ticks give just under 1234
  // ns and At must round, not cut, to reach 1234. A counter that moves 10 ticks in a ms gives
  // 100000 ns a tick, beyond the 10 allowed, and so no rate.
  const struct {
    const char* name;
    std::vector<Reading> readings;
    uint64_t ask;
    std::optional<int64_t> want;
  } cases[] = {
      {"one reading gives no rate", {ReadAt(5000)}, Ticks(6000), std::nullopt},
      {"a rate from a span of a ms",
       {ReadAt(5000), ReadAt(5000 + ms)},
       Ticks(5000 + ms + 1234),
       5000 + ms + 1234},
      {"at the reading itself", {ReadAt(5000), ReadAt(5000 + ms)}, Ticks(5000 + ms), 5000 + ms},
      {"a span too short keeps the first reading",
       {ReadAt(5000), ReadAt(5000 + ms / 10), ReadAt(5000 + ms)},
       Ticks(5000 + ms + 300),
       5000 + ms + 300},
      {"too short a span alone gives no rate",
       {ReadAt(5000), ReadAt(5000 + ms / 10)},
       Ticks(5000 + ms / 10 + 30),
       std::nullopt},
      {"a rebase span after the reading asks for a new one",
       {ReadAt(5000), ReadAt(5000 + ms)},
       Ticks(5000 + 2 * ms + 1),
       std::nullopt},
      {"ticks before the reading ask for a new one",
       {ReadAt(5000), ReadAt(5000 + ms)},
       Ticks(5000 + ms) - 1,
       std::nullopt},
      {"a counter that went back moves the line and keeps the rate",
       {ReadAt(5000), ReadAt(5000 + ms), ReadAt(500, 9000 + ms)},
       530,
       9010 + ms},
      {"a counter that barely moved gives no rate",
       {ReadAt(1000, 5000), ReadAt(1010, 5000 + ms)},
       1011,
       std::nullopt},
      {"a rate that changed is followed",
       {ReadAt(5000), ReadAt(5000 + ms), ReadAt(Ticks(5000 + ms) + 6 * ms, 5000 + 2 * ms)},
       Ticks(5000 + ms) + 6 * ms + 600,
       5000 + 2 * ms + 100},
      {"an interrupted reading is left out",
       {ReadAt(5000), ReadAt(5000 + ms), {Ticks(later) - 30000, later, Ticks(later) + 10}},
       Ticks(5000 + ms + 1234),
       5000 + ms + 1234},
      {"counter reads out of order are left out",
       {ReadAt(5000), ReadAt(5000 + ms), {Ticks(later) + 5, later, Ticks(later) - 5}},
       Ticks(5000 + ms + 1234),
       5000 + ms + 1234},
  };
  for (const auto& c : cases) {
    CounterLine line;
    // Order matters, since each reading is measured against the base that the ones before it left.
    for (const Reading& r : c.readings) line.Rebase(r.before, r.ns, r.after);
    EXPECT_EQ(c.want, line.At(c.ask)) << c.name;
  }
}

// Stamps bracketed by readings of the system clock, over several rebase spans.
void ExpectStampsFollowTheClock() {
  // Six spans leave time for a first rate, which needs two readings at least half a span apart,
  // and for several new lines after it.
  const int64_t end = MonotonicNs() + 6 * CounterLine::kRebaseSpanNs;
  int64_t last = 0;
  uint64_t stamps = 0;
  for (int64_t before = MonotonicNs(); before < end; before = MonotonicNs()) {
    // The stamp is taken between two system readings, so it may stray only by the slack beyond
    // either of them.
    const int64_t stamp = StampNs();
    const int64_t after = MonotonicNs();
    ++stamps;
    ASSERT_GE(stamp, before - kStampSlackNs) << "stamp " << stamps;
    ASSERT_LE(stamp, after + kStampSlackNs) << "stamp " << stamps;
    ASSERT_GE(stamp, last) << "stamp " << stamps;
    last = stamp;
  }
}

TEST(StampClockTest, StampsStayWithinAMicrosecondOfTheSystemClock) {
  // Without this call StampNs would only pass on the system clock, and the checks would not touch
  // the counter.
  PrepareStampClock();
  ExpectStampsFollowTheClock();
  // A thread draws its own line.
  std::thread other(ExpectStampsFollowTheClock);
  other.join();
}

}  // namespace
}  // namespace zemra::link
