// The clock that stamps what an object host hands on (direct records, the frames it takes,
// the tap's times): CLOCK_MONOTONIC in ns, read from the CPU's time-stamp counter where that
// counter serves, so that a stamp costs a counter read instead of a call into the vDSO.
//
// Each thread converts counter ticks by its own line through two readings of the system
// clock, drawn anew once a millisecond of ticks has passed, with the rate of the span before:
// a stamp stays well within a microsecond of CLOCK_MONOTONIC, so that stamps taken by
// different processes compare as that clock's readings do (the receiver orders senders by
// them, the kernel sets them beside its own clock). Stamps of one thread never go back. Where
// the counter does not serve (another CPU, a system clock not driven by the counter, or
// PrepareStampClock not called), a stamp is a reading of the system clock itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zemra::link {

// True when the counter may stand in for CLOCK_MONOTONIC: the CPU's flags (the "flags" line
// of /proc/cpuinfo) say it ticks at one rate through every power state, and the system's
// clock source is the counter itself, so that the system clock is a line through it.
bool CounterServes(std::string_view cpuFlags, std::string_view clockSource);

// Counter ticks to ns by the line through the last reading of the system clock, at the rate
// measured between the last two readings.
class CounterLine {
 public:
  // The system clock read `ns` between counter values `before` and `after`, taken as read
  // midway; a span too short to measure, a clock or counter that went back, or a rate no
  // counter has keeps the rate as it was. A reading that took much longer than the quickest
  // (the thread was interrupted within it, at an unknown point) is left out.
  void Rebase(uint64_t before, int64_t ns, uint64_t after);
  // The clock at `ticks`; nullopt when a new reading is due: no rate yet, ticks before the
  // last reading, or more than a rebase span after it.
  std::optional<int64_t> At(uint64_t ticks) const;

  static constexpr int64_t kRebaseSpanNs = 1000000;

 private:
  bool based_ = false;
  uint64_t baseTicks_ = 0;
  int64_t baseNs_ = 0;
  uint64_t nsPerTickQ32_ = 0;  // 0 while no rate is known
  uint64_t spanTicks_ = 0;
  uint64_t quickest_ = UINT64_MAX;  // the narrowest reading's ticks
};

// How far a stamp may lie from CLOCK_MONOTONIC, either way: whoever sets a stamp of another
// process beside a reading of its own clock allows for that much.
inline constexpr int64_t kStampSlackNs = 1000;

// Looks whether the counter serves, which reads two system files: call once before the
// process seals itself (later calls change nothing).
void PrepareStampClock();
bool StampClockUsesCounter();
int64_t StampNs();

}  // namespace zemra::link
