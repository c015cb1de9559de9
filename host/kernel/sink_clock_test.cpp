// A message sink's own moments (message_tap.h): the loop wakes it at each moment it names, with
// nothing else due then, in virtual time (where the clock stops there) and in real time.
#include <deque>

#include "host/kernel/kernel_test_support.h"
#include "host/kernel/message_tap.h"

namespace zemra::kernel {
namespace {

// Due at each of its moments in turn; records the clock it was woken at.
class Alarm : public MessageSink {
 public:
  void OnMessage(const TappedMessage&) override {}
  void OnReply(const TappedReply&) override {}
  std::optional<uint64_t> DueNs() const override {
    if (moments.empty()) return std::nullopt;
    return moments.front();
  }
  void OnClock(uint64_t nowNs) override {
    woken.push_back(nowNs);
    moments.pop_front();
  }
  std::deque<uint64_t> moments;
  std::vector<uint64_t> woken;
};

class SinkClockTest : public KernelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SinkClockTest, TheLoopWakesASinkAtEachMomentItNames) {
  const bool virtualTime = GetParam();
  Alarm alarm;
  KernelOptions options = Options();
  options.virtualTime = virtualTime;
  options.sinks = {&alarm};
  Start(options);
  Load("idle");
  const uint64_t fromNs = kernel->NowNs();
  const uint64_t moments[] = {fromNs + 250'000'000, fromNs + 600'000'000};
  alarm.moments.assign(std::begin(moments), std::end(moments));
  kernel->RunFor(1'000'000'000);
  ASSERT_EQ(alarm.woken.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    if (virtualTime) {
      EXPECT_EQ(alarm.woken[i], moments[i]) << i;
    } else {
      // Not before its moment; the bound after it is only one of liveness.
      EXPECT_GE(alarm.woken[i], moments[i]) << i;
      EXPECT_LT(alarm.woken[i], moments[i] + 300'000'000) << i;
    }
  }
  EXPECT_TRUE(alarm.moments.empty());
}

INSTANTIATE_TEST_SUITE_P(Clocks, SinkClockTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& clock) {
                           return clock.param ? "Virtual" : "Real";
                         });

}  // namespace
}  // namespace zemra::kernel
