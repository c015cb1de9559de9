/*
 * Runs the real lampPulser, through its registered entry table, against a scripted kernel and
 * stock peers. Messages go in by selector, 0 to 3 for the lifecycle and 4 to 7 for the
 * connections; results are read from the kernel's calls, the peers' records and the notifies sent
 * to the robot. Signal and TakeNotifies play the robot's side of the data loop: TakeNotifies keeps
 * the region tokens it reads, and the next Signal gives them back. The blinker is one static
 * shared by all the tests, so the fixture resets it before and after each.
 */
#include "app/lamp_pulser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/connection_entries.h"
#include "app/led_pattern_test_util.h"
#include "comm/control_messages.h"
#include "comm/data_messages.h"
#include "comm/observer.h"
#include "comm/protocol.h"
#include "comm/subject.h"
#include "platform/power_manager_proxy.h"
#include "platform/system_log.h"
#include "platform/system_proxies.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/entry_table.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stock_peers.h"

namespace {

using testkit::kOwnOID;

constexpr OID kLogger = 0x50;
constexpr OID kServiceManager = 0x60;
constexpr OID kVirtualRobot = 0x70;
constexpr OID kPowerManager = 0x80;
constexpr int32_t kRobotNotifySelector = 9;
// The robot numbers the LEDs from here in locator order, so l1 gets 100 and l6 gets 105.
constexpr int32_t kFirstPrimitiveId = 100;

using zemra::blinker_testing::kPattern;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(4 * words.size());
  uint32_t i = 0;
  for (uint32_t w : words) WriteWord(bytes.data(), i++, w);
  return bytes;
}

// The locator of head LED i (from 0), as the robot's description names it.
std::string Locator(int i) {
  return "PRM:/r1/c1/c2/c3/l" + std::to_string(i + 1) + "-LED2:l" + std::to_string(i + 1);
}

std::vector<std::string> HeadLocators() {
  std::vector<std::string> locators;
  for (int i = 0; i < 6; ++i) locators.push_back(Locator(i));
  return locators;
}

// Puts the blinker back as the image left it at load, giving back what an earlier test built.
void ResetBlinker() {
  delete lampPulser.blinkSubject[0];
  delete lampPulser.dummyObserver[0];
  lampPulser.blinkSubject[0] = nullptr;
  lampPulser.dummyObserver[0] = nullptr;
  // Taken by reference, so that the null is stored in the array itself and a second reset does not
  // drop the same reference twice.
  for (RCRegion*& region : lampPulser.commandRegions) {
    if (region != nullptr) region->DropRef();
    region = nullptr;
  }
  lampPulser.blinkState = 0;
  for (int32_t& id : lampPulser.primitiveIds) id = -1;
  // blinkIndex lives outside the object. Left at 0 or 1, it would make the next test's first start
  // hand over one vector instead of two.
  blinkIndex = -1;
}

class LampPulserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    const uint32_t startupRecord[1] = {4096};
    // Startup runs only while no entry table is registered, so a table still there from an earlier
    // test is used again.
    if (kernel.RegisteredTable() == nullptr) kernel.RunStartup(startupRecord);
    SystemLogForgetObjects();
    serviceManagerProxy = OServiceManagerProxy{};
    VirtualRobotProxy() = OVirtualRobotProxy{};
    PowerManagerProxy() = OPowerManagerProxy{};
    ResetBlinker();

    logger.Install();
    serviceManager.Install();
    robot.Install();
    power.Install();
    // Copies each message sent to the robot's notify selector, for TakeNotifies to decode later.
    // Other sends get the same 0 and are not kept.
    kernel.OnSend([this](const testkit::Request& m) {
      if (m.target == kVirtualRobot && m.selector == kRobotNotifySelector) {
        notifies.emplace_back(m.bytes.begin(), m.bytes.end());
      }
      return 0;
    });
  }
  void TearDown() override { ResetBlinker(); }

  static std::vector<uint8_t> Lifecycle() { return Words({0, 0, 0}); }

  testkit::Delivery Initialise() { return kernel.DeliverTo(0, Lifecycle()); }

  testkit::Delivery ConnectRobot() {
    ControlMessage control{};
    control.type = MsgControl;
    control.command = ControlAddObserver;
    control.observer = OEntryAddress{kVirtualRobot, kRobotNotifySelector};
    control.minUnits = 1;
    control.maxUnits = 1;
    std::strcpy(control.connectionName, kSubjectServiceName);
    std::vector<uint8_t> bytes(sizeof control);
    StoreLayout(bytes.data(), control);
    return kernel.DeliverTo(4, bytes, kVirtualRobot);
  }

  // The robot's observer signals; it gives back the regions of the last notify it got.
  void Signal(uint32_t command) {
    OReadyMessage ready{};
    ready.type = MsgReady;
    ready.command = command;
    ready.observer = OEntryAddress{kVirtualRobot, kRobotNotifySelector};
    // dataCount serves as the index and ends as the number of tokens. Tokens get here through
    // TakeNotifies, so after two signals with no TakeNotifies between them the second gives
    // nothing back.
    for (uint32_t token : heldTokens) ready.subjectRegion[ready.dataCount++] = token;
    heldTokens.clear();
    std::vector<uint8_t> bytes(ready.Length());
    std::memcpy(bytes.data(), &ready, bytes.size());
    kernel.DeliverTo(5, bytes, kVirtualRobot);
  }

  // The vectors (by index into commandRegions) of each notify sent since the last call.
  std::vector<std::vector<int>> TakeNotifies() {
    std::vector<std::vector<int>> out;
    for (const auto& bytes : notifies) {
      ORegionNotifyMessage notify{};
      // A notify can be shorter than the full struct, so the copy stops at the smaller size and
      // the rest stays zero.
      std::memcpy(&notify, bytes.data(), std::min(bytes.size(), sizeof notify));
      EXPECT_EQ(notify.type, MsgNotify);
      std::vector<int> vectors;
      for (int16_t e = 0; e < notify.dataCount; ++e) {
        heldTokens.push_back(notify.entries[e].subjectRegion);
        vectors.push_back(VectorOf(notify.entries[e].handle));
      }
      out.push_back(vectors);
    }
    notifies.clear();
    return out;
  }

  // Finds a vector by its region handle. An unknown handle gives -1, which fails a comparison with
  // the expected indexes instead of passing for vector 0 or 1.
  static int VectorOf(ORegionHandle handle) {
    for (int i = 0; i < 2; ++i) {
      const RCRegion* region = lampPulser.commandRegions[i];
      if (region != nullptr && region->Handle() == handle) return i;
    }
    return -1;
  }

  // Requests and region creations in order, as "target:selector" and "region".
  std::vector<std::string> Traffic() const {
    std::vector<std::string> out;
    for (const auto& call : kernel.Calls()) {
      // Requests to the logger are left out, so a logged line does not upset a comparison of the
      // order.
      if (call.slot == KernelSlot::Call && call.args[0] != kLogger) {
        out.push_back(std::to_string(call.args[0]) + ":" + std::to_string(call.args[1]));
      } else if (call.slot == KernelSlot::NewSharedMemoryRegion) {
        out.push_back("region");
      }
    }
    return out;
  }

  // Every peer answers what it was asked, and nothing else reached it.
  void ExpectNoMalformedRequests() const {
    EXPECT_TRUE(logger.Malformed().empty());
    EXPECT_TRUE(serviceManager.Malformed().empty());
    EXPECT_TRUE(robot.Malformed().empty());
    EXPECT_TRUE(power.Malformed().empty());
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StockLogger logger{kLogger};
  testkit::StockServiceManager serviceManager{kServiceManager};
  testkit::StockVirtualRobot robot{HeadLocators(), kFirstPrimitiveId, kVirtualRobot};
  testkit::StockPowerManager power{kPowerManager};
  std::vector<std::vector<uint8_t>> notifies;
  std::vector<uint32_t> heldTokens;
};

