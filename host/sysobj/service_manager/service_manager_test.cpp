/*
 * Plays the part of the kernel and of client objects towards the service manager and checks its
 * replies, printed lines and connect orders. The fixture initializes the image but leaves the
 * start to the tests, since registering before or after it takes different paths. Ask sends a
 * request and returns the status, and FireTimers delivers the timers that the fake host services
 * have collected, so a deferred pass runs when a test says so. The connect orders sent to the
 * robot's OID are collected by a handler in the fixture.
 */
#include "host/sysobj/service_manager/service_manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "host/base/unique_fd.h"
#include "host/link/host_services.h"
#include "host/sysobj/common/fake_host_services.h"
#include "host/sysobj/common/test_words.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"
#include "testkit/test_folder.h"

namespace zemra::sysobj {
namespace {

using testing::Words;

// These OIDs get their object names in SetUp. Pins are checked against the names, so a pinned name
// can be registered from the matching OID but not from another.
constexpr OID kBlinker = 0x60;
constexpr OID kRobot = 0x70;
constexpr OID kSquatter = 0x50;

// The name starts at byte 12 and has 128 bytes, 140 in all. A name of 128 characters fills its
// field and leaves no terminator, which the length check in Register must catch.
std::vector<uint8_t> Registration(OID oid, int32_t selector, const std::string& name) {
  std::vector<uint8_t> bytes(140, 0);
  WriteWord(bytes.data(), 0, 9);
  WriteWord(bytes.data(), 1, oid);
  WriteWord(bytes.data(), 2, static_cast<uint32_t>(selector));
  std::memcpy(bytes.data() + 12, name.data(), std::min<size_t>(name.size(), 128));
  return bytes;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::RestartImage());
    // The names a run gives these objects: the default connection pins the blinker's and the
    // robot's service names to them.
    testing::Fake().objectNames = {{kBlinker, config::kBlinkerObjectName},
                                   {kRobot, config::kVirtualRobotObjectName},
                                   {kSquatter, "squatter"}};
    // Selector 0 is initialize: it loads the default connection and pins, on which the tests rely
    // unless they set their own.
    ASSERT_EQ(kernel.DeliverTo(0, Words({0, 0, 0}), kKernelOID).replies.at(0), Words({2, 0}));
    // The observer's object answers a connect order {2, 0} and keeps what it got.
    kernel.OnRequest(kRobot, [this](const testkit::Request& r, std::span<uint8_t> reply) {
      // Copies the bytes, as Join's order buffer is gone by the time a test looks at them.
      orders.emplace_back(r.bytes.begin(), r.bytes.end());
      orderSelectors.push_back(r.selector);
      WriteWord(reply.data(), 0, 2);
      WriteWord(reply.data(), 1, 0);
      // This is the kernel's result for the call, apart from the status in the reply; 0 makes Join
      // mark the pair as joined.
      return 0;
    });
  }

  // Checks that there is one reply of two words, the first being 2, and returns the second.
  // Without a usable reply it returns 0xdead, which matches no status expected here, so the
  // caller's comparison fails as well.
  uint32_t Ask(int32_t selector, const std::vector<uint8_t>& message, OID sender) {
    testkit::Delivery d = kernel.DeliverTo(selector, message, sender);
    EXPECT_EQ(d.replies.size(), 1u);
    if (d.replies.empty() || d.replies[0].size() != 8) return 0xdead;
    EXPECT_EQ(ReadWord(d.replies[0].data(), 0), 2u);
    return ReadWord(d.replies[0].data(), 1);
  }

  // Selector 1 is start. The first connection pass runs inside this delivery, so its orders are
  // there when Start returns, without FireTimers.
  void Start() { ASSERT_EQ(kernel.DeliverTo(1, Words({0, 0, 0}), kKernelOID).replies.size(), 1u); }

  void FireTimers() {
    // Copied and cleared before delivery: a timer set by a handler goes into the emptied list and
    // waits for the next FireTimers, and the loop doesn't walk a list that changes under it.
    auto timers = testing::Fake().timers;
    testing::Fake().timers.clear();
    for (const auto& t : timers) {
      kernel.DeliverTo(t.selector, testing::FakeHostServices::TimerMessageFor(t), kKernelOID);
    }
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StdoutCapture capture;
  std::vector<std::vector<uint8_t>> orders;
  std::vector<int32_t> orderSelectors;
};

TEST_F(ServiceManagerTest, StartJoinsRegisteredPairsWithOneConnectOrderEach) {
  EXPECT_EQ(Ask(4, Registration(kBlinker, 4, config::kBlinkerSubjectService), kBlinker), 0u);
  EXPECT_EQ(Ask(4, Registration(kRobot, 11, config::kVirtualRobotObserverService), kRobot), 0u);
  EXPECT_TRUE(orders.empty());  // nothing is joined before the start
  // Both names are registered by now, so the pass inside the start completes the pair.
  Start();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orderSelectors[0], 11);
  const std::vector<uint8_t>& order = orders[0];
  EXPECT_EQ(ReadWord(order.data(), 0), 6u);
  EXPECT_EQ(ReadWord(order.data(), 1), 0u);        // connect
  EXPECT_EQ(ReadWord(order.data(), 2), kBlinker);  // the subject's control entry
  EXPECT_EQ(ReadWord(order.data(), 3), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(order.data() + 16), config::kBlinkerSubjectService);
  // A second start or connect request does not join the pair again.
  EXPECT_EQ(Ask(6, Words({0}), kBlinker), 0u);
  // Delivers the report timer from the start and the pass timer from the connect request. The pass
  // skips the pair because it is marked joined.
  FireTimers();
  EXPECT_EQ(orders.size(), 1u);
}

