// The trace of a run: the same file twice in virtual time, and every field of the format.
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

}  // namespace
}  // namespace zemra::kernel