TEST_F(LampPulserTest, InitialiseRegistersOpensBuildsSwitchesOnInOrderAndRepliesTwoZero) {
  testkit::Delivery d = Initialise();
  EXPECT_TRUE(d.exited);
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0], Words({2, 0}));

  const std::string sm = std::to_string(kServiceManager), vr = std::to_string(kVirtualRobot);
  // Traffic writes OIDs in decimal: 0x60 gives "96:4" for each registration, 0x70 gives "112:4"
  // for each open and 0x80 gives "128:7" for the power switch. The regions must follow the opens,
  // because the vectors copy the primitive ids.
  std::vector<std::string> expected = {sm + ":4", sm + ":4"};
  for (int i = 0; i < 6; ++i) expected.push_back(vr + ":4");
  expected.insert(expected.end(), {"region", "region", std::to_string(kPowerManager) + ":7"});
  EXPECT_EQ(Traffic(), expected);

  EXPECT_EQ(serviceManager.Registrations(),
            (std::vector<testkit::StockServiceManager::Registration>{
                {{kOwnOID, 4}, "LampPulser.Blink.OCommandVectorData.S"},
                {{kOwnOID, 6}, "LampPulser.DummyObserver.DoNotConnect.O"}}));
  EXPECT_EQ(robot.OpenRequests(), HeadLocators());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lampPulser.primitiveIds[i], kFirstPrimitiveId + i) << i;
  EXPECT_EQ(power.Switches(), (std::vector<uint8_t>{1}));
  ExpectNoMalformedRequests();

  EXPECT_EQ(lampPulser.blinkSubject[0]->ReadyEntry(), (OEntryAddress{kOwnOID, 5}));
  EXPECT_EQ(lampPulser.dummyObserver[0]->NotifyEntry(), (OEntryAddress{kOwnOID, 7}));
  EXPECT_TRUE(logger.Lines().empty());
}

TEST_F(LampPulserTest, BothVectorsHoldExactlyTheLedPattern) {
  Initialise();
  std::set<ORegionHandle> handles;
  for (const RCRegion* region : lampPulser.commandRegions) {
    ASSERT_NE(region, nullptr);
    const uint8_t* block = region->Base();
    EXPECT_EQ(region->Kind(), MappedRegion);
    EXPECT_EQ(region->Handle(), ReadWord(block, 0));
    EXPECT_EQ(region->Offset(), 0u);
    EXPECT_EQ(region->Size(), kernel.RegionSize(region->Handle()));
    EXPECT_EQ(ReadWord(block, 8), 6u);  // commandCount
    for (uint32_t j = 0; j < 6; ++j) {
      // The layout is read with literal offsets, so a store and a load that agree on a wrong place
      // would not pass. Record 2, for instance, starts at byte 192 + 32 * 2 = 256. Word 1 is the
      // primitive id, word 3 the frame count and word 5 the byte offset of the record's frames
      // from the start of the block.
      const uint8_t* record = block + 192 + 32 * j;
      EXPECT_EQ(ReadSignedWord(record, 0), 260);
      EXPECT_EQ(ReadSignedWord(record, 1), kFirstPrimitiveId + static_cast<int32_t>(j));
      EXPECT_EQ(ReadWord(record, 3), 8u);
      const uint8_t* frames = block + ReadWord(record, 5);
      for (uint32_t k = 0; k < 8; ++k) {
        // A frame takes 8 bytes: the value in the first word, then the 16-bit period at byte 4.
        // Frame 3 thus starts at byte 24 and its period at 28.
        EXPECT_EQ(ReadSignedWord(frames + 8 * k, 0), kPattern[j][k]) << j << "," << k;
        uint16_t period;
        std::memcpy(&period, frames + 8 * k + 4, sizeof period);
        EXPECT_EQ(period, 64) << j << "," << k;
      }
    }
    handles.insert(region->Handle());
  }
  EXPECT_EQ(handles.size(), 2u);
}

TEST_F(LampPulserTest, ConnectingObserverIsAnsweredWithTheReadyEntry) {
  Initialise();
  testkit::Delivery d = ConnectRobot();
  EXPECT_TRUE(d.exited);
  ASSERT_EQ(d.replies.size(), 1u);
  ControlReplyMessage answer{};
  ASSERT_EQ(d.replies[0].size(), sizeof answer);
  std::memcpy(&answer, d.replies[0].data(), sizeof answer);
  EXPECT_EQ(answer.type, MsgControlReply);
  EXPECT_EQ(answer.status, static_cast<uint32_t>(StatusOk));
  // The request went to selector 4, but the answer names 5, which is where the observer is to send
  // its ready messages.
  EXPECT_EQ(answer.subject, (OEntryAddress{kOwnOID, 5}));
  EXPECT_EQ(answer.protocolWord, ProtocolRegion);
}