TEST_F(ServiceManagerTest, RegistrationAfterStartJoinsInAMessageOfItsOwn) {
  Start();
  // Completes no pair yet, but already sets the pass timer. The blinker's registration below finds
  // that pass pending and sets no second one.
  EXPECT_EQ(Ask(4, Registration(kRobot, 11, config::kVirtualRobotObserverService), kRobot), 0u);
  EXPECT_EQ(Ask(4, Registration(kBlinker, 4, config::kBlinkerSubjectService), kBlinker), 0u);
  EXPECT_TRUE(orders.empty());  // not while the registering object waits for its answer
  ASSERT_EQ(std::count_if(testing::Fake().timers.begin(), testing::Fake().timers.end(),
                          [](const auto& t) { return t.selector == kServicePassSelector; }),
            1);  // one pass for both
  // The pass runs here, outside both registrations, and finds the two names.
  FireTimers();
  EXPECT_EQ(orders.size(), 1u);
}

TEST_F(ServiceManagerTest, RequestsAreCheckedAgainstTheirTrueSender) {
  struct Case {
    std::vector<uint8_t> message;
    OID sender;
    uint32_t status;
  };
  const std::string longName(128, 'n');
  // The order matters: the accepted registration of A.S has to come before the last case, where
  // the robot names its own entry but finds the name held by the blinker.
  for (const Case& c : {
           Case{Registration(kBlinker, 4, "A.S"), kRobot, StatusRefused},  // not its own entry
           Case{Registration(kBlinker, 4, longName), kBlinker, StatusInvalidArgument},
           Case{Registration(kBlinker, 4, ""), kBlinker, StatusInvalidArgument},
           Case{Words({8, kBlinker, 4, 0}), kBlinker, StatusWrongMessage},
           Case{Registration(kBlinker, 4, "A.S"), kBlinker, StatusOk},
           Case{Registration(kRobot, 11, "A.S"), kRobot, StatusRefused},  // name taken
       }) {
    EXPECT_EQ(Ask(4, c.message, c.sender), c.status);
  }
  // The robot asks to drop the blinker's registrations and is refused, so the name must still be
  // there; the same request from the blinker then removes it.
  EXPECT_EQ(Ask(5, Words({4, kBlinker}), kRobot), static_cast<uint32_t>(StatusRefused));
  EXPECT_EQ(serviceManager.Lookup("A.S").oid, kBlinker);
  EXPECT_EQ(Ask(5, Words({4, kBlinker}), kBlinker), 0u);
  EXPECT_EQ(serviceManager.Lookup("A.S").oid, kNoOID);
}

