// The direct Call (host/objhost/direct_call.h): its reply and what it is cut to, the order of
// one sender's Sends and Calls, a callee that dies, the waiting-cycle check across both
// roads, a scribbled reply ring and the watchdog; what holds in both clocks is run in real and
// in virtual time (where the kernel wakes the caller, host/kernel/core_turns.cpp). A Call goes
// direct once an earlier Call opened the road; the kernel's own mapping of each reply ring,
// found in this process's memory map, shows that it carried the reply.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/kernel/kernel_test_support.h"
#include "host/link/direct_ring.h"

namespace zemra::kernel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLiveness = std::chrono::seconds(20);

std::vector<uint8_t*> ReplyRings() {
  return MappingsNamed("zemra-reply");
}

uint64_t HeadOf(uint8_t* ring) {
  return std::atomic_ref<uint64_t>(reinterpret_cast<link::RingControl*>(ring)->head).load();
}

// What all reply rings have carried so far.
uint64_t RepliesCarried() {
  uint64_t carried = 0;
  for (uint8_t* ring : ReplyRings()) carried += HeadOf(ring);
  return carried;
}

std::vector<uint8_t> CallCommand(OID target, uint32_t capacity, const std::vector<uint8_t>& inner) {
  return Command(probe::kCall, target, probe::kCommandSelector, capacity, inner);
}

class DirectCallTest : public KernelTest {
 protected:
  bool virtualTime = false;  // the clock of the kernels the test starts
  KernelOptions ClockOptions() {
    KernelOptions options = Options();
    options.virtualTime = virtualTime;
    return options;
  }
  // The first Call from `from` to `to` takes the kernel's road and opens the direct one.
  void OpenRoad(OID from, OID to) {
    const CallResult opened =
        Do(from, probe::kCall, to, probe::kCommandSelector, 64, Command(probe::kEcho));
    ASSERT_EQ(Word(opened, 0), kKernelOk);
  }
  struct Three {
    OID a, b, c;
  };
  // A new kernel with probeA, probeB and probeC.
  Three StartThree() {
    Start(ClockOptions());
    return {Load("probeA"), Load("probeB"), Load("probeC")};
  }
  size_t Count(const std::string& part) const {
    return std::count_if(console.begin(), console.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }
};

class DirectCallInBothClocksTest : public DirectCallTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DirectCallTest::SetUp();
    virtualTime = GetParam();
  }
};
INSTANTIATE_TEST_SUITE_P(Clocks, DirectCallInBothClocksTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& clock) {
                           return clock.param ? "VirtualTime" : "RealTime";
                         });

// The reply comes whole into a buffer as large or larger (zero-filled behind it), cut into a
// smaller one; a reply of no bytes is a reply; none at all fails the Call as the kernel's road
// does. In virtual time the reply ring carries each reply whole, for the kernel to tap, and
// nothing for a Call that got none (the kernel fails it); a reply too large for the ring
// comes by the kernel's road, cut alike.
TEST_P(DirectCallInBothClocksTest, ADirectCallReturnsTheReplyCutToTheCallersBuffer) {
  Start(ClockOptions());
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  OpenRoad(a, b);
  std::vector<uint8_t> pattern(link::kMaxDirectReply + 100);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  constexpr uint32_t kLarge = link::kMaxDirectReply + 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> inner;
    uint32_t capacity;
    int32_t result;
    size_t replied;      // bytes of the pattern that come back
    bool ringInVirtual;  // the reply ring carries something in virtual time too
  } cases[] = {
      {"a buffer smaller than the reply", Command(probe::kReplySized, 40, 0, 0, pattern), 16,
       kKernelOk, 16, true},
      {"a buffer as large", Command(probe::kReplySized, 40, 0, 0, pattern), 40, kKernelOk, 40,
       true},
      {"a buffer larger", Command(probe::kReplySized, 40, 0, 0, pattern), 100, kKernelOk, 40, true},
      {"a reply of no bytes", Command(probe::kReplySized, 0, 0, 0, pattern), 32, kKernelOk, 0,
       true},
      {"no reply at all", Command(probe::kNoReply), 32, kKernelPeerGone, 0, false},
      {"a reply larger than the ring takes", Command(probe::kReplySized, kLarge, 0, 0, pattern), 64,
       kKernelOk, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t carried = RepliesCarried();
    const CallResult answer = Do(a, probe::kCall, b, probe::kCommandSelector, c.capacity, c.inner);
    if (!virtualTime || c.ringInVirtual) {
      EXPECT_GT(RepliesCarried(), carried);  // by the reply ring
    } else {
      EXPECT_EQ(RepliesCarried(), carried);
    }
    ASSERT_EQ(Word(answer, 0), c.result);
    ASSERT_EQ(answer.reply.size(), 4 + c.capacity);
    std::vector<uint8_t> expected(c.capacity, 0);
    if (c.result == kKernelOk) std::copy_n(pattern.begin(), c.replied, expected.begin());
    EXPECT_EQ(std::vector<uint8_t>(answer.reply.begin() + 4, answer.reply.end()), expected);
  }
  EXPECT_TRUE(kernel->Problems().empty());
}