TEST_F(LampPulserTest, StartBuffersBothVectorsThenEachReadyBringsTheNextAlternating) {
  Initialise();
  ConnectRobot();
  kernel.DeliverTo(1, Lifecycle());
  EXPECT_TRUE(TakeNotifies().empty());  // buffered until the robot is ready

  // The start step handed over 0 and 1 and left blinkIndex at 0. This signal sends both, after
  // which OnReady steps and buffers 0. The next signal sends that 0 and buffers 1, and so on: a
  // notify carries what the step before its signal buffered.
  Signal(ReadySignal);
  EXPECT_EQ(TakeNotifies(), (std::vector<std::vector<int>>{{0, 1}}));
  for (int expected : {0, 1, 0, 1}) {
    Signal(ReadySignal);
    EXPECT_EQ(TakeNotifies(), (std::vector<std::vector<int>>{{expected}}));
  }
}

TEST_F(LampPulserTest, NotReadyWhileBlinkingStillSteps) {
  Initialise();
  ConnectRobot();
  kernel.DeliverTo(1, Lifecycle());
  Signal(ReadySignal);
  EXPECT_EQ(TakeNotifies(), (std::vector<std::vector<int>>{{0, 1}}));  // vector 0 now buffered
  // Drops vector 0. The step hands vector 1 to the subject, which keeps nothing for an
  // observer that is not ready; but the step moved blinkIndex on.
  Signal(NotReadySignal);
  EXPECT_TRUE(TakeNotifies().empty());
  // blinkIndex was 0 after the start and 1 after the ready signal; this signal's step makes it (1
  // + 1) % 2 = 0.
  EXPECT_EQ(blinkIndex, 0);
  // Nothing is buffered, so the step goes out at once: vector 0, not vector 1.
  Signal(ReadySignal);
  EXPECT_EQ(TakeNotifies(), (std::vector<std::vector<int>>{{0}}));
}

TEST_F(LampPulserTest, StopDropsTheBufferAndStopsStepping) {
  Initialise();
  ConnectRobot();
  kernel.DeliverTo(1, Lifecycle());
  testkit::Delivery stop = kernel.DeliverTo(2, Lifecycle());
  ASSERT_EQ(stop.replies.size(), 1u);
  EXPECT_EQ(stop.replies[0], Words({2, 0}));
  EXPECT_EQ(lampPulser.blinkState, 0);
  // The first signal would send anything still in the buffer, and either would send the vector of
  // a step, so two silent signals rule out both.
  Signal(ReadySignal);
  Signal(ReadySignal);
  EXPECT_TRUE(TakeNotifies().empty());
}

TEST_F(LampPulserTest, StartAfterStopSendsTheVectorAtBlinkIndexAlone) {
  Initialise();
  ConnectRobot();
  kernel.DeliverTo(1, Lifecycle());
  Signal(ReadySignal);  // sends {0, 1}, buffers 0
  Signal(ReadySignal);  // sends {0}, buffers 1
  TakeNotifies();
  kernel.DeliverTo(2, Lifecycle());  // drops 1
  // The first start took blinkIndex from -1 to 0, and the two signals took it to 1 and back to 0.
  // As it is no longer -1, the restart hands over vector 0 alone, not the opening pair.
  ASSERT_EQ(blinkIndex, 0);
  const int regionCalls =
      static_cast<int>(kernel.CallsTo(KernelSlot::NewSharedMemoryRegion).size());
  kernel.DeliverTo(1, Lifecycle());
  Signal(ReadySignal);
  EXPECT_EQ(TakeNotifies(), (std::vector<std::vector<int>>{{0}}));
  Signal(ReadySignal);
  EXPECT_EQ(TakeNotifies(), (std::vector<std::vector<int>>{{1}}));
  EXPECT_EQ(static_cast<int>(kernel.CallsTo(KernelSlot::NewSharedMemoryRegion).size()),
            regionCalls);  // nothing rebuilt
}

