// The stamp clock: a counter read and a multiplication on the way of every record, one
// reading of the system clock a millisecond.
#include "host/link/stamp_clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "host/link/doorbell.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace zemra::link {
namespace {

// Counters from 100 MHz to 20 GHz: a rate outside is a misreading.
constexpr uint64_t kMinNsPerTickQ32 = (uint64_t{1} << 32) / 20;
constexpr uint64_t kMaxNsPerTickQ32 = uint64_t{10} << 32;
// What a reading of the system clock may take beyond twice the quickest, in ticks.
constexpr uint64_t kReadingSlackTicks = 64;

bool HasWord(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t';
    const size_t end = at + word.size();
    const bool endsWord = end == text.size() || text[end] == ' ' || text[end] == '\n';
    if (startsWord && endsWord) return true;
  }
  return false;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

std::atomic<bool> counterServes{false};
std::atomic<bool> prepared{false};
thread_local CounterLine line;
thread_local int64_t lastStamp = 0;

std::string FlagsLine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string text;
  while (std::getline(cpuinfo, text)) {
    if (text.rfind("flags", 0) == 0) return text.substr(text.find(':') + 1) + " ";
  }
  return "";
}

std::string ClockSource() {
  std::ifstream file("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

bool CounterServes(std::string_view cpuFlags, std::string_view clockSource) {
  return HasWord(cpuFlags, "constant_tsc") && HasWord(cpuFlags, "nonstop_tsc") &&
         Trimmed(clockSource) == "tsc";
}

void CounterLine::Rebase(uint64_t before, int64_t ns, uint64_t after) {
  if (after < before) return;
  const uint64_t width = after - before;
  quickest_ = std::min(quickest_, width);
  if (width > 2 * quickest_ + kReadingSlackTicks) return;
  const uint64_t ticks = before + width / 2;
  if (based_ && ticks > baseTicks_ && ns > baseNs_) {
    const int64_t spanNs = ns - baseNs_;
    if (spanNs < kRebaseSpanNs / 2) return;  // measured over this short a span, the rate would miss
    // In double: a span of seconds shifted by 32 bits would overflow, and 53 bits keep the rate.
    const double q32 = std::ldexp(1.0, 32);
    const auto rate = static_cast<uint64_t>(
        std::llround(static_cast<double>(spanNs) * q32 / static_cast<double>(ticks - baseTicks_)));
    if (rate >= kMinNsPerTickQ32 && rate <= kMaxNsPerTickQ32) {
      nsPerTickQ32_ = rate;
      spanTicks_ = static_cast<uint64_t>(
          std::llround(static_cast<double>(kRebaseSpanNs) * q32 / static_cast<double>(rate)));
    }
  }
  based_ = true;
  baseTicks_ = ticks;
  baseNs_ = ns;
}

std::optional<int64_t> CounterLine::At(uint64_t ticks) const {
  if (nsPerTickQ32_ == 0 || ticks < baseTicks_ || ticks - baseTicks_ >= spanTicks_) {
    return std::nullopt;
  }
  // Below 2^25 ticks times below 2^36: no overflow. Rounded, as the rate is.
  const uint64_t q32 = (ticks - baseTicks_) * nsPerTickQ32_ + (uint64_t{1} << 31);
  return baseNs_ + static_cast<int64_t>(q32 >> 32);
}

void PrepareStampClock() {
  if (prepared.exchange(true)) return;
#if defined(__x86_64__)
  counterServes.store(CounterServes(FlagsLine(), ClockSource()), std::memory_order_relaxed);
#endif
}

bool StampClockUsesCounter() {
  return counterServes.load(std::memory_order_relaxed);
}

int64_t StampNs() {
#if defined(__x86_64__)
  if (counterServes.load(std::memory_order_relaxed)) {
    int64_t ns = 0;
    if (const std::optional<int64_t> at = line.At(__rdtsc())) {
      ns = *at;
    } else {
      const uint64_t before = __rdtsc();
      ns = MonotonicNs();
      const uint64_t after = __rdtsc();
      line.Rebase(before, ns, after);
    }
    if (ns < lastStamp) ns = lastStamp;
    lastStamp = ns;
    return ns;
  }
#endif
  return MonotonicNs();
}

}  // namespace zemra::link
