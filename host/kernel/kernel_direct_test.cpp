// The direct road between object hosts (host/link/direct_ring.h): where the kernel opens it,
// the order of one sender's messages across both roads, and what the kernel still keeps: the
// end of a run, the hold, the watchdog, and the containment of a bad ring or a dead receiver.
// The kernel's own mapping of each ring it made is found in this process's memory map.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "host/kernel/kernel_test_support.h"
#include "host/kernel/run_control.h"
#include "host/link/busy_page.h"
#include "host/link/direct_ring.h"
#include "runtime/lifecycle_event.h"

namespace zemra::kernel {
namespace {

// Where the kernel maps the rings it made.
std::vector<uint8_t*> KernelRings() {
  return MappingsNamed("zemra-direct");
}

uint64_t TailOf(uint8_t* ring) {
  auto& control = *reinterpret_cast<link::RingControl*>(ring);
  return std::atomic_ref<uint64_t>(control.tail).load();
}

class CountingSink : public MessageSink {
 public:
  void OnMessage(const TappedMessage& message) override {
    if (message.receiver != message.sender) ++messages;
  }
  void OnReply(const TappedReply&) override {}
  int messages = 0;
};

// A sink that needs region contents at each delivery, as a recording for replay does.
class RegionsSink final : public CountingSink {
 public:
  bool WantsRegions() const override { return true; }
};

// The road opens on a Send (or a Call) to another object, in real and in virtual time (a Call
// in real time only), also with sinks attached (in real time their tap sees it, and a Call's
// reply; in virtual time the kernel, which gives each record its turn), and nowhere the kernel
// must see every message as it is delivered or cannot let one be: the messages arrive, and
// reach the sinks, either way.
TEST_F(KernelTest, ADirectRingOpensOnlyWhereTheRoadMayOpen) {
  CountingSink sink;
  RegionsSink regionsSink;
  struct Case {
    const char* what;
    std::function<void(KernelOptions&)> options;
    bool toItself;
    bool targetGone;
    size_t rings;
  } cases[] = {
      {"a Send to another object, in real time", [](KernelOptions&) {}, false, false, 1},
      {"a Send to itself", [](KernelOptions&) {}, true, false, 0},
      {"a Send to a gone object", [](KernelOptions&) {}, false, true, 0},
      {"virtual time", [](KernelOptions& o) { o.virtualTime = true; }, false, false, 1},
      {"the road switched off", [](KernelOptions& o) { o.directRoad = false; }, false, false, 0},
      {"virtual time, the road switched off",
       [](KernelOptions& o) {
         o.virtualTime = true;
         o.directRoad = false;
       },
       false, false, 0},
      {"a message sink attached", [&](KernelOptions& o) { o.sinks = {&sink}; }, false, false, 1},
      {"a message sink attached, in virtual time",
       [&](KernelOptions& o) {
         o.sinks = {&sink};
         o.virtualTime = true;
       },
       false, false, 1},
      {"a sink that wants region contents",
       [&](KernelOptions& o) {
         o.sinks = {&sink, &regionsSink};
       },
       false, false, 0},
      {"a fault set",
       [](KernelOptions& o) {
         o.faults = {{"probeB", "Send", 1000}};
       },
       false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink.messages = 0;
    KernelOptions options = Options();
    c.options(options);
    Start(options);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    if (c.targetGone) {
      Do(b, probe::kCrash);
      kernel->RunUntilEnded(b);
    }
    const OID target = c.toItself ? a : b;
    const int32_t sent = Word(Do(a, probe::kRepeatSend, target, 3, 0, PrintCommand("n")), 0);
    kernel->RunUntilIdle();
    EXPECT_EQ(KernelRings().size(), c.rings);
    const std::string receiver = c.toItself ? "probeA: n" : "probeB: n";
    EXPECT_EQ(sent, c.targetGone ? kKernelNotFound : kKernelOk);
    EXPECT_EQ(std::count(console.begin(), console.end(), receiver), c.targetGone ? 0 : 3);
    if (!options.sinks.empty()) {
      EXPECT_EQ(sink.messages, 3 + 1);  // and the kernel's command
    }
    // A Call opens its reply ring where a Send opens a ring (a Call to itself would wait on
    // itself: it is refused, as on the kernel's road).
    const int32_t called = Word(Do(a, probe::kRepeatCall, target, 3, 64, Command(probe::kEcho)), 0);
    EXPECT_EQ(called, c.targetGone ? kKernelNotFound
                      : c.toItself ? kKernelWouldDeadlock
                                   : kKernelOk);
    EXPECT_EQ(MappingsNamed("zemra-reply").size(), c.rings);
    kernel.reset();
    console.clear();
    EXPECT_EQ(KernelRings().size(), 0u);  // the kernel's mappings go with it
    EXPECT_EQ(MappingsNamed("zemra-reply").size(), 0u);
  }
}

// One object's Sends make at most the cap of rings; past it they take the kernel's road.
TEST_F(KernelTest, OneObjectsSendsOpenNoMoreRingsThanItsCap) {
  Start(Options());
  const OID a = Load("probeA");
  std::vector<OID> targets;
  for (uint32_t i = 0; i <= link::kMaxDirectRingsPerObject; ++i) {
    targets.push_back(Load("t" + std::to_string(i)));
  }
  for (const OID target : targets) {
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, target, 2, 0, PrintCommand("n")), 0), kKernelOk);
  }
  kernel->RunUntilIdle();
  EXPECT_EQ(KernelRings().size(), link::kMaxDirectRingsPerObject);
  for (uint32_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(std::count(console.begin(), console.end(), "t" + std::to_string(i) + ": n"), 2) << i;
  }
}

