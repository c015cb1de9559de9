// Integration tests of the kernel: every object is the probe image in its own object host
// process, made to perform kernel operations by commands (test_images/probe_protocol.h).
#include "host/kernel/kernel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/kernel/test_images/probe_protocol.h"
#include "host/link/frames.h"
#include "host/link/host_services.h"
#include "runtime/kernel_abi.h"
#include "runtime/lifecycle_event.h"
#include "runtime/wire.h"
#include "testkit/test_folder.h"

#include <nlohmann/json.hpp>

namespace zemra::kernel {
namespace {

using probe::Command;
using Json = nlohmann::json;

int32_t Word(const CallResult& result, uint32_t index) {
  if (result.reply.size() < 4 * (index + 1)) return INT32_MIN;
  return ReadSignedWord(result.reply.data(), index);
}

class KernelTest : public ::testing::Test {
 protected:
  // A folder of this test's own for `name`.
  std::string TempDir(const std::string& name) {
    const std::string dir = folder_.Path(name);
    std::filesystem::create_directories(dir);
    return dir;
  }
  testkit::TestFolder folder_{"kernel-test"};

  KernelOptions Options() {
    KernelOptions options;
    options.objectHostPath = DefaultObjectHostPath();
    options.console = [this](const std::string& line) { console.push_back(line); };
    options.report = [](const std::string&) {};
    return options;
  }
  void Start(KernelOptions options) { kernel = std::make_unique<Kernel>(std::move(options)); }
  OID Load(const std::string& name, bool system = false) {
    if (kernel == nullptr) Start(Options());
    std::optional<OID> oid = kernel->Load({ZEMRA_PROBE_IMAGE, name, system});
    EXPECT_TRUE(oid.has_value()) << name;
    return oid.value_or(kNoOID);
  }
  CallResult Do(OID oid, uint32_t op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                const std::vector<uint8_t>& payload = {}) {
    return kernel->CallObject(oid, probe::kCommandSelector, Command(op, a0, a1, a2, payload), 4096);
  }
  bool HasProblem(const std::string& part) const {
    const auto& problems = kernel->Problems();
    return std::any_of(problems.begin(), problems.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }

  std::vector<std::string> console;
  std::unique_ptr<Kernel> kernel;
};

TEST_F(KernelTest, StartupIsRecordedInTheOrderOfTheImageStatics) {
  OID oid = Load("probeA");
  std::vector<std::pair<std::string, std::vector<int64_t>>> seen;
  for (const RecordEntry& entry : kernel->Record()) {
    if (entry.oid == oid) seen.push_back({entry.what, entry.args});
  }
  std::vector<std::pair<std::string, std::vector<int64_t>>> expected = {
      {"BeginImage", {}},
      {"GetOwnOID", {}},
      {"RegisterEntryTable", {probe::kTableCount}},
      {"Trap14", {13, probe::kTableCount}},
      {"FinishStartup", {}}};
  EXPECT_EQ(seen, expected);
  CallResult own = Do(oid, probe::kOwnOid);
  EXPECT_EQ(Word(own, 0), kKernelOk);
  EXPECT_EQ(static_cast<OID>(Word(own, 1)), oid);
}

TEST_F(KernelTest, ImageThatCannotBeLoadedIsReportedAndLeavesNoObject) {
  Start(Options());
  std::string path = TempDir("bad") + "/broken.so";
  std::ofstream(path) << "not an image";
  EXPECT_FALSE(kernel->Load({path, "", false}).has_value());
  EXPECT_FALSE(kernel->Find("broken").has_value());
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0], "zemra: \"broken\" exited with status 127 while starting up");
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console[0].rfind("broken: cannot load image: ", 0), 0u) << console[0];
  EXPECT_FALSE(kernel->Load({path + ".missing", "", false}).has_value());
  EXPECT_EQ(kernel->Problems().back(), "zemra: cannot read the image " + path + ".missing");
}

