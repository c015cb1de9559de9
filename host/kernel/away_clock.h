// The kernel's time away from its objects: what its loop spends for others than them, in the
// message sinks, the views and recording writers, and the lines it hands to the terminal and to
// files. It hears no object meanwhile, so an object that waits for the kernel then would be
// judged by the watchdog (kernel_watchdog.cpp) for the kernel's own time.
//
// Everything the loop does for such a party runs inside Away(); a stint within a stint counts
// once. The time away is handed, summed, to the settler at the end of the stint that brings it
// to kSettleAfter: then the settler can still tell who waits on the kernel from who runs on by
// itself, and forgive the time to the first alone. kSettleAfter bounds what is forgiven amiss
// (to one that ran through short stints and asked the kernel only at their end) and what is not
// forgiven (to one answered in between); settling after each short stint would cost the loop
// a look at every object per sink fed.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

namespace zemra::kernel {

class AwayClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSettleAfter = std::chrono::milliseconds(1);
  // The time away since the last settling. REQUIRES: it runs nothing under Away().
  using Settler = std::function<void(Clock::duration away)>;

  explicit AwayClock(Clock::time_point (*now)() = &Clock::now) : now_(now) {}

  void SetSettler(Settler settler) { settler_ = std::move(settler); }

  template <class Work>
  void Away(Work&& work) {
    if (away_) return work();
    away_ = true;
    const Clock::time_point from = now_();
    work();
    away_ = false;
    unsettled_ += now_() - from;
    if (unsettled_ >= kSettleAfter && settler_) {
      settler_(std::exchange(unsettled_, Clock::duration::zero()));
    }
  }

 private:
  Clock::time_point (*now_)();
  Settler settler_;
  bool away_ = false;
  Clock::duration unsettled_{};
};

}  // namespace zemra::kernel
