// --rate R: virtual time paced against the wall clock. The clock still moves only when every
// object is idle, straight to the next timer, so a paced run does exactly what an unpaced one
// does; the pacer only says how long the loop waits first, so that R seconds of robot time
// take about one second of wall time. A run that falls behind (handlers that take wall time
// while the virtual clock stands) catches up at once, so the rate holds over the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zemra::kernel {

class VirtualPacer {
 public:
  explicit VirtualPacer(double rate) : rate_(rate) {}

  // Milliseconds to wait before the clock may move from nowNs to targetNs; 0: move now. The
  // first call sets the pace's origin.
  int WaitMs(uint64_t nowNs, uint64_t targetNs);
  // The pace starts again from the next call (after a pause), at this rate.
  void Restart() { origin_.reset(); }
  void SetRate(double rate) {
    rate_ = rate;
    origin_.reset();
  }
  double rate() const { return rate_; }

 private:
  double rate_;
  std::optional<std::pair<uint64_t, std::chrono::steady_clock::time_point>> origin_;
};

}  // namespace zemra::kernel
