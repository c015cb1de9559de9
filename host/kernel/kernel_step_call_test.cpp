// A step whose message makes a Call, on either road and in either time: what the Call waits on
// runs in the step (its callee's message, and what that one Calls in turn), the step ends with
// the stepped message itself, and the run is held again. Runs the kernel's loop on this thread,
// the step on another.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "host/kernel/kernel_test_support.h"
#include "host/kernel/run_control.h"
#include "host/link/direct_ring.h"

namespace zemra::kernel {
namespace {

// The receivers of the messages the sinks heard of, in the order heard.
class ReceiverSink final : public MessageSink {
 public:
  void OnMessage(const TappedMessage& m) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    receivers_.emplace_back(m.receiverName);
  }
  void OnReply(const TappedReply&) override {}
  std::vector<std::string> Receivers() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return receivers_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> receivers_;
};

class StepCallTest : public KernelTest {
 protected:
  void StartStepped(bool virtualTime, bool directRoad) {
    KernelOptions options = Options();
    options.virtualTime = virtualTime;
    options.directRoad = directRoad;
    options.control = &control;
    options.sinks = {&control, &sink};
    Start(options);
  }

  // One step of the held run, with `command` posted to `target` as its one message: true when
  // the step ended (the run held again) within a generous bound. heard: what the sinks heard
  // of in the step, once the run stood.
  bool StepWith(OID target, const std::vector<uint8_t>& command, std::vector<std::string>* heard) {
    control.Pause();
    kernel->RunUntilIdle();
    return StepHeld(target, command, heard);
  }
  // The same, the run held already; inStep runs on the step's thread once it is asked for.
  bool StepHeld(
      OID target, const std::vector<uint8_t>& command, std::vector<std::string>* heard,
      const std::function<void()>& inStep = [] {}) {
    EXPECT_EQ(kernel->Post(target, probe::kCommandSelector, command), kKernelOk);
    const size_t before = sink.Receivers().size();
    std::atomic<bool> done = false;
    bool ended = false;
    std::thread key([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop holds the run
      control.StepMessage();
      inStep();
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!control.WantHeld() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      ended = control.WantHeld();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what ends late is heard
      const std::vector<std::string> all = sink.Receivers();
      heard->assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      done = true;
      control.Resume();
    });
    while (!done) kernel->RunUntilIdle();
    key.join();
    kernel->RunUntilIdle();
    return ended;
  }

  RunControl control;
  ReceiverSink sink;
};

struct Road {
  const char* what;
  bool virtualTime;
  bool directRoad;
};
constexpr Road kRoads[] = {{"real time, the direct road", false, true},
                           {"real time, the kernel's road", false, false},
                           {"virtual time, the direct road", true, true},
                           {"virtual time, the kernel's road", true, false}};

std::vector<uint8_t> CallCommand(OID target, const std::vector<uint8_t>& command) {
  return Command(probe::kCall, target, probe::kCommandSelector, 64, command);
}

TEST_F(StepCallTest, AStepsCallRunsInTheStepWhichEndsWithTheSteppedMessage) {
  struct Case {
    const char* what;
    // What probeA's message Calls probeB to do, given probeC.
    std::function<std::vector<uint8_t>(OID c)> callee;
    std::vector<std::string> heard;  // in virtual time, in this order
  } cases[] = {
      {"the callee replies", [](OID) { return PrintCommand("called"); }, {"probeB", "probeA"}},
      {"the callee Calls a third",
       [](OID c) { return CallCommand(c, PrintCommand("called twice")); },
       {"probeC", "probeB", "probeA"}},
      {"the callee dies", [](OID) { return Command(probe::kCrash); }, {"probeB", "probeA"}},
  };
  for (const Road& road : kRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(road.what) + ": " + c.what);
      StartStepped(road.virtualTime, road.directRoad);
      const OID a = Load("probeA");
      const OID b = Load("probeB");
      const OID pc = Load("probeC");
      // The roads from A to B and from B to C open (where they may) before the step.
      for (const auto& [from, to] : {std::pair{b, pc}, std::pair{a, b}}) {
        ASSERT_EQ(
            Word(Do(from, probe::kCall, to, probe::kCommandSelector, 64, PrintCommand("open")), 0),
            kKernelOk);
      }
      kernel->RunUntilIdle();
      std::vector<std::string> heard;
      EXPECT_TRUE(StepWith(a, CallCommand(b, c.callee(pc)), &heard));
      // In real time a callee's end, after its Reply, races its caller's on another core; in
      // virtual time one object runs at a time, so the order is fixed.
      std::vector<std::string> expected = c.heard;
      if (!road.virtualTime) {
        std::sort(heard.begin(), heard.end());
        std::sort(expected.begin(), expected.end());
      }
      EXPECT_EQ(heard, expected);
      // The stepped message got its answer and went on: A answers the next.
      EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
      kernel.reset();
      console.clear();
    }
  }
}

