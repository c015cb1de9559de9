// Pause, resume and step a run from outside its loop: the terminal view's keys (space pauses
// and resumes, `n` steps to the next LED frame, `+` and `-` double and halve a paced run's
// rate), which come on the view's key thread, and the dashboard's buttons, on a server worker.
// Requests are atomics that the kernel's loop reads between its steps; while the run is held the
// kernel delivers no message, fires no timer, stops its clock (real time too) and its watchdog, and
// the views are told "paused".
//
// It is also a view and a message sink: a step ends, and the run is held again, at the next LED
// change, or once the next message's handler has ended.
#pragma once

#include <atomic>

#include "host/kernel/message_tap.h"
#include "host/view/view_event.h"

namespace zemra::kernel {

inline constexpr double kMinRate = 0.25;
inline constexpr double kMaxRate = 64;

class RunControl final : public view::ViewSink, public MessageSink {
 public:
  // rate: a paced run's rate (robot seconds per wall second), 0 when the run is not paced.
  explicit RunControl(double rate = 0) : rate_(rate) {}

  void OnKey(char key);  // any thread
  void TogglePause();
  void Pause();
  void Resume();
  void Step();         // to the next LED frame
  void StepMessage();  // to the end of the next message
  void Faster();
  void Slower();

  bool WantHeld() const { return held_.load(); }
  double Rate() const { return rate_.load(); }

  void OnEvent(const view::ViewEvent& event) override;
  void Finish(uint64_t) override {}
  void OnMessage(const TappedMessage& message) override;
  void OnReply(const TappedReply&) override {}
  bool WantsBytes() const override { return false; }
  // The number of the step to the end of the next message under way, or 0: each step asked
  // for has a number of its own.
  uint64_t MessageStep() const { return stepping_.load() == kToMessage ? messageSteps_.load() : 0; }

 private:
  enum Stepping { kNotStepping, kToFrame, kToMessage };
  // Holds the run again when a step to `until` is under way.
  void EndStep(Stepping until);

  std::atomic<bool> held_{false};
  std::atomic<int> stepping_{kNotStepping};
  std::atomic<uint64_t> messageSteps_{0};
  std::atomic<double> rate_;
};

}  // namespace zemra::kernel
