#include "host/link/stamp_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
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
      {" fpu constant_tsc sse2 ", "tsc\n", false},             // stops in deep sleep
      {" fpu nonstop_tsc sse2 ", "tsc\n", false},              // rate follows the frequency
      {" constant_tsc nonstop_tsc_s3 ", "tsc\n", false},       // another flag's prefix
      {" xconstant_tsc nonstop_tsc ", "tsc\n", false},
      {" constant_tsc nonstop_tsc ", "hpet\n", false},         // the system clock is not it
      {" constant_tsc nonstop_tsc ", "kvm-clock\n", false},
      {" constant_tsc nonstop_tsc ", "tsc-early\n", false},
      {" constant_tsc nonstop_tsc ", "", false},
      {"", "tsc\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.serves, CounterServes(c.flags, c.source)) << "flags '" << c.flags << "' source '"
                                                          << c.source << "'";
  }
}

// Readings of a 3 GHz counter: 3 ticks a ns, starting at tick 1000 and ns 5000.
constexpr uint64_t Ticks(int64_t ns) {
  return 1000 + static_cast<uint64_t>(ns - 5000) * 3;
}

TEST(StampClockTest, CounterLineFollowsTheClockBetweenReadings) {
  const int64_t ms = CounterLine::kRebaseSpanNs;
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, int64_t>> readings;
    uint64_t ask;
    std::optional<int64_t> want;
  } cases[] = {
      {"one reading gives no rate", {{Ticks(5000), 5000}}, Ticks(6000), std::nullopt},
      {"a rate from a span of a ms",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms), 5000 + ms}},
       Ticks(5000 + ms + 1234),
       5000 + ms + 1234},
      {"at the reading itself",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms), 5000 + ms}},
       Ticks(5000 + ms),
       5000 + ms},
      {"a span too short keeps the first reading",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms / 10), 5000 + ms / 10}, {Ticks(5000 + ms), 5000 + ms}},
       Ticks(5000 + ms + 300),
       5000 + ms + 300},
      {"too short a span alone gives no rate",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms / 10), 5000 + ms / 10}},
       Ticks(5000 + ms / 10 + 30),
       std::nullopt},
      {"a rebase span after the reading asks for a new one",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms), 5000 + ms}},
       Ticks(5000 + 2 * ms + 1),
       std::nullopt},
      {"ticks before the reading ask for a new one",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms), 5000 + ms}},
       Ticks(5000 + ms) - 1,
       std::nullopt},
      {"a counter that went back moves the line and keeps the rate",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms), 5000 + ms}, {500, 9000 + ms}},
       530,
       9010 + ms},
      {"a counter that barely moved gives no rate",
       {{1000, 5000}, {1010, 5000 + ms}},
       1011,
       std::nullopt},
      {"a rate that changed is followed",
       {{Ticks(5000), 5000}, {Ticks(5000 + ms), 5000 + ms}, {Ticks(5000 + ms) + 6 * ms, 5000 + 2 * ms}},
       Ticks(5000 + ms) + 6 * ms + 600,
       5000 + 2 * ms + 100},
  };
  for (const auto& c : cases) {
    CounterLine line;
    for (const auto& [ticks, ns] : c.readings) line.Rebase(ticks, ns);
    EXPECT_EQ(c.want, line.At(c.ask)) << c.name;
  }
}

// Stamps bracketed by readings of the system clock, over several rebase spans.
void ExpectStampsFollowTheClock() {
  constexpr int64_t kSlackNs = 1000;
  const int64_t end = MonotonicNs() + 6 * CounterLine::kRebaseSpanNs;
  int64_t last = 0;
  uint64_t stamps = 0;
  for (int64_t before = MonotonicNs(); before < end; before = MonotonicNs()) {
    const int64_t stamp = StampNs();
    const int64_t after = MonotonicNs();
    ++stamps;
    ASSERT_GE(stamp, before - kSlackNs) << "stamp " << stamps;
    ASSERT_LE(stamp, after + kSlackNs) << "stamp " << stamps;
    ASSERT_GE(stamp, last) << "stamp " << stamps;
    last = stamp;
  }
}

TEST(StampClockTest, StampsStayWithinAMicrosecondOfTheSystemClock) {
  PrepareStampClock();
  ExpectStampsFollowTheClock();
  // A thread draws its own line.
  std::thread other(ExpectStampsFollowTheClock);
  other.join();
}

}  // namespace
}  // namespace zemra::link