// The stepped message Sends to B and then Calls B: B runs the Send first (each sender's order),
// so the Send belongs to the step, and the step still ends with the stepped message itself.
TEST_F(StepCallTest, ASendThatTheStepsCallMustRunBehindRunsInTheStep) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.what);
    StartStepped(road.virtualTime, road.directRoad);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    ASSERT_EQ(Word(Do(a, probe::kCall, b, probe::kCommandSelector, 64, PrintCommand("open")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    // A Send of "step 0", then a Call of "step 1".
    std::vector<std::string> heard;
    EXPECT_TRUE(StepWith(a, Command(probe::kOrderedCalls, b, 2, 2, probe::Text("step")), &heard));
    // In real time B's end of the Call races A's end.
    std::vector<std::string> expected = {"probeB", "probeB", "probeA"};
    if (!road.virtualTime) {
      std::sort(heard.begin(), heard.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(heard, expected);
    const auto at = [&](const std::string& line) {
      return std::find(console.begin(), console.end(), line) - console.begin();
    };
    EXPECT_LT(at("probeB: step 0"), at("probeB: step 1"));
    EXPECT_LT(at("probeB: step 1"), static_cast<std::ptrdiff_t>(console.size()));
    EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
    kernel.reset();
    console.clear();
  }
}

// Some direct ring that the kernel made holds records.
bool SomeRingHolds() {
  const std::vector<uint8_t*> rings = MappingsNamed("zemra-direct");
  return std::any_of(rings.begin(), rings.end(), [](const uint8_t* ring) {
    return link::RingHoldsRecords(ring, link::kDirectRingCapacity);
  });
}

// A direct Call under way when the pause came, its caller A waiting on it: its callee has not
// begun it, or runs it and Calls a third directly, which has not begun that (its host stopped
// meanwhile, so that it cannot). A step whose message Calls A needs it: it runs in the step
// without the token, as does the end of A's message, and the step ends with the stepped
// message itself. Real time and the direct road only: elsewhere the kernel hands out every
// Call, and holds one under way itself.
TEST_F(StepCallTest, ADirectCallUnderWayAtThePauseRunsInAStepThatNeedsIt) {
  struct Case {
    const char* what;
    bool third;                      // B Calls C
    std::vector<std::string> heard;  // sorted
  } cases[] = {
      {"the callee has not begun it", false, {"probeA", "probeA", "probeB", "probeE"}},
      {"the callee Calls a third directly, which has not begun that",
       true,
       {"probeA", "probeA", "probeB", "probeC", "probeE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartStepped(false, true);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    const OID pc = Load("probeC");
    const OID e = Load("probeE");
    const OID gate = Load("probeGate");  // its end brings the loop back here while held
    for (const auto& [from, to] : {std::pair{b, pc}, std::pair{a, b}}) {
      ASSERT_EQ(
          Word(Do(from, probe::kCall, to, probe::kCommandSelector, 64, PrintCommand("open")), 0),
          kKernelOk);
    }
    kernel->RunUntilIdle();
    const int stopped = kernel->Pid(c.third ? pc : b);
    const int gatePid = kernel->Pid(gate);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    const std::vector<uint8_t> called =
        c.third ? CallCommand(pc, PrintCommand("called twice")) : PrintCommand("called");
    ASSERT_EQ(kernel->Post(a, probe::kCommandSelector, CallCommand(b, called)), kKernelOk);
    std::thread key([&] {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!SomeRingHolds() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      control.Pause();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop holds the run
      kill(gatePid, SIGKILL);
    });
    kernel->RunUntilEnded(gate);
    key.join();
    ASSERT_TRUE(SomeRingHolds());
    // The stopped host goes on once the stepped message has taken the step's token and Called
    // A (the ring from E to A opens then): else it could take the token for the Call that
    // waits in its ring, which would be the step's one message instead.
    const size_t rings = MappingsNamed("zemra-direct").size();
    std::vector<std::string> heard;
    EXPECT_TRUE(StepHeld(e, CallCommand(a, Command(probe::kEcho)), &heard, [&] {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (MappingsNamed("zemra-direct").size() == rings &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(stopped, SIGCONT);
    }));
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(std::count(console.begin(), console.end(),
                         c.third ? "probeC: called twice" : "probeB: called"),
              1);
    EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
    kernel.reset();
    console.clear();
  }
}

}  // namespace
}  // namespace zemra::kernel
