// The kernel's operations, regions, ends, console and views, on probe objects.
#include "host/kernel/kernel_test_support.h"

namespace zemra::kernel {
namespace {

// Drives a live kernel whose loaded objects are separate processes, and checks both what its
// operations answer and what it reports about them. A test loads probe images and sends one a
// command through Do. The probe then performs the operation from inside its own process, and the
// reply comes back as 32-bit words, usually with the result code in word 0 and values after it.
// Tests that need special options call Start before the first Load. The kernel and the console
// lines are shared by the steps of a test, so a process must be waited for with RunUntilEnded or
// UnloadAll before its end or its last output is checked.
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
  // Start is called by hand because kernel->Load is used directly here: its empty optional is the
  // failure under test.
  Start(Options());
  std::string path = TempDir("bad") + "/broken.so";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // load. The file can be read but is no image, so the failure shows up as a started process
  // exiting with status 127. The missing file further down is refused by the kernel itself, with a
  // different message.
  std::ofstream(path) << "not an image";
  EXPECT_FALSE(kernel->Load({path, "", false}).has_value());
  EXPECT_FALSE(kernel->Find("broken").has_value());
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0], "zemra: \"broken\" exited with status 127 while starting up");
  ASSERT_FALSE(console.empty());
  // Only the start of the line is compared, since the rest is the loader's own wording. rfind with
  // position 0 returns 0 exactly when the line begins with the given text.
  EXPECT_EQ(console[0].rfind("broken: cannot load image: ", 0), 0u) << console[0];
  EXPECT_FALSE(kernel->Load({path + ".missing", "", false}).has_value());
  EXPECT_EQ(kernel->Problems().back(), "zemra: cannot read the image " + path + ".missing");
}

TEST_F(KernelTest, LifecycleRunsInOrderWithTheServiceManagerFirstToStartAndLastToGo) {
  // sysA is loaded ahead of the service manager on purpose. Initialising follows load order and
  // gives sysA first, so the manager's lead in the start steps can't be a by-product of loading.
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
  // One EndImage for each of the four loaded objects shows that they all ended in the orderly way
  // and none was merely killed.
  size_t ends = std::count_if(kernel->Record().begin(), kernel->Record().end(),
                              [](const RecordEntry& e) { return e.what == "EndImage"; });
  EXPECT_EQ(ends, 4u);
  EXPECT_TRUE(kernel->Problems().empty());
}

TEST_F(KernelTest, ViewsSeeEachObjectLoadedStartedStoppedAndEndedOrCrashed) {
  RecordingView view;
  KernelOptions options = Options();
  options.views = {&view};
  Start(options);
  Load("OServiceManager", true);
  OID user = Load("user1");
  Load("user2");
  ASSERT_TRUE(kernel->InitializeAll());
  ASSERT_TRUE(kernel->StartAll());
  ASSERT_EQ(kill(kernel->Pid(user), SIGKILL), 0);
  // The kernel must have noticed the death before StopAll, so that "crashed" comes ahead of the
  // stops in the list. From then on user1 is left out: it gets neither a "stopped" nor an "ended"
  // entry.
  kernel->RunUntilEnded(user);
  kernel->StopAll();
  kernel->DestroyAll();
  kernel->UnloadAll();
  const std::vector<std::string> expected = {
      "OServiceManager loaded",  "user1 loaded",  "user2 loaded",         "OServiceManager started",
      "user1 started",           "user2 started", "user1 crashed",        "user2 stopped",
      "OServiceManager stopped", "user2 ended",   "OServiceManager ended"};
  EXPECT_EQ(view.objectStates, expected);
}

TEST_F(KernelTest, NonzeroLifecycleStatusIsOneLineAndFailsTheRun) {
  OID oid = Load("grumpy");
  // Tells the probe to answer selector 1, the start step, with status 2. A good lifecycle reply
  // has type 2 and status 0, so the reported pair becomes {2, 2} and Run returns 1.
  ASSERT_EQ(Word(Do(oid, probe::kAnswer, 1, 2), 0), 0);
  EXPECT_EQ(kernel->Run({0}), 1);
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0], "zemra: \"grumpy\" answered start with {2, 2}");
}

