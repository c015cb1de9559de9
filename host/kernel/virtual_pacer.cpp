#include "host/kernel/virtual_pacer.h"

#include <algorithm>
#include <cmath>

namespace zemra::kernel {

int VirtualPacer::WaitMs(uint64_t nowNs, uint64_t targetNs) {
  const auto wall = std::chrono::steady_clock::now();
  if (!origin_) origin_.emplace(nowNs, wall);
  if (targetNs <= origin_->first) return 0;
  const double dueNs = static_cast<double>(targetNs - origin_->first) / rate_;
  const double elapsedNs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall - origin_->second).count());
  if (dueNs <= elapsedNs) return 0;
  // Rounded up, so that the wait is never cut short into a loop of zero-length polls.
  return static_cast<int>(std::min(std::ceil((dueNs - elapsedNs) / 1e6), 60'000.0));
}

}  // namespace zemra::kernel