TEST_F(ServiceManagerTest, ANameGoesToOneObjectAndAPinnedNameOnlyToItsObject) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<config::Pin> pins;  // empty: the default connection's pins
    OID holder;                     // registers the name first; kNoOID: nobody
    bool holderEnds;
    OID asking;
    uint32_t status;
    OID owner;         // who holds the name afterwards
    const char* said;  // null: no line
  };
  // Without a holder, a refusal can come from a pin alone, and the name must stay free afterwards.
  // With a holder, the name isn't pinned, so the outcome rests on who holds it.
  const Case cases[] = {
      {"a held name to a second object",
       "Held.S",
       {},
       kBlinker,
       false,
       kRobot,
       StatusRefused,
       kBlinker,
       "service name Held.S refused to OVirtualRobot: held by lampPulser"},
      {"a held name to its holder again",
       "Again.S",
       {},
       kBlinker,
       false,
       kBlinker,
       StatusOk,
       kBlinker,
       nullptr},
      {"a freed name after its holder ended",
       "Freed.S",
       {},
       kBlinker,
       true,
       kRobot,
       StatusOk,
       kRobot,
       nullptr},
      {"a pinned name to its object",
       "Pin.S",
       {{"Pin.S", "OVirtualRobot"}},
       kNoOID,
       false,
       kRobot,
       StatusOk,
       kRobot,
       nullptr},
      {"a pinned name to another, first",
       "Pin.S",
       {{"Pin.S", "OVirtualRobot"}},
       kNoOID,
       false,
       kSquatter,
       StatusRefused,
       kNoOID,
       "service name Pin.S refused to squatter: pinned to OVirtualRobot"},
      {"a pinned name to an object without a name",
       "Pin.S",
       {{"Pin.S", "OVirtualRobot"}},
       kNoOID,
       false,
       0x90,
       StatusRefused,
       kNoOID,
       "service name Pin.S refused to 0x90: pinned to OVirtualRobot"},
      {"the blinker's name to an image before it",
       config::kBlinkerSubjectService,
       {},
       kNoOID,
       false,
       kSquatter,
       StatusRefused,
       kNoOID,
       "service name LampPulser.Blink.OCommandVectorData.S refused to squatter: pinned to "
       "lampPulser"},
      {"the blinker's name to the blinker",
       config::kBlinkerSubjectService,
       {},
       kNoOID,
       false,
       kBlinker,
       StatusOk,
       kBlinker,
       nullptr},
      {"the robot's name to another",
       config::kVirtualRobotObserverService,
       {},
       kNoOID,
       false,
       kSquatter,
       StatusRefused,
       kNoOID,
       "service name OVirtualRobot.CommandVector.O refused to squatter: pinned to OVirtualRobot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh initialize: the default pins
    // SetPins replaces the default pins rather than adding to them.
    if (!c.pins.empty()) serviceManager.SetPins(c.pins);
    if (c.holder != kNoOID) {
      ASSERT_EQ(Ask(4, Registration(c.holder, 4, c.name), c.holder), 0u);
    }
    // The end notice frees the name. Without it, the robot's request would be refused as held by
    // the blinker.
    if (c.holderEnds) {
      kernel.DeliverTo(kServiceObjectEndedSelector, Words({kObjectEndedMessageType, c.holder}),
                       kKernelOID);
    }
    // Drops what the setup of the case printed, so the comparison below sees the lines of the
    // request alone.
    capture.Clear();
    // The selector 7 differs from the holder's 4, so the holder asking again registers a changed
    // entry and is still accepted.
    EXPECT_EQ(Ask(4, Registration(c.asking, 7, c.name), c.asking), c.status);
    EXPECT_EQ(serviceManager.Lookup(c.name).oid, c.owner);
    std::vector<std::string> said;
    if (c.said != nullptr) said.push_back(c.said);
    EXPECT_EQ(capture.Lines(), said);
    // Asked again, the refusal stands and is not said twice.
    EXPECT_EQ(Ask(4, Registration(c.asking, 7, c.name), c.asking), c.status);
    EXPECT_EQ(capture.Lines(), said);
    // The registrations go, so that the next case starts from nobody holding the name.
    for (OID oid : {kBlinker, kRobot, kSquatter, OID{0x90}}) Ask(5, Words({4, oid}), oid);
  }
}

TEST_F(ServiceManagerTest, AnImageThatRegistersTheBlinkersNameFirstLeavesTheBlinkerJoined) {
  // The squatter comes first, when nobody holds the name, so it is the pin that refuses it. Were
  // it accepted, the blinker's own registration would be refused as held.
  EXPECT_EQ(Ask(4, Registration(kSquatter, 4, config::kBlinkerSubjectService), kSquatter),
            static_cast<uint32_t>(StatusRefused));
  EXPECT_EQ(Ask(4, Registration(kBlinker, 4, config::kBlinkerSubjectService), kBlinker), 0u);
  EXPECT_EQ(Ask(4, Registration(kRobot, 11, config::kVirtualRobotObserverService), kRobot), 0u);
  Start();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(ReadWord(orders[0].data(), 2), kBlinker);  // the order names the blinker's entry
}

TEST_F(ServiceManagerTest, AnEndedObjectIsForgottenAndJoinedAgainWhenItComesBack) {
  Ask(4, Registration(kBlinker, 4, config::kBlinkerSubjectService), kBlinker);
  Ask(4, Registration(kRobot, 11, config::kVirtualRobotObserverService), kRobot);
  Start();
  ASSERT_EQ(orders.size(), 1u);
  // The kernel's notice that the blinker ended; the same from anyone else changes nothing.
  std::vector<uint8_t> ended = Words({kObjectEndedMessageType, kBlinker});
  // The message is the same as the kernel's below; just the sender differs, and the registration
  // must survive it.
  kernel.DeliverTo(kServiceObjectEndedSelector, ended, kRobot);
  EXPECT_EQ(serviceManager.Lookup(config::kBlinkerSubjectService).oid, kBlinker);
  kernel.DeliverTo(kServiceObjectEndedSelector, ended, kKernelOID);
  EXPECT_EQ(serviceManager.Lookup(config::kBlinkerSubjectService).oid, kNoOID);
  // The robot's registration is still in place, so the blinker's return completes the pair. Its
  // end had cleared the joined mark, without which the new pass would skip the pair and send no
  // second order.
  Ask(4, Registration(kBlinker, 4, config::kBlinkerSubjectService), kBlinker);
  FireTimers();
  EXPECT_EQ(orders.size(), 2u);
}

