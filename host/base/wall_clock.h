// The wall clock, in nanoseconds since 1970 (UTC): only for dates shown beside the run's own
// clock, such as a Foxglove client's timeline. The run itself never reads it.
#pragma once

#include <chrono>
#include <cstdint>

namespace zemra {

inline uint64_t WallClockNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace zemra