TEST_F(KernelTest, LifecycleRunsInOrderWithTheServiceManagerFirstToStartAndLastToGo) {
  Load("sysA", true);
  Load("OServiceManager", true);
  Load("user1");
  Load("user2");
  EXPECT_EQ(kernel->Run({0}), 0);
  std::vector<std::string> steps;
  for (const LifecycleReply& reply : kernel->LifecycleReplies()) {
    EXPECT_EQ(reply.kernelResult, kKernelOk);
    EXPECT_EQ(reply.type, 2);
    EXPECT_EQ(reply.status, 0);
    steps.push_back(std::to_string(reply.selector) + " " + reply.object);
  }
  std::vector<std::string> expected = {"0 sysA",
                                       "0 OServiceManager",
                                       "0 user1",
                                       "0 user2",  // initialise in load order
                                       "1 OServiceManager",
                                       "1 sysA",
                                       "1 user1",
                                       "1 user2",  // the service manager first
                                       "2 user2",
                                       "2 user1",
                                       "2 OServiceManager",
                                       "2 sysA",  // users, then system
                                       "3 user2",
                                       "3 user1",
                                       "3 sysA",
                                       "3 OServiceManager"};  // service manager last
  EXPECT_EQ(steps, expected);
  size_t ends = std::count_if(kernel->Record().begin(), kernel->Record().end(),
                              [](const RecordEntry& e) { return e.what == "EndImage"; });
  EXPECT_EQ(ends, 4u);
  EXPECT_TRUE(kernel->Problems().empty());
}

TEST_F(KernelTest, NonzeroLifecycleStatusIsOneLineAndFailsTheRun) {
  OID oid = Load("grumpy");
  ASSERT_EQ(Word(Do(oid, probe::kAnswer, 1, 2), 0), 0);
  EXPECT_EQ(kernel->Run({0}), 1);
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0], "zemra: \"grumpy\" answered start with {2, 2}");
}

TEST_F(KernelTest, MessageOperationsReachTheirTargets) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  std::vector<uint8_t> echo = Command(probe::kEcho, 7);

  CallResult call = Do(a, probe::kCall, b, probe::kCommandSelector, 64, echo);
  EXPECT_EQ(Word(call, 0), kKernelOk);
  EXPECT_EQ(Word(call, 1), 0);                                    // B's echo answer
  EXPECT_EQ(static_cast<uint32_t>(Word(call, 3)), probe::kEcho);  // B saw the command
  EXPECT_EQ(Word(call, 4), 7);

  CallResult shortBuffer = Do(a, probe::kCall, b, probe::kCommandSelector, 8, echo);
  EXPECT_EQ(Word(shortBuffer, 0), kKernelOk);
  EXPECT_EQ(Word(shortBuffer, 2), static_cast<int32_t>(probe::kProbeType));
  EXPECT_EQ(Word(shortBuffer, 3), INT32_MIN);  // nothing past the reply buffer

  CallResult later = Do(a, probe::kSendForReply, b, probe::kCommandSelector, 64, echo);
  EXPECT_EQ(Word(later, 0), kKernelOk);
  EXPECT_EQ(Word(later, 1), kKernelOk);
  EXPECT_EQ(Word(later, 5), 7);

  EXPECT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, echo), 0), kKernelOk);

  struct Failing {
    const char* what;
    uint32_t op;
    OID target;
    int32_t expected;
  };
  const Failing failing[] = {
      {"call nobody", probe::kCall, 0x9999, kKernelNotFound},
      {"send nobody", probe::kSend, 0x9999, kKernelNotFound},
      {"send-for-reply nobody", probe::kSendForReply, 0x9999, kKernelNotFound},
      {"call self", probe::kCall, a, kKernelWouldDeadlock},
  };
  for (const Failing& f : failing) {
    EXPECT_EQ(Word(Do(a, f.op, f.target, probe::kCommandSelector, 16, echo), 0), f.expected)
        << f.what;
  }
}

TEST_F(KernelTest, NamesSendersAndPageSizeAreAnswered) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  CallResult found = Do(a, probe::kFind, 0, 0, 0, probe::Text("probeB"));
  EXPECT_EQ(Word(found, 0), kKernelOk);
  EXPECT_EQ(static_cast<OID>(Word(found, 1)), b);
  EXPECT_EQ(Word(Do(a, probe::kFind, 0, 0, 0, probe::Text("nobody")), 0), kKernelNotFound);

  CallResult viaA = Do(a, probe::kCall, b, probe::kCommandSelector, 16, Command(probe::kSender));
  EXPECT_EQ(Word(viaA, 1), kKernelOk);
  EXPECT_EQ(static_cast<OID>(Word(viaA, 2)), a);
  CallResult fromKernel = Do(b, probe::kSender);
  EXPECT_EQ(static_cast<OID>(Word(fromKernel, 1)), kKernelOID);

  CallResult page = Do(a, probe::kPageSize);
  EXPECT_EQ(Word(page, 0), kKernelOk);
  EXPECT_EQ(Word(page, 1), static_cast<int32_t>(sysconf(_SC_PAGESIZE)));
}