// A sender's messages run in the order it sent them, whichever road each took: Sends through
// the ring, SendForReply through the kernel, and Sends through the kernel while the ring is
// full; two senders at once each keep their own order; in real and in virtual time.
TEST_F(KernelTest, EachSendersMessagesRunInItsOrderAcrossBothRoads) {
  struct Sender {
    const char* name;
    uint32_t count;
    uint32_t everyByKernel;  // every n-th by SendForReply; 0: none
  };
  struct Case {
    const char* what;
    std::vector<Sender> senders;
    bool virtualTime = false;
  } cases[] = {
      {"Sends mixed with SendForReply", {{"probeA", 400, 3}}},
      {"more Sends than the ring holds", {{"probeA", 3000, 0}}},
      {"two senders at once", {{"probeA", 600, 5}, {"probeC", 600, 4}}},
      {"Sends mixed with SendForReply, virtual time", {{"probeA", 400, 3}}, true},
      {"more Sends than the ring holds, virtual time", {{"probeA", 3000, 0}}, true},
      {"two senders at once, virtual time", {{"probeA", 600, 5}, {"probeC", 600, 4}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KernelOptions options = Options();
    options.virtualTime = c.virtualTime;
    Start(options);
    const OID b = Load("probeB");
    std::vector<OID> senders;
    for (const Sender& s : c.senders) {
      senders.push_back(Load(s.name));
      // The ring opens on the first Send; the order counts from then on.
      ASSERT_EQ(Word(Do(senders.back(), probe::kSend, b, probe::kCommandSelector, 0,
                        PrintCommand(std::string(s.name) + " first")),
                     0),
                kKernelOk);
    }
    kernel->RunUntilIdle();
    console.clear();
    for (size_t i = 0; i < c.senders.size(); ++i) {
      const Sender& s = c.senders[i];
      ASSERT_EQ(
          kernel->Post(senders[i], probe::kCommandSelector,
                       Command(probe::kOrdered, b, s.count, s.everyByKernel, probe::Text(s.name))),
          kKernelOk);
    }
    kernel->RunUntilIdle();
    for (const Sender& s : c.senders) {
      EXPECT_EQ(Lines(console, "probeB: " + std::string(s.name) + " "), Numbered(s.count))
          << s.name;
    }
    EXPECT_TRUE(kernel->Problems().empty());
    kernel.reset();
    console.clear();
  }
}

// Writes a whole record into a ring, as a sender that writes its own words there would.
void WriteRecord(uint8_t* ring, int32_t selector, uint32_t pairSeq,
                 const std::vector<uint8_t>& message) {
  const uint64_t tail = TailOf(ring);
  const link::RingRecordHeader header{
      static_cast<uint32_t>(sizeof(link::DirectRecordHeader) + message.size()), 0};
  const link::DirectRecordHeader words{selector, pairSeq, 0, 0, 0};
  std::vector<uint8_t> record(sizeof header + sizeof words);
  std::memcpy(record.data(), &header, sizeof header);
  std::memcpy(record.data() + sizeof header, &words, sizeof words);
  record.insert(record.end(), message.begin(), message.end());
  uint8_t* data = ring + link::kRingControlBytes;
  for (size_t i = 0; i < record.size(); ++i) {
    data[(tail + i) % link::kDirectRingCapacity] = record[i];
  }
  auto& control = *reinterpret_cast<link::RingControl*>(ring);
  std::atomic_ref<uint64_t>(control.head).store(tail + link::RingRecordBytes(header.length));
}

// A sender that scribbles on its ring loses only that ring: the receiver drops it with one
// line and lives on, another sender's ring and the kernel's road still carry its messages. In
// virtual time the kernel finds the scribble when it looks for records, before any host reads
// it, and what lies in the ring holds no clock.
TEST_F(KernelTest, AScribbledRingIsDroppedAndHarmsNoOtherObject) {
  for (const bool virtualTime : {false, true}) {
    SCOPED_TRACE(virtualTime ? "virtual time" : "real time");
    KernelOptions options = Options();
    options.virtualTime = virtualTime;
    Start(options);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    const OID c = Load("probeC");
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, PrintCommand("a")), 0), kKernelOk);
    kernel->RunUntilIdle();
    const std::vector<uint8_t*> rings = KernelRings();
    ASSERT_EQ(rings.size(), 1u);
    // A head that splits a record: the next look of the reader finds it.
    auto& control = *reinterpret_cast<link::RingControl*>(rings[0]);
    std::atomic_ref<uint64_t>(control.head).store(TailOf(rings[0]) + 12);
    if (virtualTime) {
      const uint64_t before = kernel->NowNs();
      kernel->RunFor(50'000'000);
      EXPECT_EQ(kernel->NowNs(), before + 50'000'000);
    }
    EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
    ASSERT_EQ(Word(Do(c, probe::kRepeatSend, b, 3, 0, PrintCommand("c")), 0), kKernelOk);
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, PrintCommand("a again")), 0), kKernelOk);
    kernel->RunUntilIdle();  // also: a dropped ring holds nothing the end of a run waits for
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: a"), 2);
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: c"), 3);
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: a again"), 2);
    EXPECT_EQ(std::count_if(console.begin(), console.end(),
                            [](const std::string& line) {
                              return line.find("direct ring from object") != std::string::npos &&
                                     line.find("is dropped: bad ring") != std::string::npos;
                            }),
              virtualTime ? 0 : 1);
    for (const OID oid : {a, b, c}) EXPECT_EQ(Word(Do(oid, probe::kEcho), 0), kKernelOk);
    EXPECT_TRUE(kernel->Problems().empty());
    kernel.reset();
    console.clear();
  }
}