TEST_F(ServiceManagerTest, FailedOrderIsReportedAndTriedAgainLater) {
  Ask(4, Registration(kBlinker, 4, config::kBlinkerSubjectService), kBlinker);
  Ask(4, Registration(kRobot, 11, config::kVirtualRobotObserverService), kRobot);
  // The failure must be armed before the start, whose pass makes the call that is to fail.
  kernel.FailNext(KernelSlot::Call, kKernelPeerGone);
  Start();
  EXPECT_EQ(capture.Lines().back(),
            "connect order to OVirtualRobot.CommandVector.O failed: kernel error -7");
  EXPECT_EQ(Ask(6, Words({0}), kRobot), 0u);
  FireTimers();
  // One order, not two: the failed call never reached the robot's handler, and the one collected
  // comes from the retry.
  EXPECT_EQ(orders.size(), 1u);
  EXPECT_EQ(Ask(7, Words({0}), kRobot), static_cast<uint32_t>(StatusUnknownCommand));
}

TEST_F(ServiceManagerTest, OnceTheObjectsHaveStartedEachPairWithANameNeverRegisteredIsSaid) {
  struct Case {
    const char* subject;
    const char* observer;
    bool subjectRegisters;
    bool observerRegisters;
    const char* said;  // null: no line
  };
  // The four combinations of registered and absent names. The first pair is joined by the start
  // and so gives no line; when both names are absent, one line names the two.
  const Case cases[] = {
      {"Both.S", "Both.O", true, true, nullptr},
      {"Here.S", "Gone.O", true, false, "Here.S -> Gone.O not joined: Gone.O never registered"},
      {"Gone.S", "Here.O", false, true, "Gone.S -> Here.O not joined: Gone.S never registered"},
      {"None.S", "None.O", false, false,
       "None.S -> None.O not joined: None.S and None.O never registered"},
  };
  std::vector<config::Connection> connections;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    connections.push_back({c.subject, c.observer});
    if (c.subjectRegisters) Ask(4, Registration(kBlinker, 4, c.subject), kBlinker);
    if (c.observerRegisters) Ask(4, Registration(kRobot, 11, c.observer), kRobot);
    if (c.said != nullptr) expected.push_back(c.said);
  }
  // Replaces the default pair, which would otherwise add a line of its own to the report. It must
  // come before the start, as that is when the pairs are walked.
  serviceManager.SetConnections(connections);
  Start();
  EXPECT_EQ(orders.size(), 1u);
  // The registrations came before the start and so asked for no pass, which leaves the report's
  // timer as the single one.
  ASSERT_EQ(testing::Fake().timers.size(), 1u);
  const testing::PendingTimer timer = testing::Fake().timers[0];
  EXPECT_EQ(timer.selector, kServiceReportSelector);
  EXPECT_EQ(timer.deadlineNs, kUnjoinedReportDelayNs);
  // Removes the line about the joined pair, so that what follows is the report alone.
  capture.Clear();
  // Only the kernel's timer makes the report.
  kernel.DeliverTo(timer.selector, testing::FakeHostServices::TimerMessageFor(timer), kRobot);
  EXPECT_TRUE(capture.Lines().empty());
  FireTimers();
  EXPECT_EQ(capture.Lines(), expected);
}

TEST(ServiceManagerFiles, ABadConnectionFileFailsInitializeWithItsLine) {
  auto& kernel = testkit::ScriptedKernel::Get();
  kernel.Reset();
  const testkit::TestFolder folder("service-manager");
  const std::string path = folder.Path("bad.connect");
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is opened for reading. The second line has one word where a pair needs two.
  std::ofstream(path) << "A.S B.O\nonly-one-word\n";
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  testing::Fake().Reset();
  // Set after the Reset of the fake and before initialize, which is when the held file is read.
  testing::Fake().heldFd = file.get();
  const uint32_t record[1] = {4096};
  ASSERT_TRUE(kernel.RunStartup(record));
  testkit::StdoutCapture capture;
  testkit::Delivery d = kernel.DeliverTo(0, Words({0, 0, 0}), kKernelOID);
  // The descriptor belongs to this test and closes with it, so the fake must not keep its number
  // for a later one.
  testing::Fake().heldFd = -1;
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0], Words({2, StatusFailed}));
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].rfind(path + ":2: ", 0), 0u) << capture.Lines()[0];
}

}  // namespace
}  // namespace zemra::sysobj
