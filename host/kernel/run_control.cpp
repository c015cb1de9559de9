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
  stepping_ = false;
  held_ = !held_.load();
}

void RunControl::Pause() {
  stepping_ = false;
  held_ = true;
}

void RunControl::Resume() {
  stepping_ = false;
  held_ = false;
}

void RunControl::Step() {
  stepping_ = true;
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
  if (!std::holds_alternative<view::LedChange>(event.what)) return;
  bool stepping = true;
  if (stepping_.compare_exchange_strong(stepping, false)) held_ = true;
}

}  // namespace zemra::kernel
