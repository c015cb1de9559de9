// An object host that crashes right after it ended messages that were handed to it ahead: the
// kernel hears every end its host wrote before it went, in order, so that the sinks hear each
// message it ran and the crash line names the message it died in. What it never ran (handed
// ahead behind the crash, or still queued) reaches no sink, as a queued message that dies
// with its receiver does not; a Call among them fails at once.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel/core.h"
#include "host/kernel/kernel_test_support.h"

namespace zemra::kernel {
namespace {

// Until the process has ended (a zombie nobody has reaped yet: the kernel is held in a sink);
// false when it still ran at the bound.
bool AwaitEnd(pid_t pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t name = line.rfind(')');
    if (name == std::string::npos || name + 2 >= line.size() || line[name + 2] == 'Z') return true;
    std::this_thread::yield();
  }
  return false;
}

// The probe op of each message the sinks heard, of one receiver, in the order heard. At the
// first it holds the kernel's loop until the receiver's process has ended, so that whatever
// its host wrote after that is in its link when the kernel hears of the end.
class OpsSink : public MessageSink {
 public:
  explicit OpsSink(std::string receiver) : receiver_(std::move(receiver)) {}
  void OnMessage(const TappedMessage& message) override {
    if (message.receiverName != receiver_ || message.bytes.size() < sizeof(probe::CommandHeader))
      return;
    if (ops.empty() && holdFor > 0) endedWhileHeld = AwaitEnd(holdFor);
    ops.push_back(ReadWord(message.bytes.data(), 1));
  }
  void OnReply(const TappedReply&) override {}
  void OnObjectEnded(const TappedEnd& end) override {
    if (end.objectName == receiver_) endedAfter = ops.size();
  }
  pid_t holdFor = -1;
  // The host ended while the sink held the loop: what it wrote lay in its link at its end.
  bool endedWhileHeld = false;
  std::vector<uint32_t> ops;
  size_t endedAfter = SIZE_MAX;

 private:
  std::string receiver_;
};

TEST_F(KernelTest, AHostsEndsWrittenBeforeItCrashedCountAndWhatItNeverRanIsNotHeard) {
  struct Case {
    const char* what;
    size_t endedBefore;  // messages it ends without a reply, before the crash
    size_t after;        // messages posted behind the crash
  } cases[] = {
      {"one message before", 1, 0},
      {"several handed ahead", 4, 2},
      {"all it may be handed ahead", kDeliverAhead - 1, 0},
      {"some queued beyond what is handed ahead", kDeliverAhead - 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpsSink sink("probeB");
    KernelOptions options = Options();
    options.sinks = {&sink};
    Start(options);
    const OID b = Load("probeB");
    sink.holdFor = kernel->Pid(b);
    // Posted before the loop runs, so that one dispatch hands them all to the host at once and
    // it runs through them without a word from the kernel in between.
    for (size_t i = 0; i < c.endedBefore; ++i) {
      ASSERT_EQ(kernel->Post(b, probe::kCommandSelector, Command(probe::kNoReply)), kKernelOk);
    }
    ASSERT_EQ(kernel->Post(b, probe::kCommandSelector, Command(probe::kCrash)), kKernelOk);
    for (size_t i = 0; i < c.after; ++i) {
      ASSERT_EQ(kernel->Post(b, probe::kCommandSelector, Command(probe::kNoReply)), kKernelOk);
    }
    // A Call behind them all: it fails at once, never run.
    EXPECT_EQ(Do(b, probe::kEcho).result, kKernelPeerGone);
    kernel->RunUntilEnded(b);

    std::vector<uint32_t> ran(c.endedBefore, probe::kNoReply);
    ran.push_back(probe::kCrash);
    EXPECT_EQ(sink.ops, ran);
    EXPECT_TRUE(sink.endedWhileHeld);
    EXPECT_EQ(sink.endedAfter, ran.size()) << "its end comes after its last message";
    ASSERT_EQ(kernel->Problems().size(), 1u);
    EXPECT_EQ(kernel->Problems()[0],
              "zemra: \"probeB\" crashed with signal 11 (SIGSEGV) while handling selector 4 "
              "(type 1000)");
    kernel.reset();
  }
}

// One-way Sends a host wrote without waiting for an answer (on its credit) before it crashed
// reach their receiver, each once and in order.
TEST_F(KernelTest, SendsAHostWroteBeforeItCrashedAreDeliveredInOrder) {
  OpsSink sink("probeB");
  KernelOptions options = Options();
  options.sinks = {&sink};
  options.directRoad = false;  // the Sends go through the crashing host's link
  Start(options);
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  sink.holdFor = kernel->Pid(b);
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    const std::string line = "line " + std::to_string(i);
    ASSERT_EQ(
        kernel->Post(b, probe::kCommandSelector,
                     Command(probe::kSend, a, probe::kCommandSelector, 0, PrintCommand(line))),
        kKernelOk);
    expected.push_back("probeA: " + line);
  }
  ASSERT_EQ(kernel->Post(b, probe::kCommandSelector, Command(probe::kCrash)), kKernelOk);
  kernel->RunUntilEnded(b);
  kernel->RunUntilIdle();
  EXPECT_EQ(console, expected);
  EXPECT_EQ(sink.ops.size(), expected.size() + 1) << "each Send's message ran, then the crash";
  // Sends that waited for the kernel's answer would have left nothing in the link to drain.
  EXPECT_TRUE(sink.endedWhileHeld);
}

}  // namespace
}  // namespace zemra::kernel