// In virtual time a record its receiver has no entry for is said as on the kernel's road, and
// holds up nothing after it.
TEST_F(KernelTest, InVirtualTimeARecordWithoutEntryIsSaidAsOnTheKernelsRoadAndSkipped) {
  std::vector<std::string> seen[2];
  std::vector<std::string> problems[2];
  for (const bool directRoad : {false, true}) {
    SCOPED_TRACE(directRoad ? "the direct road" : "the kernel's road");
    const auto [a, b] = StartVirtual(directRoad);
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, PrintCommand("first")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    EXPECT_EQ(KernelRings().size(), directRoad ? 1u : 0u);
    ASSERT_EQ(Word(Do(a, probe::kSend, b, 99, 0, PrintCommand("none")), 0), kKernelOk);
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, PrintCommand("after")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
    seen[directRoad] = console;
    problems[directRoad] = kernel->Problems();
    kernel.reset();
    console.clear();
  }
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(std::count(seen[1].begin(), seen[1].end(), "probeB: after"), 1);
  EXPECT_EQ(problems[1], problems[0]);
  ASSERT_EQ(problems[1].size(), 1u);
  EXPECT_NE(problems[1][0].find("has no entry for selector 99"), std::string::npos);
}

// Only the kernel delivers lifecycle messages: a record in a ring that asks for a lifecycle
// entry fails that ring as any scribble does, and its entry never runs.
TEST_F(KernelTest, ARecordForALifecycleEntryFailsItsRing) {
  for (const int32_t selector : {kStopSelector, kDestroySelector}) {
    SCOPED_TRACE(selector);
    Start(Options());
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, PrintCommand("a")), 0), kKernelOk);
    kernel->RunUntilIdle();
    const std::vector<uint8_t*> rings = KernelRings();
    ASSERT_EQ(rings.size(), 1u);
    WriteRecord(rings[0], selector, 3, PrintCommand("stopped"));
    EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, PrintCommand("a again")), 0), kKernelOk);
    kernel->RunUntilIdle();
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: a again"), 2);
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: stopped"), 0);
    EXPECT_EQ(std::count_if(console.begin(), console.end(),
                            [](const std::string& line) {
                              return line.find("is dropped: bad ring: a lifecycle selector") !=
                                     std::string::npos;
                            }),
              1);
    EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
    EXPECT_TRUE(kernel->Problems().empty());
    kernel.reset();
    console.clear();
  }
}

