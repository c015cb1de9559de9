// Pause, resume and step: what the keys ask, and a held kernel in both clocks (nothing is
// delivered, the clock stands, the watchdog waits), driven from another thread as the
// terminal view's keys are.
#include <chrono>
#include <thread>

#include "host/kernel/kernel_test_support.h"
#include "host/kernel/message_tap.h"
#include "host/kernel/run_control.h"

namespace zemra::kernel {
namespace {

TEST(RunControlTest, KeysPauseStepAndPaceWithinTheRates) {
  RunControl paced(4);
  paced.OnKey(' ');
  EXPECT_TRUE(paced.WantHeld());
  paced.OnKey(' ');
  EXPECT_FALSE(paced.WantHeld());
  for (int i = 0; i < 10; ++i) paced.OnKey('+');
  EXPECT_EQ(paced.Rate(), kMaxRate);
  for (int i = 0; i < 10; ++i) paced.OnKey('-');
  EXPECT_EQ(paced.Rate(), kMinRate);
  paced.OnKey('x');
  EXPECT_FALSE(paced.WantHeld());

  RunControl unpaced;  // a run that is not paced has no rate to change
  unpaced.OnKey('+');
  EXPECT_EQ(unpaced.Rate(), 0);

  // A step runs on to the next LED change, whatever else comes first.
  unpaced.OnKey(' ');
  unpaced.OnKey('n');
  EXPECT_FALSE(unpaced.WantHeld());
  unpaced.OnEvent({5, view::PowerChange{true}});
  EXPECT_FALSE(unpaced.WantHeld());
  unpaced.OnEvent({6, view::LedChange{0, "a", 1}});
  EXPECT_TRUE(unpaced.WantHeld());
  unpaced.OnKey(' ');
  unpaced.OnEvent({7, view::LedChange{0, "a", 0}});  // not stepping: runs on
  EXPECT_FALSE(unpaced.WantHeld());
}

// Each step ends at its own mark and at no other: a frame step at the next LED change, a
// message step once the next message's handler has ended.
TEST(RunControlTest, AStepEndsAtItsOwnMarkOnly) {
  const TappedMessage message{};
  const view::ViewEvent led{6, view::LedChange{0, "a", 1}};
  struct Case {
    char key;
    bool heldByMessage;
    bool heldByLed;
  } cases[] = {{'n', false, true}, {'m', true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RunControl control;
    control.OnKey(' ');
    control.OnKey(c.key);
    EXPECT_FALSE(control.WantHeld());
    control.OnMessage(message);
    EXPECT_EQ(control.WantHeld(), c.heldByMessage);
    control.OnKey(' ');  // let go, not stepping
    control.OnKey(' ');
    control.OnKey(c.key);
    control.OnEvent(led);
    EXPECT_EQ(control.WantHeld(), c.heldByLed);
  }
}

// The dashboard's buttons say what they want, whatever the run's state: a pause twice stays
// paused, a resume ends a step.
TEST(RunControlTest, ButtonsPauseAndResumeWhateverCameBefore) {
  RunControl control;
  control.Pause();
  control.Pause();
  EXPECT_TRUE(control.WantHeld());
  control.Resume();
  control.Resume();
  EXPECT_FALSE(control.WantHeld());
  control.Step();
  control.Resume();
  control.OnEvent({6, view::LedChange{0, "a", 1}});
  EXPECT_FALSE(control.WantHeld());
  control.Step();
  control.Pause();
  EXPECT_TRUE(control.WantHeld());
  control.Resume();
  control.OnEvent({7, view::LedChange{0, "a", 0}});
  EXPECT_FALSE(control.WantHeld());
}

// Counts the timer messages delivered, and when.
class TimerCount : public MessageSink {
 public:
  void OnMessage(const TappedMessage& m) override {
    if (m.selector == probe::kTimerSelector) startsNs.push_back(m.startNs);
  }
  void OnReply(const TappedReply&) override {}
  std::vector<uint64_t> startsNs;
};

class HeldRunTest : public KernelTest, public ::testing::WithParamInterface<bool> {};

// Held from the start for 400 ms of wall time, a run of 350 ms delivers its three timers, 100 ms
// apart in the run's clock, once let go, and takes at least the time it was held.
TEST_P(HeldRunTest, NothingIsDeliveredAndTheClockStandsWhileHeld) {
  const bool virtualTime = GetParam();
  RunControl control;
  TimerCount timers;
  RecordingView view;
  KernelOptions options = Options();
  options.virtualTime = virtualTime;
  options.control = &control;
  options.sinks = {&timers};
  options.views = {&view};
  Start(options);
  const OID ticker = Load("ticker", true);
  const OID echo = Load("echo");
  // Read before the request: on the real clock the timers are set a little after it.
  const uint64_t setNs = kernel->NowNs();
  ASSERT_EQ(Word(Do(ticker, probe::kTimers, 100, 3, echo), 0), kKernelOk);
  control.TogglePause();
  const auto began = std::chrono::steady_clock::now();
  std::thread key([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    control.TogglePause();
  });
  kernel->RunFor(350'000'000);
  key.join();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
  ASSERT_EQ(timers.startsNs.size(), 3u);
  // Had the real clock gone on while held, the run would have ended then, with no timer.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(timers.startsNs[i], setNs + (i + 1) * 100'000'000) << i;
  }
  if (virtualTime) {
    EXPECT_EQ(kernel->NowNs(), setNs + 350'000'000);
  }
  std::vector<view::RunStatus::Kind> kinds;
  for (const view::ViewEvent& event : view.events) {
    if (const auto* status = std::get_if<view::RunStatus>(&event.what))
      kinds.push_back(status->kind);
  }
  EXPECT_EQ(kinds, (std::vector<view::RunStatus::Kind>{view::RunStatus::Kind::Paused,
                                                       view::RunStatus::Kind::Resumed}));
}

INSTANTIATE_TEST_SUITE_P(BothClocks, HeldRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Virtual" : "Real";
                         });

// An object that runs on while the run is held is judged by the watchdog only for the time the
// run was not held: held 1.5 s, a watchdog of 500 ms ends it at 500 ms of the run's clock or
// later, never at the moment the run is let go.
TEST_F(KernelTest, TheWatchdogWaitsWhileTheRunIsHeld) {
  RunControl control;
  RecordingView view;
  KernelOptions options = Options();
  options.control = &control;
  options.views = {&view};
  options.watchdogNs = 500'000'000;
  Start(options);
  const OID spinner = Load("spinner");
  const uint64_t postedNs = kernel->NowNs();
  ASSERT_EQ(kernel->Post(spinner, probe::kCommandSelector, Command(probe::kSpin)), kKernelOk);
  std::thread key([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    control.TogglePause();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    control.TogglePause();
  });
  kernel->RunUntilEnded(spinner);
  key.join();
  EXPECT_TRUE(HasProblem("\"spinner\" has not returned from selector 4"));
  std::optional<uint64_t> endedNs;
  for (const view::ViewEvent& event : view.events) {
    const auto* status = std::get_if<view::RunStatus>(&event.what);
    if (status != nullptr && status->kind == view::RunStatus::Kind::Problem) endedNs = event.timeNs;
  }
  ASSERT_TRUE(endedNs.has_value());
  EXPECT_GE(*endedNs, postedNs + 500'000'000);
}

}  // namespace
}  // namespace zemra::kernel