TEST_F(KernelTest, WaitersFailAtOnceWhenTheTargetEndsWithoutReplying) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  std::vector<uint8_t> silent = Command(probe::kNoReply);
  EXPECT_EQ(Word(Do(a, probe::kCall, b, probe::kCommandSelector, 16, silent), 0), kKernelPeerGone);
  CallResult later = Do(a, probe::kSendForReply, b, probe::kCommandSelector, 16, silent);
  EXPECT_EQ(Word(later, 0), kKernelOk);
  EXPECT_EQ(Word(later, 1), kKernelPeerGone);
  EXPECT_EQ(kernel->CallObject(b, probe::kCommandSelector, silent).result, kKernelPeerGone);
}

TEST_F(KernelTest, ReplyWhereNoneIsExpectedFails) {
  OID a = Load("probeA");
  CallResult first = Do(a, probe::kReplyTwice);
  EXPECT_EQ(Word(first, 0), 0);
  kernel->RunUntilIdle();
  kernel->UnloadAll();  // the end of the process flushes its console
  EXPECT_NE(std::find(console.begin(), console.end(),
                      "probeA: second reply " + std::to_string(kKernelNoReplyExpected)),
            console.end());
}

TEST_F(KernelTest, TwoObjectsCallingEachOtherFailAtOnceInsteadOfHanging) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  // A calls B; B, while A waits, calls A back.
  std::vector<uint8_t> back =
      Command(probe::kCall, a, probe::kCommandSelector, 16, Command(probe::kEcho));
  CallResult result = Do(a, probe::kCall, b, probe::kCommandSelector, 64, back);
  EXPECT_EQ(Word(result, 0), kKernelOk);
  EXPECT_EQ(Word(result, 1), kKernelWouldDeadlock);
}

TEST_F(KernelTest, DeliveredMessagesAreFollowedByZeroBytes) {
  OID a = Load("probeA");
  Do(a, probe::kEcho, 0, 0, 0, std::vector<uint8_t>(1000, 0xff));
  CallResult tail = Do(a, probe::kTail);
  ASSERT_EQ(tail.reply.size(), 4u + 256u);
  EXPECT_TRUE(
      std::all_of(tail.reply.begin() + 4, tail.reply.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(KernelTest, MessageToASelectorWithoutEntryIsReportedAndFailsTheCaller) {
  OID a = Load("probeA");
  EXPECT_EQ(kernel->CallObject(a, 9, Command(probe::kEcho)).result, kKernelNotFound);
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0],
            "zemra: \"probeA\" has no entry for selector 9 (type 1000 from the kernel)");
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), 0);  // still serving
}

TEST_F(KernelTest, RegionIsSharedOnlyAsFarAsTheOwnerAllows) {
  OID a = Load("probeA");
  // The one object that may map a grant writable: the file system service's rights.
  OID b = Load("FileSystemManager", true);
  OID c = Load("probeC");
  CallResult made = Do(a, probe::kNewRegion, 4096, 0x11);
  ASSERT_EQ(Word(made, 0), kKernelOk);
  uint32_t handle = static_cast<uint32_t>(Word(made, 1));
  EXPECT_NE(handle, 0u);

  EXPECT_EQ(Word(Do(b, probe::kAttach, handle, 1), 0), kKernelAccessDenied);
  ASSERT_EQ(Word(Do(a, probe::kAllow, handle, 1), 0), kKernelOk);
  EXPECT_EQ(Word(Do(b, probe::kAttach, handle, 2), 0), kKernelAccessDenied);
  CallResult attached = Do(b, probe::kAttach, handle, 1);
  ASSERT_EQ(Word(attached, 0), kKernelOk);
  EXPECT_EQ(static_cast<uint32_t>(Word(attached, 1)), 0x11111111u);

  // Allowing more later does not turn the read-only mapping writable under the reader.
  ASSERT_EQ(Word(Do(a, probe::kAllow, handle, 2), 0), kKernelOk);
  EXPECT_EQ(Word(Do(b, probe::kAttach, handle, 2), 0), kKernelBadArgument);
  // Anyone else maps a writable grant read-only, and only so.
  EXPECT_EQ(Word(Do(c, probe::kAttach, handle, 2), 0), kKernelAccessDenied);
  EXPECT_EQ(Word(Do(c, probe::kAttach, handle, 1), 0), kKernelOk);

  ASSERT_EQ(Word(Do(a, probe::kWrite, handle, 8, 0x12345678), 0), 0);
  EXPECT_EQ(Word(Do(b, probe::kRead, handle, 8), 1), 0x12345678);
  CallResult size = Do(b, probe::kRegionSize, handle);
  EXPECT_EQ(Word(size, 0), kKernelOk);
  EXPECT_EQ(Word(size, 1), 4096);

  // Mode 1 is really read-only: the write kills only the writer, and the kernel says so.
  EXPECT_EQ(Do(b, probe::kWrite, handle, 8, 1).result, kKernelPeerGone);
  kernel->RunUntilEnded(b);
  EXPECT_FALSE(kernel->Alive(b));
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0],
            "zemra: \"FileSystemManager\" crashed with signal 11 (SIGSEGV) while handling "
            "selector 4 (type 1000)");
  EXPECT_EQ(Word(Do(a, probe::kRead, handle, 8), 1), 0x12345678);
}