TEST_F(LampPulserTest, RefusedLocatorIsLoggedOnceAndTheOtherFiveOpen) {
  robot.Refuse(Locator(2), StatusRefused);
  testkit::Delivery d = Initialise();
  EXPECT_EQ(d.replies.at(0), Words({2, 0}));
  EXPECT_EQ(robot.OpenRequests(), HeadLocators());
  EXPECT_EQ(logger.Texts(),
            (std::vector<std::string>{
                "LampPulser::OpenPrimitives() : ZEMRA::OpenPrimitive() FAILED 19"}));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(lampPulser.primitiveIds[i], i == 2 ? -1 : kFirstPrimitiveId + i) << i;
  }
  const uint8_t* block = lampPulser.commandRegions[0]->Base();
  // Record 2 begins at 192 + 32 * 2 = 256. It is filled although its LED did not open, and carries
  // the -1 that primitiveIds kept.
  EXPECT_EQ(ReadSignedWord(block + 192 + 64, 1), -1);  // the record of l3
}

TEST_F(LampPulserTest, MissingVectorIsLoggedAndNeverHandedToTheSubject) {
  kernel.FailNext(KernelSlot::NewSharedMemoryRegion, -4);
  testkit::Delivery d = Initialise();
  EXPECT_EQ(d.replies.at(0), Words({2, 0}));
  // Two lines for one failure: the first comes from the library call, with the kernel's error, the
  // second from the blinker, with the status that call returned.
  EXPECT_EQ(logger.Texts(),
            (std::vector<std::string>{
                "ZEMRA::NewCommandVectorData() : NewSharedMemoryRegion() error -4",
                "LampPulser::NewCommandVectorData() : ZEMRA::NewCommandVectorData() FAILED 5",
            }));
  EXPECT_EQ(lampPulser.commandRegions[0], nullptr);
  ASSERT_NE(lampPulser.commandRegions[1], nullptr);
  EXPECT_EQ(ReadWord(lampPulser.commandRegions[1]->Base(), 8), 6u);

  ConnectRobot();
  kernel.DeliverTo(1, Lifecycle());
  // Every other step has no vector to hand over; only vector 1 ever goes out.
  std::vector<std::vector<int>> sent;
  for (int i = 0; i < 4; ++i) {
    Signal(ReadySignal);
    for (auto& notify : TakeNotifies()) sent.push_back(notify);
  }
  // Four signals bring three notifies. The start step finds vector 0 missing and buffers 1, which
  // the first signal sends; that signal's own step meets the missing 0. On the second signal
  // nothing is buffered, so the step's vector 1 goes out at once. The third signal's step meets
  // the missing 0 again and sends nothing, and the fourth sends 1.
  EXPECT_EQ(sent, (std::vector<std::vector<int>>{{1}, {1}, {1}}));
}

TEST_F(LampPulserTest, ReadyRejectedByTheSubjectStillReachesOnReady) {
  Initialise();
  kernel.DeliverTo(1, Lifecycle());  // no observer connected
  ASSERT_EQ(blinkIndex, 0);
  OReadyMessage ready{};
  ready.type = MsgReady;
  ready.command = ReadySignal;
  ready.observer = OEntryAddress{0x99, 3};
  std::vector<uint8_t> bytes(ready.Length());
  std::memcpy(bytes.data(), &ready, bytes.size());
  testkit::Delivery d = kernel.DeliverTo(5, bytes, 0x99);
  EXPECT_TRUE(d.exited);
  // The start step took blinkIndex from -1 to 0. That it is now 1 shows that OnReady stepped,
  // though the subject has no such observer.
  EXPECT_EQ(blinkIndex, 1);
}

