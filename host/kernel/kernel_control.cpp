// The loop's side of RunControl: the run held or let go, and a paced run's rate, between two
// steps of the loop.
#include "host/kernel/kernel_impl.h"
#include "host/kernel/run_control.h"

#include <cstdio>

namespace zemra::kernel {

bool Kernel::Impl::ApplyControl() {
  if (options_.control == nullptr) return false;
  // An ending run is never held: stopping it needs its messages.
  const bool held = options_.control->WantHeld() && !stopRequested_;
  // One message per step, on either road; the road is held before the step lets go of it,
  // and held again before the step is over.
  const uint64_t step = held ? 0 : options_.control->MessageStep();
  if (!held) core_->StepOneMessage(step);
  if (held != core_->Held()) {
    core_->Hold(held);
    if (held) {
      core_->Publish({core_->NowNs(), view::RunStatus{view::RunStatus::Kind::Paused, "paused"}});
    } else {
      core_->Publish({core_->NowNs(), view::RunStatus{view::RunStatus::Kind::Resumed, "running"}});
      // What ran before the pause starts its watchdog time again, and the pace its origin.
      for (auto& [oid, process] : processes_) process.running.reset();
      if (pacer_) pacer_->Restart();
    }
  }
  if (held) core_->StepOneMessage(0);
  if (pacer_ && options_.control->Rate() != pacer_->rate()) {
    pacer_->SetRate(options_.control->Rate());
    char text[32];
    std::snprintf(text, sizeof text, held ? "rate %g, paused" : "rate %g", pacer_->rate());
    // A new rate does not let a held run go: the views keep saying so.
    const auto kind = held ? view::RunStatus::Kind::Paused : view::RunStatus::Kind::Resumed;
    core_->Publish({core_->NowNs(), view::RunStatus{kind, text}});
  }
  return held;
}

}  // namespace zemra::kernel