// Sends and Calls from one sender run in its order, Calls by the ring and by the kernel's road
// (when the ring is full) alike.
TEST_P(DirectCallInBothClocksTest, OneSendersSendsAndCallsRunInItsOrder) {
  struct Case {
    const char* what;
    uint32_t count;
    uint32_t everyCall;
  } cases[] = {
      {"every third a Call", 400, 3},
      {"more than the ring holds, every seventh a Call", 3000, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(ClockOptions());
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    ASSERT_EQ(Word(Do(a, probe::kCall, b, probe::kCommandSelector, 4, PrintCommand("first")), 0),
              kKernelOk);
    console.clear();
    const uint64_t carried = RepliesCarried();
    const CallResult ran = Do(a, probe::kOrderedCalls, b, c.count, c.everyCall, probe::Text("a"));
    EXPECT_EQ(Word(ran, 0), kKernelOk);
    EXPECT_GT(RepliesCarried(), carried);
    kernel->RunUntilIdle();
    std::vector<std::string> lines;
    for (const std::string& line : console) {
      if (line.rfind("probeB: a ", 0) == 0) lines.push_back(line.substr(10));
    }
    std::vector<std::string> numbered;
    for (uint32_t i = 0; i < c.count; ++i) numbered.push_back(std::to_string(i));
    EXPECT_EQ(lines, numbered);
    EXPECT_TRUE(kernel->Problems().empty());
    kernel.reset();
    console.clear();
  }
}

// A callee that dies fails the direct Call at once, whether it died in the Call's entry or
// before it took the Call; the caller lives on.
TEST_F(DirectCallTest, ADirectCallToAnObjectThatDiesFailsAtOnce) {
  struct Case {
    const char* what;
    bool inItsEntry;
  } cases[] = {{"it crashes in the Call's entry", true},
               {"it is killed before it takes it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(Options());
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    OpenRoad(a, b);
    const auto began = Clock::now();
    CallResult answer;
    if (c.inItsEntry) {
      answer = Do(a, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kCrash));
    } else {
      // B spins in a message of the kernel's road; A's Call waits in the ring for it.
      ASSERT_EQ(kernel->Post(b, probe::kCommandSelector, Command(probe::kSpin)), kKernelOk);
      kernel->RunFor(200'000'000);  // B takes it
      const int pid = kernel->Pid(b);
      ASSERT_GT(pid, 0);
      std::thread killer([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGKILL);
      });
      answer = Do(a, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kEcho));
      killer.join();
    }
    EXPECT_LT(Clock::now() - began, kLiveness);
    EXPECT_EQ(Word(answer, 0), kKernelPeerGone);
    EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
    kernel->RunUntilEnded(b);
    ASSERT_EQ(kernel->Problems().size(), 1u);
    EXPECT_EQ(kernel->Problems()[0],
              c.inItsEntry ? "zemra: \"probeB\" crashed with signal 11 (SIGSEGV) while handling "
                             "selector 4 (a direct message from \"probeA\")"
                           : "zemra: \"probeB\" crashed with signal 9 (SIGKILL) while handling "
                             "selector 4 (type 1000)");
    kernel.reset();
    console.clear();
  }
}