// Three probes, A's ring to B open, and B waiting on C, which spins: B reads no ring
// meanwhile, so what A sends now waits in the ring. (A SendForReply, which opens no ring of
// B's own.)
class BusyReceiverTest : public KernelTest {
 protected:
  void OpenRingAndBusyB() {
    a = Load("probeA");
    b = Load("probeB");
    c = Load("probeC");
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, PrintCommand("opens")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    ASSERT_EQ(KernelRings().size(), 1u);
    ASSERT_EQ(kernel->Post(b, probe::kCommandSelector,
                           Command(probe::kSendForReply, c, probe::kCommandSelector, 64,
                                   Command(probe::kSpin))),
              kKernelOk);
    kernel->RunFor(200'000'000);  // B takes the command and waits on C
  }
  OID a = kNoOID;
  OID b = kNoOID;
  OID c = kNoOID;
};

// A receiver that dies with records unread in its rings: the kernel closes them, their sender
// is refused from then on and lives on, and nothing waits for what they held.
TEST_F(BusyReceiverTest, AReceiverThatDiesWithRecordsUnreadTakesOnlyThemAlong) {
  ASSERT_NO_FATAL_FAILURE(OpenRingAndBusyB());
  ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 5, 0, PrintCommand("unread")), 0), kKernelOk);
  kill(kernel->Pid(b), SIGKILL);
  kernel->RunUntilEnded(b);
  EXPECT_EQ(KernelRings().size(), 0u);
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: unread"), 0);
  EXPECT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, PrintCommand("late")), 0),
            kKernelNotFound);
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
}

// Its end takes the records its sender counted for it off the busy page at once: a wait for
// the end of direct messages is woken as ever, though another object still runs (C spins).
TEST_F(BusyReceiverTest, AReceiversEndTakesItsCountedRecordsOffTheBusyPage) {
  ASSERT_NO_FATAL_FAILURE(OpenRingAndBusyB());
  ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 5, 0, PrintCommand("unread")), 0), kKernelOk);
  const std::vector<uint8_t*> busy = MappingsNamed("zemra-busy");
  ASSERT_EQ(busy.size(), 1u);
  const auto unfinished = [&] {
    return std::atomic_ref<uint32_t>(reinterpret_cast<link::BusyPage*>(busy[0])->unfinished).load();
  };
  EXPECT_EQ(unfinished(), 5u);
  kill(kernel->Pid(b), SIGKILL);
  kernel->RunUntilEnded(b);
  EXPECT_EQ(unfinished(), 0u);
}

