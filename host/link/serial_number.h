// Numbers that count on past their width: pair numbers, 32 bits, which one sender gives its
// messages to one receiver once a direct ring joins them (operations.h; 1 opens the pair), and
// wait numbers, 31 bits (direct_ring.h, Waiting). Both wrap, a pair's after about 72 minutes
// of a flood of a million a second, so both ends compare them as serial numbers: of two less
// than half their range apart, the one reached first by counting on is the earlier. Counting
// on steps over 0, which is no number.
#pragma once

#include <cstdint>

namespace zemra::link {

constexpr bool PairBefore(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}

constexpr uint32_t PairAfter(uint32_t number) {
  return number == UINT32_MAX ? 1 : number + 1;
}

constexpr uint32_t LaterPair(uint32_t a, uint32_t b) {
  return PairBefore(a, b) ? b : a;
}

// Whether wait number `number` comes after `seen`, where a `seen` of 0 is none yet.
constexpr bool WaitAfter(uint32_t number, uint32_t seen) {
  return seen == 0 || static_cast<int32_t>((number - seen) << 1) > 0;
}

}  // namespace zemra::link