// In virtual time too, whether the callee crashes in the Call's entry or in a message it takes
// before the Call (a crash that A sent it just before): the Call fails at once, the caller
// lives on, and both roads say so alike.
TEST_F(DirectCallTest, InVirtualTimeADirectCallToAnObjectThatDiesFailsAtOnce) {
  struct Case {
    const char* what;
    bool inItsEntry;
  } cases[] = {{"it crashes in the Call's entry", true}, {"it crashes before it takes it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> problems[2];
    for (const bool directRoad : {true, false}) {
      const auto [a, b] = StartVirtual(directRoad);
      OpenRoad(a, b);
      const uint64_t carried = RepliesCarried();
      CallResult answer;
      if (c.inItsEntry) {
        answer = Do(a, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kCrash));
      } else {
        // A runs the Send first, then the Call, whose command came before the crash: the
        // Call waits behind the crash.
        ASSERT_EQ(kernel->Post(
                      a, probe::kCommandSelector,
                      Command(probe::kSend, b, probe::kCommandSelector, 0, Command(probe::kCrash))),
                  kKernelOk);
        answer = Do(a, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kEcho));
      }
      EXPECT_EQ(Word(answer, 0), kKernelPeerGone);
      EXPECT_EQ(RepliesCarried(), carried);  // no reply came, and the kernel said so
      EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
      kernel->RunUntilEnded(b);
      problems[directRoad ? 0 : 1] = kernel->Problems();
      kernel.reset();
      console.clear();
    }
    ASSERT_EQ(problems[0].size(), 1u);
    EXPECT_EQ(problems[0][0],
              "zemra: \"probeB\" crashed with signal 11 (SIGSEGV) while handling selector 4 "
              "(type 1000)");
    EXPECT_EQ(problems[0], problems[1]);
  }
}

// B, in the entry of A's direct Call, calls A directly: A waits on B, so B's Call is refused at
// once with the cycle error, and A gets B's reply.
TEST_P(DirectCallInBothClocksTest, TwoObjectsCallingEachOtherDirectlyAreRefusedOnOneSide) {
  Start(ClockOptions());
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  OpenRoad(a, b);
  OpenRoad(b, a);
  const uint64_t carried = RepliesCarried();
  const auto began = Clock::now();
  const CallResult answer = Do(a, probe::kCall, b, probe::kCommandSelector, 64,
                               CallCommand(a, 16, Command(probe::kEcho)));
  EXPECT_LT(Clock::now() - began, kLiveness);
  EXPECT_GT(RepliesCarried(), carried);
  EXPECT_EQ(Word(answer, 0), kKernelOk);             // A's Call
  EXPECT_EQ(Word(answer, 1), kKernelWouldDeadlock);  // B's
  EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
}

