// The live checks on the real kernel while notify and ready go through the direct rings
// between two probe objects: the checks see them through the tap, so that an observer that
// stops answering is said to stall and a pair that keeps answering is not.
#include <gtest/gtest.h>

#include "comm/data_messages.h"
#include "comm/protocol.h"
#include "host/kernel/kernel_test_support.h"
#include "host/stats/connection_checks.h"

namespace zemra::kernel {
namespace {

// Both objects take the connection's messages on the probe's selector that only prints.
constexpr int32_t kEntry = probe::kEndedSelector;
constexpr uint64_t kStallNs = 300'000'000;

std::vector<uint8_t> NotifyFrom(OID subject) {
  ORegionNotifyMessage n{};
  n.type = MsgNotify;
  n.subject = {subject, kEntry};
  std::vector<uint8_t> bytes(n.Length());
  std::memcpy(bytes.data(), &n, bytes.size());
  return bytes;
}

std::vector<uint8_t> ReadyFrom(OID observer) {
  OReadyMessage r{};
  r.type = MsgReady;
  r.command = ReadySignal;
  r.observer = {observer, kEntry};
  std::vector<uint8_t> bytes(r.Length());
  std::memcpy(bytes.data(), &r, bytes.size());
  return bytes;
}

class DirectCounter final : public MessageSink {
 public:
  void OnMessage(const TappedMessage& m) override { direct += m.direct ? 1 : 0; }
  void OnReply(const TappedReply&) override {}
  uint64_t direct = 0;
};

TEST_F(KernelTest, TheLiveChecksSeeNotifyAndReadyOverTheDirectRoad) {
  struct Case {
    const char* what;
    bool lastReady;  // the observer answers the last notify too
    uint64_t stalled;
  } cases[] = {
      {"a pair that keeps answering", true, 0},
      {"an observer that stops answering", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> warnings;
    stats::CheckCounts counts;
    stats::ConnectionChecks checks(
        {}, kStallNs, [&](uint64_t, const std::string& line) { warnings.push_back(line); },
        &counts);
    DirectCounter counter;
    KernelOptions options = Options();
    options.sinks = {&checks, &counter};
    Start(options);
    const OID subject = Load("subject");
    const OID observer = Load("observer");
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_EQ(Word(Do(subject, probe::kSend, observer, kEntry, 0, NotifyFrom(subject)), 0),
                kKernelOk);
      if (round + 1 == kRounds && !c.lastReady) break;
      ASSERT_EQ(Word(Do(observer, probe::kSend, subject, kEntry, 0, ReadyFrom(observer)), 0),
                kKernelOk);
    }
    kernel->RunUntilIdle();
    kernel->RunFor(3 * kStallNs);
    EXPECT_GT(counter.direct, static_cast<uint64_t>(kRounds));  // both ways, but the first
    EXPECT_EQ(counts.stalled, c.stalled);
    EXPECT_EQ(warnings.size(), c.stalled);
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].rfind("warning: observer stalled: not ready for subject since ", 0), 0u)
          << warnings[0];
    }
    kernel.reset();
  }
}

}  // namespace
}  // namespace zemra::kernel