TEST_F(KernelTest, DeletedRegionStaysReadableForWhoeverMapsIt) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  OID c = Load("probeC");
  uint32_t handle = static_cast<uint32_t>(Word(Do(a, probe::kNewRegion, 100, 0x22), 1));
  ASSERT_EQ(Word(Do(a, probe::kAllow, handle, 1), 0), kKernelOk);
  ASSERT_EQ(Word(Do(b, probe::kAttach, handle, 1), 0), kKernelOk);
  EXPECT_EQ(Word(Do(a, probe::kDetach, handle), 0), kKernelAccessDenied);
  ASSERT_EQ(Word(Do(a, probe::kDelete, handle), 0), kKernelOk);

  EXPECT_EQ(Word(Do(b, probe::kRead, handle, 0), 1), 0x22222222);
  EXPECT_EQ(Word(Do(c, probe::kAttach, handle, 1), 0), kKernelNotFound);
  EXPECT_EQ(Word(Do(a, probe::kRegionSize, handle), 0), kKernelNotFound);
  EXPECT_EQ(Word(Do(b, probe::kDetach, handle), 0), kKernelOk);
  uint32_t next = static_cast<uint32_t>(Word(Do(a, probe::kNewRegion, 100, 0), 1));
  EXPECT_NE(next, handle);
  EXPECT_NE(next, 0u);
}

TEST_F(KernelTest, KilledObjectIsReportedDroppedAndTheOthersKeepWorking) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  uint32_t handle = static_cast<uint32_t>(Word(Do(b, probe::kNewRegion, 100, 0x33), 1));
  ASSERT_EQ(Word(Do(b, probe::kAllow, handle, 1), 0), kKernelOk);
  ASSERT_EQ(Word(Do(a, probe::kAttach, handle, 1), 0), kKernelOk);
  kernel->RunUntilIdle();  // B has ended its last message, not only replied
  ASSERT_EQ(kill(kernel->Pid(b), SIGKILL), 0);
  kernel->RunUntilEnded(b);
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0], "zemra: \"probeB\" crashed with signal 9 (SIGKILL) while idle");
  EXPECT_EQ(Word(Do(a, probe::kFind, 0, 0, 0, probe::Text("probeB")), 0), kKernelNotFound);
  EXPECT_EQ(Word(Do(a, probe::kCall, b, probe::kCommandSelector, 16, Command(probe::kEcho)), 0),
            kKernelNotFound);
  // Its region is reclaimed for newcomers, while A's mapping stays valid.
  EXPECT_EQ(Word(Do(a, probe::kRead, handle, 0), 1), 0x33333333);
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), 0);
}

TEST_F(KernelTest, CrashWhileHandlingACallFailsTheCallerAtOnce) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  CallResult result = Do(a, probe::kCall, b, probe::kCommandSelector, 16, Command(probe::kCrash));
  EXPECT_EQ(Word(result, 0), kKernelPeerGone);
  kernel->RunUntilEnded(b);
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0],
            "zemra: \"probeB\" crashed with signal 11 (SIGSEGV) while handling selector 4 (type "
            "1000)");
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), 0);
}