// A calls B, B calls C, C calls A, each hop by the road its buffer picks (one larger than a
// reply ring takes goes by the kernel's): the last Call is refused, whichever roads the hops
// took, and nobody hangs.
TEST_P(DirectCallInBothClocksTest, AThreeObjectCycleAcrossBothRoadsIsRefused) {
  constexpr uint32_t kDirect = 64;
  constexpr uint32_t kByKernel = link::kMaxDirectReply + 1;
  struct Case {
    const char* what;
    uint32_t ab, bc, ca;
  } cases[] = {
      {"all direct", kDirect, kDirect, kDirect},
      {"the middle hop by the kernel", kDirect, kByKernel, kDirect},
      {"only the middle hop direct", kByKernel, kDirect, kByKernel},
      {"the last hop by the kernel", kDirect, kDirect, kByKernel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [a, b, oc] = StartThree();
    OpenRoad(a, b);
    OpenRoad(b, oc);
    OpenRoad(oc, a);
    const std::vector<uint8_t> atC = CallCommand(a, c.ca, Command(probe::kEcho));
    const std::vector<uint8_t> atB = CallCommand(oc, c.bc, atC);
    const auto began = Clock::now();
    const CallResult answer = Do(a, probe::kCall, b, probe::kCommandSelector, c.ab, atB);
    EXPECT_LT(Clock::now() - began, kLiveness);
    EXPECT_EQ(Word(answer, 0), kKernelOk);             // A's Call
    EXPECT_EQ(Word(answer, 1), kKernelOk);             // B's
    EXPECT_EQ(Word(answer, 2), kKernelWouldDeadlock);  // C's
    for (const OID oid : {a, b, oc}) EXPECT_EQ(Word(Do(oid, probe::kEcho), 0), kKernelOk);
    kernel.reset();
    console.clear();
  }
}

// A reply ring that its callee (or anybody) scribbles on fails only the caller's Call: the
// caller drops the ring with one line, its next Calls take the kernel's road, and the callee
// and others go on.
TEST_F(DirectCallTest, AScribbledReplyRingFailsOnlyTheCallersCall) {
  struct Case {
    const char* what;
    std::function<void(uint8_t* ring)> scribble;
    const char* line;
  } cases[] = {
      {"a head that splits a record",
       [](uint8_t* ring) {
         auto& control = *reinterpret_cast<link::RingControl*>(ring);
         std::atomic_ref<uint64_t>(control.head)
             .store(std::atomic_ref<uint64_t>(control.tail).load() + 12);
       },
       "bad ring"},
      {"a reply to another Call",
       [](uint8_t* ring) {
         link::RingWriter writer({ring, ring + link::kRingControlBytes, link::kReplyRingCapacity});
         const uint8_t word[4] = {};
         ASSERT_TRUE(link::WriteReply(writer, {999, kKernelOk, 4, 0}, word).value());
       },
       "a reply to Call 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [a, b, oc] = StartThree();
    const OID spinner = Load("spinner");
    OpenRoad(a, b);
    const std::vector<uint8_t*> rings = ReplyRings();
    ASSERT_EQ(rings.size(), 1u);
    // B waits on a spinner in A's direct Call, so that its own reply cannot write over the
    // scribble, made while A waits; A finds it when it next looks at its ring.
    std::thread scribbler([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.scribble(rings[0]);
    });
    const CallResult failed = Do(a, probe::kCall, b, probe::kCommandSelector, 64,
                                 CallCommand(spinner, 16, Command(probe::kSpin)));
    scribbler.join();
    EXPECT_EQ(Word(failed, 0), kKernelPeerGone);
    kill(kernel->Pid(spinner), SIGKILL);  // B's Call fails, and its reply is dropped quietly
    kernel->RunUntilEnded(spinner);
    EXPECT_EQ(Word(Do(a, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kEcho)), 0),
              kKernelOk);
    OpenRoad(oc, b);
    const uint64_t carried = RepliesCarried();
    EXPECT_EQ(Word(Do(oc, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kEcho)), 0),
              kKernelOk);
    EXPECT_GT(RepliesCarried(), carried);
    kernel->RunUntilIdle();
    EXPECT_EQ(Count("the reply ring from object"), 1u);
    EXPECT_EQ(Count(c.line), 1u);
    for (const OID oid : {a, b, oc}) EXPECT_EQ(Word(Do(oid, probe::kEcho), 0), kKernelOk);
    for (const std::string& problem : kernel->Problems()) {
      EXPECT_NE(problem.find("\"spinner\" crashed"), std::string::npos) << problem;  // the kill
    }
    kernel.reset();
    console.clear();
  }
}

// A direct Call's entry that never returns is the watchdog's; its caller, which only waits,
// is not, and its Call fails.
TEST_F(DirectCallTest, TheWatchdogReportsAStuckDirectCallEntry) {
  KernelOptions options = Options();
  options.watchdogNs = 300'000'000;
  Start(options);
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  OpenRoad(a, b);
  const CallResult answer =
      Do(a, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kSpin));
  EXPECT_EQ(Word(answer, 0), kKernelPeerGone);
  EXPECT_TRUE(HasProblem("\"probeB\" has not returned from selector 4 (a direct message)"));
  EXPECT_FALSE(HasProblem("\"probeA\""));
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
}

// While the run is held no host starts a direct Call (in virtual time the kernel gives no turn
// and wakes no caller): the reply ring stands while its caller waits; once let go, every Call
// is answered.
TEST_P(DirectCallInBothClocksTest, AHeldRunStartsNoDirectCall) {
  RunControl control;
  KernelOptions options = ClockOptions();
  options.control = &control;
  Start(options);
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  OpenRoad(a, b);
  const std::vector<uint8_t*> rings = ReplyRings();
  ASSERT_EQ(rings.size(), 1u);
  constexpr uint32_t kCalls = 3000;
  bool heldStill = false;
  ASSERT_EQ(kernel->Post(a, probe::kCommandSelector,
                         Command(probe::kRepeatCall, b, kCalls, 64, PrintCommand("c"))),
            kKernelOk);
  LookWhileHeld(
      *kernel, control, [&] { return HeadOf(rings[0]) != 0; },
      [&] {
        const uint64_t head = HeadOf(rings[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        heldStill = HeadOf(rings[0]) == head;
      });
  EXPECT_TRUE(heldStill);
  EXPECT_NE(HeadOf(rings[0]), 0u);  // the replies came by the ring
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: c"), kCalls);
}

}  // namespace
}  // namespace zemra::kernel