// A receiver that goes from record to record counts their ends together, and holds them
// meanwhile: one that dies in the middle of such a run still takes every record it counted
// off the busy page, those it ended before the crash among them.
TEST_F(BusyReceiverTest, AReceiverThatDiesInARunOfRecordsTakesThemAllOffTheBusyPage) {
  ASSERT_NO_FATAL_FAILURE(OpenRingAndBusyB());
  ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 3, 0, Command(probe::kNoReply)), 0), kKernelOk);
  ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Command(probe::kCrash)), 0),
            kKernelOk);
  ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, Command(probe::kNoReply)), 0), kKernelOk);
  const std::vector<uint8_t*> busy = MappingsNamed("zemra-busy");
  ASSERT_EQ(busy.size(), 1u);
  auto* page = reinterpret_cast<link::BusyPage*>(busy[0]);
  EXPECT_EQ(std::atomic_ref<uint32_t>(page->unfinished).load(), 6u);
  const uint32_t endedBefore = std::atomic_ref<uint32_t>(page->ended).load();
  kill(kernel->Pid(c), SIGKILL);  // B's wait fails, and B runs the records one after the other
  kernel->RunUntilEnded(b);
  EXPECT_EQ(std::atomic_ref<uint32_t>(page->unfinished).load(), 0u);
  // The three before the crash were never counted as ended: B died holding them.
  EXPECT_EQ(std::atomic_ref<uint32_t>(page->ended).load(), endedBefore);
}

// What a direct message printed is out before the next runs, though the kernel never hears
// of its end: a line left open by one message outlives a crash in the next, which waited
// behind it in the ring.
TEST_F(BusyReceiverTest, ADirectMessagesOutputOutlivesACrashInTheNext) {
  ASSERT_NO_FATAL_FAILURE(OpenRingAndBusyB());
  const std::vector<uint8_t> open =
      Command(probe::kPrintQuietly, 0, 0, 0, probe::Text("left open"));
  ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, open), 0), kKernelOk);
  ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Command(probe::kCrash)), 0),
            kKernelOk);
  ASSERT_TRUE(link::RingHoldsRecords(KernelRings()[0], link::kDirectRingCapacity));
  kill(kernel->Pid(c), SIGKILL);  // B's wait fails, and B runs both records one after the other
  kernel->RunUntilEnded(b);
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: left open"), 1);
}

// While the run is held no host starts a direct message: the receiver's tail stands while
// records wait; once let go, every one runs.
TEST_F(KernelTest, AHeldRunStartsNoDirectMessage) {
  RunControl control;
  StartHeldBy(control);
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, PrintCommand("p")), 0),
            kKernelOk);
  kernel->RunUntilIdle();
  const std::vector<uint8_t*> rings = KernelRings();
  ASSERT_EQ(rings.size(), 1u);
  constexpr uint32_t kSends = 5000;
  bool sawRecords = false;
  bool heldStill = false;
  ASSERT_EQ(kernel->Post(a, probe::kCommandSelector,
                         Command(probe::kRepeatSend, b, kSends, 0, PrintCommand("p"))),
            kKernelOk);
  LookWhileHeld(
      *kernel, control, [&] { return link::RingHoldsRecords(rings[0], link::kDirectRingCapacity); },
      [&] {
        const uint64_t tail = TailOf(rings[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sawRecords = link::RingHoldsRecords(rings[0], link::kDirectRingCapacity);
        heldStill = TailOf(rings[0]) == tail;
      });
  EXPECT_TRUE(sawRecords);
  EXPECT_TRUE(heldStill);
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: p"), kSends + 1);
}

// A direct message that never returns is the watchdog's like any other.
TEST_F(KernelTest, TheWatchdogEndsAStuckDirectMessage) {
  KernelOptions options = Options();
  options.watchdogNs = 300'000'000;
  Start(options);
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, PrintCommand("first")), 0),
            kKernelOk);
  ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Command(probe::kSpin)), 0),
            kKernelOk);
  kernel->RunUntilEnded(b);
  EXPECT_TRUE(HasProblem("\"probeB\" has not returned from selector 4 (a direct message)"));
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
}

}  // namespace
}  // namespace zemra::kernel