TEST_F(KernelTest, MessageOperationsReachTheirTargets) {
  OID a = Load("probeA");
  OID b = Load("probeB");
  std::vector<uint8_t> echo = Command(probe::kEcho, 7);

  // A receives the target, the selector, the size of its reply buffer and the message to pass on.
  // Word 0 is the result of A's call, and B's reply follows it, so B's words sit one place higher:
  // the 7 that is word 3 in B's reply is word 4 here.
  CallResult call = Do(a, probe::kCall, b, probe::kCommandSelector, 64, echo);
  EXPECT_EQ(Word(call, 0), kKernelOk);
  EXPECT_EQ(Word(call, 1), 0);                                    // B's echo answer
  EXPECT_EQ(static_cast<uint32_t>(Word(call, 3)), probe::kEcho);  // B saw the command
  EXPECT_EQ(Word(call, 4), 7);

  // Eight bytes hold two words of B's reply, which arrive as words 1 and 2. Word 3 is cut off and
  // reads as INT32_MIN. A reply too long for the buffer is shortened and still counts as
  // kKernelOk.
  CallResult shortBuffer = Do(a, probe::kCall, b, probe::kCommandSelector, 8, echo);
  EXPECT_EQ(Word(shortBuffer, 0), kKernelOk);
  EXPECT_EQ(Word(shortBuffer, 2), static_cast<int32_t>(probe::kProbeType));
  EXPECT_EQ(Word(shortBuffer, 3), INT32_MIN);  // nothing past the reply buffer

  // This form has two results: word 0 for the send and word 1 for collecting the reply. B's words
  // therefore move up by two, and the 7 is found in word 5 instead of word 4.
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
  // 0x9999 belongs to no object loaded here. A call to oneself gets its own result code, because
  // the caller would wait for a handler that can't run until the caller is done.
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

  // The same question is asked by two routes. Through A, B must see A as the sender; sent straight
  // from the test, it must see kKernelOID. In the first case B's answer is again one word higher.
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
  // B finishes its handler without answering but stays alive, as the next two checks use it again.
  // A call, an announced reply and a call from the kernel itself must all be released with
  // kKernelPeerGone, or they would wait forever.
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
  // Do can return as soon as the first reply is in, while the handler is still running. Going on
  // until idle lets it make the second attempt, whose result can only be seen on the console
  // because the reply has already gone.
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
  // The command for B holds a complete command for A inside it. The outer call succeeds, and word
  // 1 is B's own word 0, the result of its call back to A. Only that inner call is refused, so B
  // can still answer.
  CallResult result = Do(a, probe::kCall, b, probe::kCommandSelector, 64, back);
  EXPECT_EQ(Word(result, 0), kKernelOk);
  EXPECT_EQ(Word(result, 1), kKernelWouldDeadlock);
}