TEST_F(KernelTest, ExitWithNonzeroStatusIsReported) {
  OID a = Load("probeA");
  EXPECT_EQ(Do(a, probe::kExit, 3).result, kKernelPeerGone);
  kernel->RunUntilEnded(a);
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0],
            "zemra: \"probeA\" exited with status 3 while handling selector 4 (type 1000)");
}

TEST_F(KernelTest, ConsoleOutputArrivesByLineWithTheObjectsNameAndInTheRawLog) {
  KernelOptions options = Options();
  options.logDir = TempDir("log");
  Start(options);
  OID a = Load("probeA");
  EXPECT_EQ(Word(Do(a, probe::kPrint, 0, 0, 0, probe::Text("hello\nwor")), 0), 0);
  EXPECT_EQ(Word(Do(a, probe::kPrint, 0, 0, 0, probe::Text("ld\n")), 0), 0);
  EXPECT_EQ(Word(Do(a, probe::kConsole, 0, 0, 0, probe::Text("by the trap\nunended")), 0), 19);
  kernel->UnloadAll();
  std::vector<std::string> expected = {"probeA: hello", "probeA: world", "probeA: by the trap",
                                       "probeA: unended"};
  EXPECT_EQ(console, expected);
  EXPECT_EQ(testkit::ReadWholeFile(options.logDir + "/probeA.log"),
            "hello\nworld\nby the trap\nunended");
}

class RecordingView : public view::ViewSink {
 public:
  void OnEvent(const view::ViewEvent& event) override { events.push_back(event); }
  void Flush() override { flushedAfter.push_back(events.size()); }
  void Finish(uint64_t endTimeNs) override {
    finishedAt = endTimeNs;
    finishedAfter = events.size();
  }
  std::vector<view::ViewEvent> events;
  std::vector<size_t> flushedAfter;  // how many events had come at each Flush
  std::optional<uint64_t> finishedAt;
  size_t finishedAfter = 0;
};

TEST_F(KernelTest, ViewsAreFlushedWhenTheLoopWaitsWithNobodyRunningAndAtTheEnd) {
  RecordingView view;
  KernelOptions options = Options();
  options.views = {&view};
  Start(options);
  OID a = Load("probeA", true);
  OID b = Load("probeB");
  OID c = Load("probeC");
  // One handler publishes two events; the loop waits on the handler in between.
  EXPECT_EQ(Word(Do(a, probe::kPublish, 3, 1, 1, probe::Text("PRM:/led3")), 0), kKernelOk);
  kernel->RunUntilIdle();
  EXPECT_TRUE(view.flushedAfter.empty());
  // Waiting for an end with every object idle: what came so far goes out first.
  ASSERT_EQ(kill(kernel->Pid(b), SIGKILL), 0);
  kernel->RunUntilEnded(b);  // reports the end: one event more
  EXPECT_EQ(view.flushedAfter, (std::vector<size_t>{2}));
  ASSERT_EQ(kill(kernel->Pid(c), SIGKILL), 0);
  kernel->RunUntilEnded(c);
  EXPECT_EQ(view.flushedAfter, (std::vector<size_t>{2, 3}));

  EXPECT_EQ(kernel->Run({0}), 1);  // the ends were problems
  ASSERT_TRUE(view.finishedAt.has_value());
  EXPECT_EQ(view.finishedAfter, view.events.size());
  ASSERT_FALSE(view.flushedAfter.empty());
  EXPECT_EQ(view.flushedAfter.back(), view.events.size());  // the last events, before Finish
}

TEST_F(KernelTest, HostServicesPublishToTheViewsOnTheRunsClock) {
  RecordingView view;
  KernelOptions options = Options();
  options.virtualTime = true;
  options.views = {&view};
  Start(options);
  OID a = Load("probeA", true);
  kernel->RunFor(5'000'000);
  EXPECT_EQ(Word(Do(a, probe::kPublish, 3, 1, 1, probe::Text("PRM:/led3")), 0), kKernelOk);
  EXPECT_EQ(Word(Do(a, probe::kPrint, 0, 0, 0, probe::Text("lit\n")), 0), 0);
  kernel->UnloadAll();
  std::vector<std::string> seen;
  for (const view::ViewEvent& event : view.events) {
    if (const auto* led = std::get_if<view::LedChange>(&event.what)) {
      seen.push_back("led " + std::to_string(led->index) + " " + led->locator + " " +
                     std::to_string(led->value) + " at " + std::to_string(event.timeNs));
    } else if (const auto* power = std::get_if<view::PowerChange>(&event.what)) {
      seen.push_back(std::string("power ") + (power->on ? "on" : "off"));
    } else if (const auto* line = std::get_if<view::ConsoleLine>(&event.what)) {
      seen.push_back("console " + line->object + " " + line->text);
    }
  }
  std::vector<std::string> expected = {"led 3 PRM:/led3 1 at 5000000", "power on",
                                       "console probeA lit"};
  EXPECT_EQ(seen, expected);
}

