// The trace of a run: the same file twice in virtual time, every field of the format, and the
// same events whichever road the Calls took.
#include "host/kernel/kernel_test_support.h"

namespace zemra::kernel {
namespace {

class TraceTest : public KernelTest {
 protected:
  // A sets five timers 10 ms apart; each sends B a command. Returns the trace file.
  std::string TracedRun(const std::string& name) {
    KernelOptions options = Options();
    options.virtualTime = true;
    options.traceFile = TempDir(name) + "/trace.json";
    Start(options);
    OID a = Load("probeA", true);
    OID b = Load("probeB");
    EXPECT_EQ(Word(Do(a, probe::kTimers, 10, 5, b), 0), kKernelOk);
    kernel->RunFor(1'000'000'000);
    EXPECT_EQ(kernel->NowNs(), 1'000'000'000u);
    kernel->UnloadAll();
    kernel.reset();
    return testkit::ReadWholeFile(options.traceFile);
  }
};

TEST_F(TraceTest, VirtualTimeRunWritesTheSameTraceTwice) {
  std::string first = TracedRun("first");
  std::string second = TracedRun("second");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
}

TEST_F(TraceTest, TraceIsJsonWithTheFieldsOfTheFormat) {
  const Json document = Json::parse(TracedRun("json"), nullptr, false);
  ASSERT_TRUE(document.is_object());
  ASSERT_TRUE(document.contains("traceEvents"));
  const Json& events = document["traceEvents"];
  ASSERT_TRUE(events.is_array());
  std::vector<double> timerStarts;
  std::map<std::pair<std::string, uint64_t>, int> flows;  // (category, id) -> starts - ends
  int commands = 0;
  std::vector<Json> replies;
  for (const Json& event : events) {
    for (const char* field : {"name", "ph", "pid", "tid"}) {
      ASSERT_TRUE(event.contains(field)) << field;
    }
    const std::string ph = event["ph"];
    if (ph == "s" || ph == "f") {
      ASSERT_TRUE(event.contains("id"));
      ASSERT_TRUE(event.contains("ts"));
      flows[{event["cat"].get<std::string>(), event["id"].get<uint64_t>()}] += ph == "s" ? 1 : -1;
    }
    if (ph == "i") replies.push_back(event);
    if (ph != "X") continue;
    ASSERT_TRUE(event.contains("ts"));
    ASSERT_TRUE(event.contains("dur"));
    ASSERT_TRUE(event.contains("args"));
    const Json& args = event["args"];
    for (const char* field : {"sender", "receiver", "selector", "size"}) {
      ASSERT_TRUE(args.contains(field)) << field;
    }
    if (event["name"] == "Timer") {
      EXPECT_EQ(args["sender"], kKernelOID);
      EXPECT_EQ(args["selector"], probe::kTimerSelector);
      EXPECT_EQ(args["size"], sizeof(TimerMessage));
      timerStarts.push_back(event["ts"].get<double>());
    }
    if (event["name"] == "type 1000") ++commands;
  }
  EXPECT_EQ(timerStarts, (std::vector<double>{10000, 20000, 30000, 40000, 50000}));
  EXPECT_EQ(commands, 1 + 5);  // the kernel's command to A, then A's five to B
  for (const auto& [id, balance] : flows) EXPECT_EQ(balance, 0) << id.first << " " << id.second;
  // The one message that wanted a reply: the kernel's command to A, answered by A.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["name"], "Reply to type 1000");
  EXPECT_EQ(replies[0]["cat"], "reply");
  EXPECT_EQ(replies[0]["args"]["to"], kKernelOID);
  EXPECT_EQ(replies[0]["args"]["from"], replies[0]["tid"]);
  EXPECT_EQ(replies[0]["args"]["selector"], probe::kCommandSelector);
  EXPECT_GE(replies[0]["args"]["size"].get<uint32_t>(), 4u);
}

// The trace of Calls that took the direct road shows what the kernel's road's shows: every
// message, every reply, in the same order, but for the times and numbers. B runs the first
// Call by the kernel's road and the rest by the ring: the file keeps the order B ran them in.
TEST_F(KernelTest, DirectCallsTraceAsTheKernelsRoadDoes) {
  const auto traced = [&](bool directRoad) {
    KernelOptions options = Options();
    options.directRoad = directRoad;
    options.traceFile = TempDir(directRoad ? "direct" : "kernel") + "/trace.json";
    Start(options);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    EXPECT_EQ(Word(Do(a, probe::kCall, b, probe::kCommandSelector, 64, Command(probe::kEcho)), 0),
              kKernelOk);
    EXPECT_EQ(Word(Do(a, probe::kOrderedCalls, b, 20, 1, probe::Text("c")), 0), kKernelOk);
    EXPECT_EQ(Word(Do(a, probe::kRepeatCall, b, 5, 64, Command(probe::kEcho)), 0), kKernelOk);
    EXPECT_EQ(
        Word(Do(a, probe::kCall, b, probe::kCommandSelector, 16, Command(probe::kNoReply)), 0),
        kKernelPeerGone);
    // B may still be ending that Call after A has its failure: the trace is whole once B has.
    kernel->RunUntilIdle();
    const uint64_t replyRings = MappingsNamed("zemra-reply").size();
    kernel.reset();
    const Json trace = Json::parse(testkit::ReadWholeFile(options.traceFile), nullptr, false);
    std::vector<Json> events;
    for (Json event : trace["traceEvents"]) {
      for (const char* field : {"ts", "dur", "id"}) event.erase(field);
      events.push_back(std::move(event));
    }
    return std::make_pair(events, replyRings);
  };
  const auto [byKernel, noRings] = traced(false);
  const auto [byRing, rings] = traced(true);
  EXPECT_EQ(noRings, 0u);
  EXPECT_EQ(rings, 1u);  // the Calls took the direct road
  const auto replies = std::count_if(byKernel.begin(), byKernel.end(),
                                     [](const Json& e) { return e.value("cat", "") == "reply"; });
  EXPECT_GT(replies, 3 * 26);
  // In real time the kernel's own Calls to A may be traced before or after the direct ones
  // they wait on: the events are the same, and so is the order of those between A and B.
  const auto sorted = [](std::vector<Json> events) {
    std::sort(events.begin(), events.end(),
              [](const Json& x, const Json& y) { return x.dump() < y.dump(); });
    return events;
  };
  EXPECT_EQ(sorted(byRing), sorted(byKernel));
  const auto betweenAAndB = [](const std::vector<Json>& events) {
    std::vector<Json> kept;
    for (const Json& e : events) {
      if (!e.contains("args")) continue;
      const Json& args = e["args"];
      if (args.value("sender", 0u) == kKernelOID || args.value("to", 0u) == kKernelOID) continue;
      kept.push_back(e);
    }
    return kept;
  };
  const std::vector<Json> ringOrder = betweenAAndB(byRing);
  const std::vector<Json> kernelOrder = betweenAAndB(byKernel);
  EXPECT_GE(ringOrder.size(), 2u * (1 + 20 + 5 + 1) - 1);  // every Call, every reply but one
  ASSERT_EQ(ringOrder.size(), kernelOrder.size());
  for (size_t i = 0; i < kernelOrder.size(); ++i) {
    ASSERT_EQ(ringOrder[i], kernelOrder[i]) << "event " << i;
  }
}

}  // namespace
}  // namespace zemra::kernel