TEST_F(KernelTest, DeliveredMessagesAreFollowedByZeroBytes) {
  OID a = Load("probeA");
  // A long message of 0xff bytes goes first, so that leftovers from it would show up behind the
  // shorter message that follows. The second reply is one word and then the 256 bytes the probe
  // found after its message.
  Do(a, probe::kEcho, 0, 0, 0, std::vector<uint8_t>(1000, 0xff));
  CallResult tail = Do(a, probe::kTail);
  ASSERT_EQ(tail.reply.size(), 4u + 256u);
  EXPECT_TRUE(
      std::all_of(tail.reply.begin() + 4, tail.reply.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(KernelTest, MessageToASelectorWithoutEntryIsReportedAndFailsTheCaller) {
  OID a = Load("probeA");
  // The result is the same as for an object that doesn't exist, so the problem line is what tells
  // the two cases apart. The object itself is unharmed, as the echo at the end shows.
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
  // The region is filled with the byte 0x11, so the first word a reader sees after attaching is
  // 0x11111111.
  CallResult made = Do(a, probe::kNewRegion, 4096, 0x11);
  ASSERT_EQ(Word(made, 0), kKernelOk);
  uint32_t handle = static_cast<uint32_t>(Word(made, 1));
  EXPECT_NE(handle, 0u);

  // Nothing is granted yet, so even reading is refused. After a grant of mode 1, an attach with
  // mode 1 works while mode 2 is still denied: a grant covers its own mode and not a higher one.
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

  // The owner writes after B has attached, and B reads the new value through its existing mapping.
  // This shows shared memory, not a copy taken at attach time.
  ASSERT_EQ(Word(Do(a, probe::kWrite, handle, 8, 0x12345678), 0), 0);
  EXPECT_EQ(Word(Do(b, probe::kRead, handle, 8), 1), 0x12345678);
  CallResult size = Do(b, probe::kRegionSize, handle);
  EXPECT_EQ(Word(size, 0), kKernelOk);
  EXPECT_EQ(Word(size, 1), 4096);

  // Mode 1 is really read-only: the write kills only the writer, and the kernel says so.
  EXPECT_EQ(Do(b, probe::kWrite, handle, 8, 1).result, kKernelPeerGone);
  // The failed call only says that the peer is gone. The end of the process must also have been
  // handled before Alive and the problem line are checked.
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
  // The owner can't detach its own region; it gives it up by deleting it. After that the handle is
  // unknown to newcomers and to the owner, while B's mapping keeps its contents until B detaches.
  EXPECT_EQ(Word(Do(a, probe::kDetach, handle), 0), kKernelAccessDenied);
  ASSERT_EQ(Word(Do(a, probe::kDelete, handle), 0), kKernelOk);

  EXPECT_EQ(Word(Do(b, probe::kRead, handle, 0), 1), 0x22222222);
  EXPECT_EQ(Word(Do(c, probe::kAttach, handle, 1), 0), kKernelNotFound);
  EXPECT_EQ(Word(Do(a, probe::kRegionSize, handle), 0), kKernelNotFound);
  EXPECT_EQ(Word(Do(b, probe::kDetach, handle), 0), kKernelOk);
  uint32_t next = static_cast<uint32_t>(Word(Do(a, probe::kNewRegion, 100, 0), 1));
  // By now the old region is deleted and B has let go of it, yet its handle isn't given out again.
  // A stale handle therefore can't reach the new region by accident, and 0 stays free to mean no
  // region.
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
  // "while idle" depends on the RunUntilIdle above. Without it the kill could land while B was
  // still finishing its last handler, and the line would name that message instead.
  EXPECT_EQ(kernel->Problems()[0], "zemra: \"probeB\" crashed with signal 9 (SIGKILL) while idle");
  // The dead object must be gone both by name and by OID, so the lookup and the call each end in
  // kKernelNotFound.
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
  // A's call fails as soon as B is lost, which may be before the kernel has dealt with the exit.
  // The problem line is read only after this wait.
  kernel->RunUntilEnded(b);
  ASSERT_EQ(kernel->Problems().size(), 1u);
  EXPECT_EQ(kernel->Problems()[0],
            "zemra: \"probeB\" crashed with signal 11 (SIGSEGV) while handling selector 4 (type "
            "1000)");
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), 0);
}

TEST_F(KernelTest, ExitWithNonzeroStatusIsReported) {
  OID a = Load("probeA");
  // The probe exits in the middle of a handler, so the waiting call fails just as it does after a
  // crash. The report speaks of a status instead of a signal. An exit with status 0 adds no
  // problem line, as the leaver in the watcher test shows.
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
  // The piece "wor" has no line end yet and is held back. The next print brings "ld\n", and the
  // two come out as the single line "world".
  EXPECT_EQ(Word(Do(a, probe::kPrint, 0, 0, 0, probe::Text("hello\nwor")), 0), 0);
  EXPECT_EQ(Word(Do(a, probe::kPrint, 0, 0, 0, probe::Text("ld\n")), 0), 0);
  // The trap answers with the number of bytes written: 11 for "by the trap", 1 for the newline and
  // 7 for "unended", which makes 19.
  EXPECT_EQ(Word(Do(a, probe::kConsole, 0, 0, 0, probe::Text("by the trap\nunended")), 0), 19);
  // "unended" never gets a newline, so it becomes a console line only when its process ends. The
  // raw log keeps the bytes as written, without the object's name and without an added line end.
  kernel->UnloadAll();
  std::vector<std::string> expected = {"probeA: hello", "probeA: world", "probeA: by the trap",
                                       "probeA: unended"};
  EXPECT_EQ(console, expected);
  EXPECT_EQ(testkit::ReadWholeFile(options.logDir + "/probeA.log"),
            "hello\nworld\nby the trap\nunended");
}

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
  // flushedAfter notes how many events had arrived at each flush. Neither waiting for a running
  // handler nor reaching idle may flush, so it is still empty although two events are in.
  EXPECT_TRUE(view.flushedAfter.empty());
  // Waiting for an end with every object idle: what came so far goes out first.
  ASSERT_EQ(kill(kernel->Pid(b), SIGKILL), 0);
  kernel->RunUntilEnded(b);  // reports the end: one event more
  EXPECT_EQ(view.flushedAfter, (std::vector<size_t>{2}));
  ASSERT_EQ(kill(kernel->Pid(c), SIGKILL), 0);
  kernel->RunUntilEnded(c);
  // The flush comes before the wait, so it can't include the end being waited for. The first wait
  // flushed 2 events, B's end made 3, and the second wait flushed those 3. The event for C's end
  // stays pending until the run finishes.
  EXPECT_EQ(view.flushedAfter, (std::vector<size_t>{2, 3}));

  EXPECT_EQ(kernel->Run({0}), 1);  // the ends were problems
  ASSERT_TRUE(view.finishedAt.has_value());
  // No event may arrive after Finish, so the count noted at that moment must equal the final one.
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
  // Moves the virtual clock on by 5,000,000 ns. It stands still while a handler runs, so the LED
  // event below can be expected at exactly 5000000.
  kernel->RunFor(5'000'000);
  EXPECT_EQ(Word(Do(a, probe::kPublish, 3, 1, 1, probe::Text("PRM:/led3")), 0), kKernelOk);
  EXPECT_EQ(Word(Do(a, probe::kPrint, 0, 0, 0, probe::Text("lit\n")), 0), 0);
  kernel->UnloadAll();
  std::vector<std::string> seen;
  for (const view::ViewEvent& event : view.events) {
    // Turns the events into text so that one comparison checks their order and contents. Kinds
    // other than these three are passed over.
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
  // Must stop the test when events are missing, since the checks below index up to 3. Times are
  // equal within a handler and strictly later in the next one, so a clock that never moved would
  // fail too.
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
  // Strict alternation is expected over all rounds, so a single swapped pair makes the comparison
  // fail.
  for (int i = 0; i < kRounds; ++i) expected.insert(expected.end(), {"line", "power"});
  EXPECT_EQ(seen, expected);
}

TEST_F(KernelTest, ConsoleReadHandsOutTheGivenInputByteByByte) {
  KernelOptions options = Options();
  options.consoleInput = "ab";
  Start(options);
  OID a = Load("probeA");
  // Five bytes are asked for and two exist, so the read must give those two and not wait for more.
  // The text starts after the first word of the reply, which is why the size is checked before
  // skipping 4 bytes.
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
  // One handler sends 5000 messages while B gets no turn, so B's queue fills up and the sender is
  // told. The RunUntilIdle after it lets B work through the backlog, so the next step starts with
  // an empty queue.
  EXPECT_EQ(Word(Do(a, probe::kRepeatSend, b, 5000, 0, silent), 0), kKernelLimit);
  kernel->RunUntilIdle();
  // Replies announced and never collected are held for A only up to a limit.
  CallResult announced = Do(a, probe::kRepeatAnnounce, b, 2000, 0, silent);
  EXPECT_EQ(Word(announced, 0), kKernelLimit);
  // Word 1 counts the announcements accepted before one was refused: 1024 of the 2000 tried.
  EXPECT_EQ(Word(announced, 1), 1024);
  kernel->RunUntilIdle();
  EXPECT_EQ(Word(Do(b, probe::kEcho), 0), 0);
  EXPECT_EQ(Word(Do(a, probe::kEcho), 0), 0);
  // Running into a limit is an answer to the sender, not a problem of the run, so nothing may be
  // reported.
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
  // The size includes the closing zero byte. "probeB" has six letters and needs 7; with 6 it is
  // cut to "probe", and with 1 only the zero fits. A cut name still counts as success, but size 0
  // is an error because not even the zero has room.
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
  // Three objects are left, and they end as last, bystander, watcher. The watcher is thus still
  // alive to hear of the other two, and nobody is left to be told of its own end.
  kernel->UnloadAll();                       // the others in reverse order: the watcher last
  EXPECT_EQ(kernel->Problems().size(), 1u);  // the crash alone
  // Destroys the kernel before the trace file is read, so that anything it writes while closing
  // down is in the file.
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

  // With exceptions turned off, broken JSON gives a discarded value instead of a throw, and the
  // is_object check below reports it as a plain failure.
  const Json document = Json::parse(testkit::ReadWholeFile(options.traceFile), nullptr, false);
  ASSERT_TRUE(document.is_object());
  int notices = 0;
  for (const Json& event : document.at("traceEvents")) {
    // Phase "X" marks a complete event in the trace format. Other phases are skipped so that each
    // delivered notice is counted once, and the total must match the four lines the watcher
    // printed.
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

}  // namespace
}  // namespace zemra::kernel
