// What keeps a run alive and honest: rights, the instant limit, the watchdog, faults made at a
// chosen step, lifecycle messages from others, images in private folders.
#include "host/kernel/kernel_test_support.h"

namespace zemra::kernel {
namespace {

// Host services are for the platform's own objects: a user's image is refused each, with one
// line per operation however often it asks, whatever it is called; a system object is not.
TEST_F(KernelTest, AUserImageIsRefusedEveryHostServiceWithOneLineEach) {
  OID user = Load("OVirtualRobot");  // a system object's name earns nothing
  OID system = Load("probeSystem", true);
  struct Case {
    const char* operation;
    uint32_t op;
    uint32_t a0, a1, a2;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"HostPublish", probe::kPublish, 1, 1, 0, probe::Text("PRM:/led1")},
      {"HostSetTimer", probe::kTimers, 10, 1, 0, {}},
      {"HostObjectName", probe::kObjectName, 0, 16, 0, {}},
      {"HostWatchObjectEnds", probe::kWatchEnds, probe::kEndedSelector, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const uint32_t a0 = c.op == probe::kObjectName ? system : c.a0;
    const uint32_t a2 = c.op == probe::kTimers ? system : c.a2;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Word(Do(user, c.op, a0, c.a1, a2, c.payload), 0), kKernelAccessDenied)
          << c.operation;
      EXPECT_EQ(Word(Do(system, c.op, a0, c.a1, a2, c.payload), 0), kKernelOk) << c.operation;
    }
  }
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    expected.push_back(std::string("zemra: \"OVirtualRobot\" may not use ") + c.operation +
                       ": the kernel refused it");
  }
  EXPECT_EQ(kernel->Problems(), expected);
}

