#include "host/sysobj/virtual_robot/virtual_robot.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/sysobj/common/fake_host_services.h"
#include "host/sysobj/common/test_words.h"
#include "host/sysobj/config/connection_file.h"
#include "host/sysobj/virtual_robot/vector_builder_test_util.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"
#include "testkit/stock_peers.h"

namespace zemra::sysobj {
namespace {

using testing::Words;

constexpr OID kServiceManager = 0x30;
constexpr OID kSubject = 0x60;
constexpr int32_t kSubjectReady = 5;

std::vector<uint8_t> OpenRequest(const std::string& locator) {
  std::vector<uint8_t> bytes(132, 0);
  WriteWord(bytes.data(), 0, 1024);
  std::memcpy(bytes.data() + 4, locator.data(), std::min<size_t>(locator.size(), 128));
  return bytes;
}

// One notify message of the region protocol carrying one region entry.
std::vector<uint8_t> NotifyOne(uint32_t token, ORegionHandle handle, uint32_t size) {
  std::vector<uint8_t> bytes =
      Words({262, kSubject, kSubjectReady, 0x00010001u, token, handle, 0, size});
  return bytes;
}

class VirtualRobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    testing::Fake().Reset();
    serviceManager.Install();
    // The subject accepts the observer and answers with its ready entry.
    kernel.OnRequest(kSubject, [](const testkit::Request&, std::span<uint8_t> reply) {
      std::vector<uint8_t> answer = Words({13, 0, kSubject, kSubjectReady, 4});
      std::memcpy(reply.data(), answer.data(), std::min(reply.size(), answer.size()));
      return 0;
    });
    kernel.OnSend([this](const testkit::Request& r) {
      if (r.target == kSubject && r.selector == kSubjectReady) {
        readies.emplace_back(r.bytes.begin(), r.bytes.end());
      }
      return 0;
    });
    const uint32_t record[1] = {4096};
    ASSERT_TRUE(kernel.RunStartup(record));
    ASSERT_EQ(kernel.DeliverTo(0, Words({0, 0, 0}), kKernelOID).replies.at(0), Words({2, 0}));
  }

  void ConnectSubject() {
    const std::string name = config::kBlinkerSubjectService;
    std::vector<uint8_t> order(16 + name.size() + 1, 0);
    std::vector<uint8_t> head = Words({6, 0, kSubject, 4});
    std::memcpy(order.data(), head.data(), head.size());
    std::memcpy(order.data() + 16, name.c_str(), name.size() + 1);
    testkit::Delivery d = kernel.DeliverTo(kRobotConnectSelector, order, kServiceManager);
    ASSERT_EQ(d.replies.at(0), Words({2, 0}));
    ASSERT_EQ(virtualRobot.Observer().SubjectCount(), 1u);
  }