TEST_F(LampPulserTest, NotifyToTheObserverIsRecordedThoughNoApplicationOperationSeesIt) {
  constexpr OID kPeer = 0x90;
  Initialise();
  // The connect order makes the observer send a request to the subject it names, {kPeer, 4}. This
  // answer accepts it and gives {kPeer, 5}, the address the notify below carries as its subject.
  kernel.OnRequest(kPeer, [](const testkit::Request&, std::span<uint8_t> reply) {
    StoreLayout(reply.data(), ControlReplyMessage{MsgControlReply, 0, {kPeer, 5}, ProtocolRegion});
    return 0;
  });
  std::vector<uint8_t> order(kConnectOrderNameOffset + 8, 0);
  StoreLayout(order.data(), OConnectOrder{MsgConnect, CommandConnect, {kPeer, 4}});
  std::memcpy(order.data() + kConnectOrderNameOffset, "Peer.S", 7);
  testkit::Delivery connected = kernel.DeliverTo(6, order, kServiceManager);
  EXPECT_TRUE(connected.exited);
  ASSERT_EQ(lampPulser.dummyObserver[0]->SubjectCount(), 1u);

  testkit::ScriptedKernel::PeerRegion peer = kernel.CreatePeerRegion(4096);
  ORegionNotifyMessage notify{};
  notify.type = MsgNotify;
  notify.subject = OEntryAddress{kPeer, 5};
  notify.dataCount = 1;
  notify.numOfUnits = 1;
  notify.entries[0] = ORegionEntry{77, peer.handle, 0, 64};
  std::vector<uint8_t> bytes(notify.Length());
  std::memcpy(bytes.data(), &notify, bytes.size());
  testkit::Delivery d = kernel.DeliverTo(7, bytes, kPeer);
  EXPECT_TRUE(d.exited);
  const DataManager& data = lampPulser.dummyObserver[0]->Data();
  ASSERT_EQ(data.Count(), 1u);
  EXPECT_EQ(data.Entries().front().subjectRegion, 77u);
  EXPECT_EQ(data.Entries().front().subject, (OEntryAddress{kPeer, 5}));
}

TEST_F(LampPulserTest, EntriesEndWithExitEntryButAControlMessageFromItself) {
  Initialise();
  EXPECT_EQ(FindEntryFunction(4), &SubjectControlEntry);
  EXPECT_EQ(FindEntryFunction(7), &ObserverNotifyEntry);

  ControlMessage control{};
  control.type = MsgControl;
  control.command = ControlRemoveObserver;
  control.observer = OEntryAddress{kVirtualRobot, kRobotNotifySelector};
  // The two control messages differ in the observer's OID, which decides whether
  // SubjectControlEntry returns. The removal names an observer that was not connected, and the
  // robot's message is ended all the same.
  std::vector<uint8_t> fromRobot(sizeof control);
  StoreLayout(fromRobot.data(), control);
  control.observer = OEntryAddress{kOwnOID, 7};
  std::vector<uint8_t> fromItself(sizeof control);
  StoreLayout(fromItself.data(), control);
  OReadyMessage ready{};
  ready.type = MsgReady;
  ready.command = ReadySignal;
  std::vector<uint8_t> readyBytes(ready.Length());
  std::memcpy(readyBytes.data(), &ready, readyBytes.size());
  const std::vector<uint8_t> order = Words({MsgConnect, 9, kVirtualRobot, 4, 0});
  const std::vector<uint8_t> notify = Words({MsgNotify, kVirtualRobot, 5, 0});

  struct Case {
    int32_t selector;
    std::vector<uint8_t> message;
    OID sender;
    bool returns;
  };
  const Case cases[] = {
      {2, Lifecycle(), testkit::kLoaderOID, false},
      {4, fromRobot, kVirtualRobot, false},
      {4, fromItself, kOwnOID, true},
      {5, readyBytes, kVirtualRobot, false},
      {6, order, kServiceManager, false},
      {7, notify, kVirtualRobot, false},
      {3, Lifecycle(), testkit::kLoaderOID, false},
  };
  for (const Case& c : cases) {
    testkit::Delivery d = kernel.DeliverTo(c.selector, c.message, c.sender);
    // Checked both ways, so that a delivery that did neither or both would fail too.
    EXPECT_EQ(d.exited, !c.returns) << c.selector;
    EXPECT_EQ(d.returned, c.returns) << c.selector;
  }
}

}  // namespace