// Two objects that keep each other busy hold virtual time still: past the limit of messages
// at one instant the run ends with one line naming them, instead of never ending.
TEST_F(KernelTest, ObjectsThatHoldVirtualTimeStillEndTheRunWithOneLine) {
  KernelOptions options = Options();
  options.virtualTime = true;
  options.instantMessageLimit = 1000;
  Start(options);
  OID a = Load("probeA");
  OID b = Load("probeB");
  ASSERT_EQ(kernel->Post(a, probe::kCommandSelector, Command(probe::kBounce, b, a)), kKernelOk);
  EXPECT_EQ(kernel->Run({10'000'000'000}), 1);
  EXPECT_EQ(kernel->NowNs(), 0u);  // the clock never moved, and the run still ended
  ASSERT_EQ(kernel->Problems().size(), 1u) << kernel->Problems().back();
  const std::string& line = kernel->Problems()[0];
  EXPECT_EQ(line.rfind("zemra: virtual time stands still at 0.000s: 1001 messages at one "
                       "instant, to \"probe",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("\"probeA\" ("), std::string::npos) << line;
  EXPECT_NE(line.find(" and \"probeB\" ("), std::string::npos) << line;
  EXPECT_NE(line.find("; the run ends"), std::string::npos) << line;
}

// No object runs for ever: past the watchdog's wall time an object that does not return is
// ended with one line, what it held is reclaimed, and the others go on; a system object that
// does so ends the run. The watchdog is short here; its default allows a loaded machine.
class WatchdogTest : public KernelTest {
 protected:
  static constexpr uint64_t kWatchdogNs = 3'000'000'000;
  KernelOptions WatchedOptions() {
    KernelOptions options = Options();
    options.watchdogNs = kWatchdogNs;
    return options;
  }
};

TEST_F(WatchdogTest, AHandlerThatNeverReturnsIsEndedAndTheOthersGoOn) {
  Start(WatchedOptions());
  OID a = Load("probeA");
  OID b = Load("probeB");
  CallResult region = Do(a, probe::kNewRegion, 4096, 7);
  ASSERT_EQ(Word(region, 0), kKernelOk);
  ASSERT_EQ(Word(Do(a, probe::kAllow, Word(region, 1), 1), 0), kKernelOk);
  EXPECT_EQ(kernel->CallObject(a, probe::kCommandSelector, Command(probe::kSpin)).result,
            kKernelPeerGone);
  EXPECT_FALSE(kernel->Alive(a));
  EXPECT_EQ(kernel->Problems(),
            (std::vector<std::string>{
                "zemra: \"probeA\" has not returned from selector 4 (type 1000) in 3 s"}));
  EXPECT_EQ(Word(Do(b, probe::kAttach, Word(region, 1), 1), 0), kKernelNotFound);  // reclaimed
  EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
}

TEST_F(WatchdogTest, AStaticConstructorThatNeverReturnsFailsItsLoadAlone) {
  Start(WatchedOptions());
  EXPECT_FALSE(kernel->Load({ZEMRA_SPINNING_IMAGE, "spinner", false}).has_value());
  EXPECT_EQ(kernel->Problems(),
            (std::vector<std::string>{"zemra: \"spinner\" has not finished starting up in 3 s"}));
  OID a = Load("probeA");
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), kKernelOk);
}

TEST_F(WatchdogTest, ASystemObjectThatNeverReturnsEndsTheRun) {
  KernelOptions options = WatchedOptions();
  options.virtualTime = true;
  Start(options);
  OID system = Load("probeSystem", true);
  Load("probeUser");
  ASSERT_EQ(kernel->Post(system, probe::kCommandSelector, Command(probe::kSpin)), kKernelOk);
  EXPECT_EQ(kernel->Run({3'600'000'000'000}), 1);
  EXPECT_LT(kernel->NowNs(), 3'600'000'000'000u);  // it ended, not the hour
  ASSERT_FALSE(kernel->Problems().empty());
  EXPECT_EQ(kernel->Problems()[0],
            "zemra: \"probeSystem\" has not returned from selector 4 (type 1000) in 3 s");
}

// The watchdog judges an object only for the time the kernel heard it: whatever holds the
// kernel past the watchdog's time (a sink, a view, the terminal its lines go to) ends nobody who
// meanwhile waited for it, by a request or with a console pipe full, and all they send arrives.
// Yet an object that hangs by itself is ended on time while a view holds the kernel on every
// line: well before the view has held it for three times the watchdog's.
class HoldTest : public KernelTest {
 protected:
  enum class Holder { Sink, View, Console };
  struct Case {
    const char* name;
    Holder holder;
    bool fillsPipe;  // each of probeB's messages prints more lines than its console pipe holds
    uint32_t holdMs;
    bool everyLine;  // the hold is on each of probeB's lines, else on its first only
    bool spinner;    // probeC hangs in its entry meanwhile
    uint64_t watchdogNs;
  };

  // Holds the kernel as the case says when probeB's lines or messages reach it.
  class Holding final : public MessageSink, public view::ViewSink {
   public:
    explicit Holding(const Case& c) : case_(c) {}
    void OnMessage(const TappedMessage& m) override {
      if (case_.holder == Holder::Sink && m.receiverName == "probeB") Hold();
    }
    void OnReply(const TappedReply&) override {}
    void OnEvent(const view::ViewEvent& event) override {
      const auto* line = std::get_if<view::ConsoleLine>(&event.what);
      if (case_.holder == Holder::View && line != nullptr && line->object == "probeB") Hold();
    }
    void Finish(uint64_t) override {}
    void OnConsole(const std::string& line) {
      if (case_.holder == Holder::Console && line.starts_with("probeB: ")) Hold();
    }
    int holds = 0;

   private:
    void Hold() {
      if (holds > 0 && !case_.everyLine) return;
      ++holds;
      std::this_thread::sleep_for(std::chrono::milliseconds(case_.holdMs));
    }
    const Case& case_;
  };
};

TEST_F(HoldTest, WhatHoldsTheKernelEndsOnlyWhoHangsByItself) {
  const Case cases[] = {
      {"a sink", Holder::Sink, false, 1500, false, false, 500'000'000},
      {"a view", Holder::View, false, 1500, false, false, 500'000'000},
      {"the terminal", Holder::Console, false, 1500, false, false, 500'000'000},
      {"a view, a pipe full", Holder::View, true, 1500, false, false, 500'000'000},
      {"a view on every line, a hang", Holder::View, false, 100, true, true, 1'000'000'000},
  };
  // Lines of 100 bytes, half again what a console pipe holds.
  std::string wide;
  while (wide.size() < 96 * 1024) wide += std::string(99, 'w') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holding holding(c);
    KernelOptions options = Options();
    options.sinks = {&holding};
    options.views = {&holding};
    options.watchdogNs = c.watchdogNs;
    options.console = [&](const std::string& line) {
      holding.OnConsole(line);
      console.push_back(line);
    };
    options.report = [&](const std::string& line) { console.push_back(line); };
    Start(options);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    const OID spinner = c.spinner ? Load("probeC") : kNoOID;
    if (c.spinner) {
      ASSERT_EQ(kernel->Post(spinner, probe::kCommandSelector, Command(probe::kSpin)), kKernelOk);
    }
    // Each by SendForReply, which waits for the kernel's answer: the one after a hold waits it
    // out.
    const uint32_t sends = c.fillsPipe ? 2 : 40;
    const std::string text = c.fillsPipe ? wide + "t" : "t";
    ASSERT_EQ(kernel->Post(a, probe::kCommandSelector,
                           Command(probe::kOrdered, b, sends, 1, probe::Text(text))),
              kKernelOk);
    kernel->RunUntilIdle();
    EXPECT_GT(holding.holds, 0);
    EXPECT_EQ(Lines(console, "probeB: t "), Numbered(sends));
    const std::string hung = "zemra: \"probeC\" has not returned from selector 4 (type 1000) in " +
                             std::to_string(c.watchdogNs / 1'000'000'000) + " s";
    EXPECT_EQ(kernel->Problems(),
              c.spinner ? std::vector<std::string>{hung} : std::vector<std::string>{});
    if (c.spinner) {
      // The line probeB printed once the view had held the kernel for three watchdog times.
      const std::string late =
          "probeB: t " + std::to_string(3 * c.watchdogNs / (c.holdMs * 1'000'000));
      const auto ended = std::find(console.begin(), console.end(), hung);
      EXPECT_LT(ended - console.begin(),
                std::find(console.begin(), console.end(), late) - console.begin());
    }
    kernel.reset();
    console.clear();
  }
}

// A fault made at a chosen step instead of by chance: the object is ended at its nth request
// for an operation, with one line; what it held is reclaimed and the others go on.
TEST_F(KernelTest, AFaultAtAChosenStepEndsOnlyThatObject) {
  struct Case {
    const char* operation;
    uint32_t nth;
    uint32_t op;  // the probe command that makes the requests
    uint32_t a1, a2;
    int receivedByB;  // messages B got before A was ended
  } cases[] = {
      {"Send", 2, probe::kRepeatSend, 3, 0, 1},
      {"Call", 1, probe::kCall, probe::kCommandSelector, 64, 0},
      {"SendForReply", 1, probe::kSendForReply, probe::kCommandSelector, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    KernelOptions options = Options();
    options.faults = {{"probeA", c.operation, c.nth}};
    Start(options);
    OID a = Load("probeA");
    OID b = Load("probeB");
    CallResult region = Do(a, probe::kNewRegion, 4096, 7);
    ASSERT_EQ(Word(region, 0), kKernelOk);
    ASSERT_EQ(Word(Do(a, probe::kAllow, Word(region, 1), 1), 0), kKernelOk);
    // B counts what it gets: each message prints a line.
    const std::vector<uint8_t> note = Command(probe::kPrint, 0, 0, 0, probe::Text("got\n"));
    EXPECT_EQ(Do(a, c.op, b, c.a1, c.a2, note).result, kKernelPeerGone);
    kernel->RunUntilIdle();
    EXPECT_FALSE(kernel->Alive(a));
    EXPECT_EQ(kernel->Problems(),
              (std::vector<std::string>{"zemra: fault: ended \"probeA\" at its request " +
                                        std::to_string(c.nth) + " for " + c.operation}));
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: got"), c.receivedByB);
    EXPECT_EQ(Word(Do(b, probe::kAttach, Word(region, 1), 1), 0), kKernelNotFound);
    EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
    kernel.reset();
    console.clear();
  }
}

// Only the kernel delivers lifecycle messages: another object's Stop or Initialize is refused
// with -5 and one line for that sender, and the target's own lifecycle goes on as before.
TEST_F(KernelTest, AnotherObjectsLifecycleMessageIsRefusedWithOneLine) {
  OID a = Load("forger");
  OID b = Load("victim");
  const std::vector<uint8_t> step = Command(probe::kNoReply);
  for (uint32_t op : {probe::kSend, probe::kCall, probe::kSendForReply}) {
    for (int32_t selector :
         {kInitializeSelector, kStartSelector, kStopSelector, kDestroySelector}) {
      EXPECT_EQ(Word(Do(a, op, b, static_cast<uint32_t>(selector), 8, step), 0),
                kKernelAccessDenied)
          << op << " " << selector;
    }
  }
  EXPECT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, step), 0), kKernelOk);
  EXPECT_EQ(kernel->Problems(),
            (std::vector<std::string>{"zemra: \"forger\" may not send selector 0 (initialize) to "
                                      "\"victim\": only the kernel delivers lifecycle messages"}));
  EXPECT_TRUE(kernel->InitializeAll());
  EXPECT_TRUE(kernel->StartAll());
  EXPECT_TRUE(kernel->StopAll());
}

// A user's image may lie where only the kernel's user can reach (a home folder of mode 0700),
// even when its object host takes on a user of less privilege.
TEST_F(KernelTest, AnImageInAPrivateFolderLoads) {
  const std::string hidden = TempDir("private");
  ASSERT_EQ(chmod(hidden.c_str(), 0700), 0);
  const std::string image = hidden + "/inner/probe.so";
  std::filesystem::create_directories(hidden + "/inner");
  std::filesystem::copy_file(ZEMRA_PROBE_IMAGE, image);
  Start(Options());
  std::optional<OID> oid = kernel->Load({image, "hiddenProbe", false});
  ASSERT_TRUE(oid.has_value()) << (kernel->Problems().empty() ? "" : kernel->Problems()[0]);
  EXPECT_EQ(Word(Do(*oid, probe::kEcho), 0), kKernelOk);
  EXPECT_TRUE(kernel->Problems().empty());
}

}  // namespace
}  // namespace zemra::kernel