  // Fires the earliest pending timer at its deadline.
  bool FireNextTimer() {
    auto& timers = testing::Fake().timers;
    if (timers.empty()) return false;
    auto next = std::min_element(timers.begin(), timers.end(),
                                 [](auto& a, auto& b) { return a.deadlineNs < b.deadlineNs; });
    testing::PendingTimer timer = *next;
    timers.erase(next);
    testing::Fake().nowNs = timer.deadlineNs;
    kernel.DeliverTo(timer.selector, testing::FakeHostServices::TimerMessageFor(timer), kKernelOID);
    return true;
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StdoutCapture capture;
  testkit::StockServiceManager serviceManager{kServiceManager};
  std::vector<std::vector<uint8_t>> readies;
};

TEST_F(VirtualRobotTest, InitializeRegistersTheObserverUnderItsServiceName) {
  EXPECT_EQ(
      serviceManager.Registrations(),
      (std::vector<testkit::StockServiceManager::Registration>{
          {{testkit::kOwnOID, kRobotConnectSelector}, config::kVirtualRobotObserverService}}));
  EXPECT_TRUE(serviceManager.Malformed().empty());
}

TEST_F(VirtualRobotTest, OpensKnownLocatorsAndRefusesOthers) {
  struct Case {
    std::string locator;
    uint32_t status;
    int32_t id;
  };
  for (const Case& c :
       {Case{config::kHeadLedLocators[0], 0, 1}, Case{config::kHeadLedLocators[5], 0, 6},
        Case{"PRM:/r1/c1/c2/c3/l7-LED2:l7", StatusInvalidArgument, -1},
        Case{std::string(128, 'L'), StatusInvalidArgument, -1}}) {
    testkit::Delivery d = kernel.DeliverTo(kRobotOpenSelector, OpenRequest(c.locator), 0x60);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_EQ(d.replies[0], Words({1025, c.status, static_cast<uint32_t>(c.id)})) << c.locator;
  }
  std::vector<uint8_t> wrongType = OpenRequest(config::kHeadLedLocators[0]);
  WriteWord(wrongType.data(), 0, 1);
  EXPECT_EQ(kernel.DeliverTo(kRobotOpenSelector, wrongType, 0x60).replies.at(0),
            Words({1025, StatusWrongMessage, static_cast<uint32_t>(-1)}));
}

TEST_F(VirtualRobotTest, FurtherRequestsGetClearAnswers) {
  EXPECT_EQ(kernel.DeliverTo(kRobotCloseSelector, Words({1025, 1, 3}), 0x60).replies.at(0),
            Words({2, 0}));
  EXPECT_EQ(kernel.DeliverTo(kRobotCloseSelector, Words({1025, 1, 99}), 0x60).replies.at(0),
            Words({2, StatusInvalidArgument}));
  std::vector<uint8_t> data =
      kernel.DeliverTo(kRobotDataCallSelector, Words({1027}), 0x60).replies.at(0);
  ASSERT_EQ(data.size(), 224u);
  EXPECT_EQ(ReadWord(data.data(), 0), 1027u);
  EXPECT_EQ(ReadWord(data.data(), 1), static_cast<uint32_t>(StatusUnknownCommand));
  testkit::Delivery oneWay = kernel.DeliverTo(6, Words({1026}), 0x60);
  EXPECT_TRUE(oneWay.replies.empty());
  EXPECT_EQ(capture.Lines().back(), "one-way request of type 1026 not acted on");
}

TEST_F(VirtualRobotTest, PlaysVectorsFrameByFrameAndAsksForMoreWhileHoldingFewerThanTwo) {
  ConnectSubject();
  ASSERT_EQ(readies.size(), 1u);  // asked for the first vector at once
  EXPECT_EQ(ReadWord(readies[0].data(), 0), 261u);
  EXPECT_EQ(ReadWord(readies[0].data(), 1), 3u);

  auto first = kernel.CreatePeerRegion(4096, 2);
  testing::FillLedVector(first.base, 4096, 6, {{1, 64}, {0, 64}});
  kernel.DeliverTo(kRobotNotifySelector, NotifyOne(1, first.handle, 4096), kSubject);
  EXPECT_EQ(readies.size(), 2u);  // holds one: asks for another
  auto second = kernel.CreatePeerRegion(4096, 2);
  testing::FillLedVector(second.base, 4096, 6, {{0, 64}, {1, 64}});
  kernel.DeliverTo(kRobotNotifySelector, NotifyOne(2, second.handle, 4096), kSubject);
  EXPECT_EQ(readies.size(), 2u);  // holds two: waits

  while (FireNextTimer()) {
  }
  // Six LEDs on at 0, off at 512 ms; the second vector keeps them off for a frame and turns
  // them on at 1536 ms, where they stay.
  const auto& leds = testing::Fake().leds;
  ASSERT_EQ(leds.size(), 18u);
  const uint64_t kFrame = 64 * kFrameTickNs;
  const uint64_t times[] = {0, kFrame, 3 * kFrame};
  for (size_t i = 0; i < leds.size(); ++i) {
    EXPECT_EQ(leds[i].index, static_cast<int>(i % 6));
    EXPECT_EQ(leds[i].timeNs, times[i / 6]) << i;
    EXPECT_EQ(leds[i].value, (i / 6) % 2 == 0 ? 1 : 0) << i;
  }
  EXPECT_EQ(testing::Fake().vectorsPlayed, (std::vector<uint64_t>{1, 2}));
  // Each played vector went back in a ready message.
  ASSERT_EQ(readies.size(), 4u);
  EXPECT_EQ(ReadWord(readies[2].data(), 4), 1u);  // one region returned
  EXPECT_EQ(ReadWord(readies[2].data(), 5), 1u);  // the subject's token of the first
  EXPECT_EQ(ReadWord(readies[3].data(), 5), 2u);
}

TEST_F(VirtualRobotTest, RecordsWithoutAPrimitiveAreSkippedOnceSaidAndTheOtherLedsPlay) {
  ConnectSubject();
  // What the blinker sends when the robot refused l5's locator, then an ID nobody gave out.
  const int32_t missing[] = {-1, 99};
  std::vector<testkit::ScriptedKernel::PeerRegion> vectors;
  for (uint32_t i = 0; i < 2; ++i) {
    vectors.push_back(kernel.CreatePeerRegion(4096, 2));
    testing::FillLedVector(vectors[i].base, 4096, 6, {{1, 64}, {0, 64}});
    WriteWord(vectors[i].base, kCommandVectorHeaderSize / 4 + 8 * 4 + 1,
              static_cast<uint32_t>(missing[i]));
    kernel.DeliverTo(kRobotNotifySelector, NotifyOne(i + 1, vectors[i].handle, 4096), kSubject);
  }
  EXPECT_EQ(readies.size(), 2u);  // holds both: no vector is handed back unplayed
  while (FireNextTimer()) {
  }
  std::vector<std::string> said;
  for (const std::string& line : capture.Lines()) {
    if (line.find("command vector") != std::string::npos) said.push_back(line);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"command vectors from (OID:0x60 ,Sel:5): skipping "
                                            "records without a primitive: 4 (ID -1)"}));
  // Five LEDs on at 0 and off at 512 ms, twice; l5 never changes.
  const auto& leds = testing::Fake().leds;
  const int shown[] = {0, 1, 2, 3, 5};
  ASSERT_EQ(leds.size(), 20u);
  for (size_t i = 0; i < leds.size(); ++i) {
    EXPECT_EQ(leds[i].index, shown[i % 5]) << i;
    EXPECT_EQ(leds[i].value, (i / 5) % 2 == 0 ? 1 : 0) << i;
    EXPECT_EQ(leds[i].timeNs, (i / 5) * 64 * kFrameTickNs) << i;
  }
  EXPECT_EQ(testing::Fake().vectorsPlayed, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(readies.size(), 4u);  // each given back once played
}

TEST_F(VirtualRobotTest, MalformedVectorIsRefusedInOneLineAndNeverPlayed) {
  ConnectSubject();
  auto bad = kernel.CreatePeerRegion(4096, 2);
  testing::FillLedVector(bad.base, 4096, 6, {{1, 64}});
  WriteWord(bad.base, 4, 7);  // type code
  kernel.DeliverTo(kRobotNotifySelector, NotifyOne(1, bad.handle, 4096), kSubject);
  EXPECT_EQ(capture.Lines().back(), "refused a command vector from (OID:0x60 ,Sel:5): type code 7");
  EXPECT_TRUE(testing::Fake().leds.empty());
  EXPECT_TRUE(testing::Fake().timers.empty());
  // A notify entry larger than the region it names makes no region at all.
  kernel.DeliverTo(kRobotNotifySelector, NotifyOne(2, bad.handle, 8192), kSubject);
  EXPECT_TRUE(testing::Fake().leds.empty());
}

}  // namespace
}  // namespace zemra::sysobj