TEST_F(KernelTest, WhatOneHandlerPublishesSharesTheTimeItsMessageWasDelivered) {
  RecordingView view;
  KernelOptions options = Options();  // real time: the clock moves while a handler runs
  options.views = {&view};
  Start(options);
  OID a = Load("probeA", true);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Word(Do(a, probe::kPublish, 1, 1, 1, probe::Text("PRM:/led1")), 0), kKernelOk);
  }
  ASSERT_EQ(view.events.size(), 4u);  // LED and power, twice
  EXPECT_EQ(view.events[0].timeNs, view.events[1].timeNs);
  EXPECT_EQ(view.events[2].timeNs, view.events[3].timeNs);
  EXPECT_LT(view.events[1].timeNs, view.events[2].timeNs);
}

TEST_F(KernelTest, LinesWrittenBeforeARequestReachTheViewsBeforeWhatTheRequestPublishes) {
  RecordingView view;
  KernelOptions options = Options();
  options.views = {&view};
  Start(options);
  OID a = Load("probeA", true);
  // The line and the request travel on two descriptors; a kernel that reads them in the
  // wrong order does so only when both are ready at once, so give it many chances.
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(Word(Do(a, probe::kSayThenPublish, i % 2, 0, 0, probe::Text("say")), 0), 0);
  }
  std::vector<std::string> seen;
  for (const view::ViewEvent& event : view.events) {
    if (std::holds_alternative<view::ConsoleLine>(event.what)) seen.push_back("line");
    if (std::holds_alternative<view::PowerChange>(event.what)) seen.push_back("power");
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) expected.insert(expected.end(), {"line", "power"});
  EXPECT_EQ(seen, expected);
}

TEST_F(KernelTest, ConsoleReadHandsOutTheGivenInputByteByByte) {
  KernelOptions options = Options();
  options.consoleInput = "ab";
  Start(options);
  OID a = Load("probeA");
  CallResult read = Do(a, probe::kReadConsole, 5);
  ASSERT_GE(read.reply.size(), 4u);
  EXPECT_EQ(std::string(read.reply.begin() + 4, read.reply.end()), "ab");
}

TEST_F(KernelTest, OversizedOrFloodingMessagesFailWithoutHarmingAnyone) {
  KernelOptions options = Options();
  options.virtualTime = true;  // B cannot drain its queue while A is running
  Start(options);
  OID a = Load("probeA");
  OID b = Load("probeB");
  std::vector<uint8_t> silent = Command(probe::kNoReply);
  // A message of 128 KiB goes; one byte more fails, as does much more.
  const uint32_t fill = link::kMaxMessageBytes - static_cast<uint32_t>(silent.size());
  EXPECT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, fill, silent), 0), kKernelOk);
  for (uint32_t extra : {fill + 1, 200'000u}) {
    EXPECT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, extra, silent), 0), kKernelLimit)
        << extra;
  }
  EXPECT_EQ(Word(Do(a, probe::kRepeatSend, b, 5000, 0, silent), 0), kKernelLimit);
  kernel->RunUntilIdle();
  // Replies announced and never collected are held for A only up to a limit.
  CallResult announced = Do(a, probe::kRepeatAnnounce, b, 2000, 0, silent);
  EXPECT_EQ(Word(announced, 0), kKernelLimit);
  EXPECT_EQ(Word(announced, 1), 1024);
  kernel->RunUntilIdle();
  EXPECT_EQ(Word(Do(b, probe::kEcho), 0), 0);
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), 0);
  EXPECT_TRUE(kernel->Problems().empty());
}

