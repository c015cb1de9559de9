/*
 * Turns keys and buttons into changes of a few atomics. A step records the mark it ends at, then
 * lets the run go; OnEvent and OnMessage report the marks to EndStep, which holds the run again.
 * Toggle, pause and resume cancel a step under way.
 */
#include "host/kernel/run_control.h"

#include <algorithm>
#include <variant>

namespace zemra::kernel {

void RunControl::OnKey(char key) {
  switch (key) {
    case ' ':
      return TogglePause();
    case 'n':
    case 'N':
      return Step();
    case 'm':
    case 'M':
      return StepMessage();
    case '+':
    case '=':
      return Faster();
    case '-':
      return Slower();
    default:
      return;
  }
}

void RunControl::TogglePause() {
  stepping_ = kNotStepping;
  held_ = !held_.load();
}

void RunControl::Pause() {
  stepping_ = kNotStepping;
  held_ = true;
}

void RunControl::Resume() {
  stepping_ = kNotStepping;
  held_ = false;
}

void RunControl::Step() {
  // Set before the run is let go; otherwise the mark could pass before the step was recorded.
  stepping_ = kToFrame;
  held_ = false;
}

void RunControl::StepMessage() {
  ++messageSteps_;
  stepping_ = kToMessage;
  held_ = false;
}

void RunControl::Faster() {
  const double rate = rate_.load();
  if (rate > 0) rate_ = std::min(rate * 2, kMaxRate);
}

void RunControl::Slower() {
  const double rate = rate_.load();
  if (rate > 0) rate_ = std::max(rate / 2, kMinRate);
}

void RunControl::OnEvent(const view::ViewEvent& event) {
  if (std::holds_alternative<view::LedChange>(event.what)) EndStep(kToFrame);
}

void RunControl::OnMessage(const TappedMessage& message) {
  if (!message.stepGoesOn) EndStep(kToMessage);
}

void RunControl::EndStep(Stepping until) {
  int stepping = until;
  // The exchange succeeds only while a step to this very mark is under way, so a step already
  // cancelled does not hold the run.
  if (stepping_.compare_exchange_strong(stepping, kNotStepping)) held_ = true;
}

}  // namespace zemra::kernel
