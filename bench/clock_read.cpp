#include "bench/clock_read.h"

#include <chrono>

namespace zemra::bench {

double ClockReadNs(int64_t (*read)(), uint32_t reads) {
  int64_t sum = 0;  // used, so that no reading is left out
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < reads; ++i) sum += read();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return sum == 0 ? -1 : spent.count() / reads;
}

}  // namespace zemra::bench