TEST_F(KernelTest, ObjectNameGivesALiveObjectsNameCutToFitTheBuffer) {
  OID a = Load("probeA", true);
  OID b = Load("probeB");
  struct Case {
    const char* what;
    OID oid;
    uint32_t size;
    int32_t result;
    std::string name;
  };
  const Case cases[] = {
      {"roomy buffer", b, 64, kKernelOk, "probeB"},
      {"exact fit", b, 7, kKernelOk, "probeB"},
      {"one byte short", b, 6, kKernelOk, "probe"},
      {"room for the end only", b, 1, kKernelOk, ""},
      {"its own", a, 16, kKernelOk, "probeA"},
      {"no such object", 0x9999, 16, kKernelNotFound, ""},
      {"the kernel is no object", kKernelOID, 16, kKernelNotFound, ""},
      {"no room at all", b, 0, kKernelBadArgument, ""},
  };
  for (const Case& c : cases) {
    CallResult got = Do(a, probe::kObjectName, c.oid, c.size);
    EXPECT_EQ(Word(got, 0), c.result) << c.what;
    // The buffer as the probe saw it afterwards: the name and its end, the rest untouched.
    std::vector<uint8_t> expected(c.size + 4, 0xaa);
    if (c.result == kKernelOk) {
      std::copy(c.name.begin(), c.name.end(), expected.begin());
      expected[c.name.size()] = 0;
    }
    ASSERT_GE(got.reply.size(), 4u) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(got.reply.begin() + 4, got.reply.end()), expected) << c.what;
  }
  ASSERT_EQ(kill(kernel->Pid(b), SIGKILL), 0);
  kernel->RunUntilEnded(b);
  EXPECT_EQ(Word(Do(a, probe::kObjectName, b, 16), 0), kKernelNotFound);  // no longer live
}

TEST_F(KernelTest, WatcherIsToldOfEveryOtherObjectsEndAndNobodyElseIs) {
  KernelOptions options = Options();
  options.traceFile = TempDir("ends") + "/trace.json";
  Start(options);
  OID watcher = Load("watcher", true);
  OID bystander = Load("bystander");
  OID crasher = Load("crasher");
  OID leaver = Load("leaver");
  OID last = Load("last");
  EXPECT_EQ(Word(Do(watcher, probe::kWatchEnds, 99), 0), kKernelBadArgument);  // no entry
  ASSERT_EQ(Word(Do(watcher, probe::kWatchEnds, probe::kEndedSelector), 0), kKernelOk);
  kernel->RunUntilIdle();

  ASSERT_EQ(kill(kernel->Pid(crasher), SIGKILL), 0);
  kernel->RunUntilEnded(crasher);
  EXPECT_EQ(Do(leaver, probe::kExit, 0).result, kKernelPeerGone);
  kernel->RunUntilEnded(leaver);
  kernel->UnloadAll();                       // the others in reverse order: the watcher last
  EXPECT_EQ(kernel->Problems().size(), 1u);  // the crash alone
  kernel.reset();

  std::vector<std::string> told;
  for (const std::string& line : console) {
    EXPECT_NE(line.rfind("bystander: ", 0), 0u) << line;
    if (line.rfind("watcher: ", 0) == 0) told.push_back(line);
  }
  auto notice = [](OID oid) {
    return "watcher: ended " + std::to_string(oid) + " type " +
           std::to_string(kObjectEndedMessageType) + " from " + std::to_string(kKernelOID);
  };
  EXPECT_EQ(told, (std::vector<std::string>{notice(crasher), notice(leaver), notice(last),
                                            notice(bystander)}));

  const Json document = Json::parse(testkit::ReadWholeFile(options.traceFile), nullptr, false);
  ASSERT_TRUE(document.is_object());
  int notices = 0;
  for (const Json& event : document.at("traceEvents")) {
    if (event.at("ph") != "X" || event.at("name") != "ObjectEnded") continue;
    const Json& args = event.at("args");
    EXPECT_EQ(args.at("receiver"), watcher);
    EXPECT_EQ(args.at("sender"), kKernelOID);
    EXPECT_EQ(args.at("selector"), probe::kEndedSelector);
    EXPECT_EQ(args.at("size"), sizeof(ObjectEndedMessage));
    ++notices;
  }
  EXPECT_EQ(notices, 4);
}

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

}  // namespace
}  // namespace zemra::kernel

namespace zemra::kernel {
namespace {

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

}  // namespace
}  // namespace zemra::kernel

namespace zemra::kernel {
namespace {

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

}  // namespace
}  // namespace zemra::kernel

namespace zemra::kernel {
namespace {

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

}  // namespace
}  // namespace zemra::kernel

namespace zemra::kernel {
namespace {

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

}  // namespace
}  // namespace zemra::kernel

namespace zemra::kernel {
namespace {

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
