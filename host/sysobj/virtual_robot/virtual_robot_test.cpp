#include "host/sysobj/virtual_robot/virtual_robot.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "host/sysobj/common/fake_host_services.h"
#include "host/sysobj/common/test_words.h"
#include "host/sysobj/config/connection_file.h"
#include "host/sysobj/virtual_robot/vector_builder_test_util.h"
#include "runtime/wire.h"
#include "shm/region_mapping_table.h"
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

// One notify message of the region protocol carrying one region entry per (token, handle,
// size).
std::vector<uint8_t> NotifyMany(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::vector<uint8_t> bytes =
      Words({262, kSubject, kSubjectReady, static_cast<uint32_t>(entries.size()) | 0x00010000u});
  for (const auto& [token, handle, size] : entries) {
    std::vector<uint8_t> entry = Words({token, handle, 0, size});
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  return bytes;
}

// A region's size for a vector of `records` records: header, records and data areas, in pages.
uint32_t VectorSize(uint32_t records) {
  const uint32_t bytes =
      kCommandVectorHeaderSize + (kCommandRecordSize + kCommandDataSize) * records;
  return (bytes + 4095) / 4096 * 4096;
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
  bool FireNextTimer() { return testing::FireNextTimer(); }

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
  EXPECT_EQ(testing::Fake().ledPublications, 3);  // each moment's changes at once
  EXPECT_EQ(testing::Fake().vectorsPlayed, (std::vector<uint64_t>{1, 2}));
  // Each played vector went back in a ready message.
  ASSERT_EQ(readies.size(), 4u);
  EXPECT_EQ(ReadWord(readies[2].data(), 4), 1u);  // one region returned
  EXPECT_EQ(ReadWord(readies[2].data(), 5), 1u);  // the subject's token of the first
  EXPECT_EQ(ReadWord(readies[3].data(), 5), 2u);
}

// The frames of the vector in front go ahead, each to show at its edge, so that the robot
// wakes only where a vector ends; the blinker answers an ask in the moment the robot makes it,
// while that wake is already set, and its notify must not set a second timer for it.
TEST_F(VirtualRobotTest, WakesOnlyWhereAVectorEndsAndEachFrameShowsAtItsEdge) {
  ConnectSubject();
  const std::vector<OLEDFrame> frames[] = {
      {{1, 64}, {0, 64}}, {{0, 64}, {1, 64}}, {{1, 32}, {1, 96}}, {{0, 64}, {1, 64}}};
  size_t notified = 0;
  std::vector<uint64_t> woken;
  const auto answerAsks = [&] {
    while (virtualRobot.OpenAsks() > 0 && notified < std::size(frames)) {
      auto region = kernel.CreatePeerRegion(4096, 2);
      testing::FillLedVector(region.base, 4096, 6, frames[notified]);
      ++notified;
      kernel.DeliverTo(kRobotNotifySelector,
                       NotifyOne(static_cast<uint32_t>(notified), region.handle, 4096), kSubject);
      ASSERT_LE(testing::Fake().timers.size(), 1u) << "after vector " << notified;
    }
  };
  answerAsks();
  ASSERT_EQ(notified, 2u);
  for (;;) {
    ASSERT_LE(testing::Fake().timers.size(), 1u) << "at " << testing::Fake().nowNs;
    if (testing::Fake().timers.empty()) break;
    woken.push_back(testing::Fake().timers.front().deadlineNs / kFrameTickNs);
    FireNextTimer();
    answerAsks();
  }
  EXPECT_EQ(woken, (std::vector<uint64_t>{128, 256, 384, 512}));
  // Every LED changes together: on at 0, off at 64, on at 192 (the second vector starts off,
  // as the first ended; the third keeps them on), off at 384 and on at 448, one publication each.
  const uint64_t edges[] = {0, 64, 192, 384, 448};
  const auto& leds = testing::Fake().leds;
  ASSERT_EQ(leds.size(), 6 * std::size(edges));
  for (size_t i = 0; i < leds.size(); ++i) {
    EXPECT_EQ(leds[i].timeNs, edges[i / 6] * kFrameTickNs) << i;
    EXPECT_EQ(leds[i].value, (i / 6) % 2 == 0 ? 1 : 0) << i;
  }
  EXPECT_EQ(testing::Fake().ledPublications, static_cast<int>(std::size(edges)));
  EXPECT_EQ(testing::Fake().vectorsPlayed, (std::vector<uint64_t>{1, 2, 3, 4}));
}

// A robot that stops shows no frame after it: what went ahead is dropped, and the tick that
// was set finds nothing to do.
TEST_F(VirtualRobotTest, StoppingDropsTheFramesThatWentAhead) {
  ConnectSubject();
  auto region = kernel.CreatePeerRegion(4096, 2);
  testing::FillLedVector(region.base, 4096, 6, {{1, 64}, {0, 64}});
  kernel.DeliverTo(kRobotNotifySelector, NotifyOne(1, region.handle, 4096), kSubject);
  ASSERT_EQ(testing::Fake().leds.size(), 12u);  // on now, off ahead
  testing::Fake().nowNs = 10 * kFrameTickNs;
  ASSERT_EQ(kernel.DeliverTo(kStopSelector, Words({0, 0, 0}), kKernelOID).replies.at(0),
            Words({2, 0}));
  EXPECT_EQ(testing::Fake().aheadDrops, 1);
  while (FireNextTimer()) {
  }
  ASSERT_EQ(testing::Fake().leds.size(), 6u);
  for (const testing::PublishedLed& led : testing::Fake().leds) EXPECT_EQ(led.value, 1);
  EXPECT_TRUE(testing::Fake().vectorsPlayed.empty());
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

// Each row runs in a process of its own (the robot is one static object).
struct BoundsCase {
  std::string name;
  std::vector<std::vector<uint32_t>> notifies;  // after the connection: per notify, the records
                                                // of each vector it carries
  std::vector<std::string> said;
  size_t held;                       // vectors held at the end
  uint32_t backCommand;              // the last ready message: 3 ready, 4 not ready
  std::vector<uint32_t> backTokens;  // and the subject's tokens it gave back
};

std::vector<BoundsCase> BoundsCases() {
  const std::string from = "(OID:0x60 ,Sel:5)";
  std::string skippedAtCap =
      "command vectors from " + from + ": skipping records without a primitive:";
  for (uint32_t i = 6; i < kMaxCommandRecords; ++i) {
    skippedAtCap +=
        (i == 6 ? " " : ", ") + std::to_string(i) + " (ID " + std::to_string(i + 1) + ")";
  }
  const std::string overCap = "refused a command vector from " + from + ": " +
                              std::to_string(kMaxCommandRecords + 1) + " records, more than the " +
                              std::to_string(kMaxCommandRecords) + " this robot takes";
  return {
      // Played, skipped records included; asks for the next.
      {"VectorAtTheCap", {{kMaxCommandRecords}}, {skippedAtCap}, 1, 3, {}},
      // Given back with the next ask, which the room it left makes; said once for the sender.
      {"VectorsOverTheCap",
       {{kMaxCommandRecords + 1}, {kMaxCommandRecords + 1}},
       {overCap},
       0,
       3,
       {2}},
      {"UnaskedNotifyWhileHoldingTwo",
       {{6}, {6}, {6}, {6}},
       {"refused a notify from " + from + " that was not asked for: given back"},
       2,
       4,
       {4}},
      {"ThirdVectorInOneNotify",
       {{6, 6, 6}},
       {"refused a command vector from " + from + ": holding 2 already"},
       2,
       4,
       {3}},
  };
}

void PrintTo(const BoundsCase& c, std::ostream* out) {
  *out << c.name;
}

class VirtualRobotBoundsTest : public VirtualRobotTest,
                               public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(VirtualRobotBoundsTest, HoldsAtMostTwoAskedVectorsOfAtMostTheCapAndGivesBackTheRest) {
  const BoundsCase& c = GetParam();
  ConnectSubject();
  uint32_t token = 0;
  std::vector<ORegionHandle> regions;
  for (const std::vector<uint32_t>& vectors : c.notifies) {
    std::vector<std::array<uint32_t, 3>> entries;
    for (uint32_t records : vectors) {
      auto region = kernel.CreatePeerRegion(VectorSize(records), 2);
      testing::FillLedVector(region.base, VectorSize(records), records, {{1, 64}});
      entries.push_back({++token, region.handle, VectorSize(records)});
      regions.push_back(region.handle);
    }
    kernel.DeliverTo(kRobotNotifySelector, NotifyMany(entries), kSubject);
  }
  // Each vector has a region of its own: only the held ones are still mapped here.
  int mapped = 0;
  for (ORegionHandle handle : regions) mapped += kernel.AttachCount(handle);
  EXPECT_EQ(mapped, static_cast<int>(c.held));
  EXPECT_EQ(RegionMappingTable::Size(), c.held);
  EXPECT_EQ(capture.Lines(), c.said);
  EXPECT_EQ(virtualRobot.HeldVectors(), c.held);
  // Nothing stays mapped here but what is held: the rest went back.
  EXPECT_EQ(virtualRobot.Observer().Data().Count(), c.held);
  EXPECT_LE(virtualRobot.HeldVectors() + virtualRobot.OpenAsks(), kMaxHeldVectors);
  ASSERT_FALSE(readies.empty());
  const std::vector<uint8_t>& back = readies.back();
  EXPECT_EQ(ReadWord(back.data(), 1), c.backCommand);
  std::vector<uint32_t> tokens;
  for (uint32_t i = 0; i < ReadWord(back.data(), 4); ++i) {
    tokens.push_back(ReadWord(back.data(), 5 + i));
  }
  EXPECT_EQ(tokens, c.backTokens);
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualRobotBoundsTest, ::testing::ValuesIn(BoundsCases()),
                         [](const auto& row) { return row.param.name; });

TEST_F(VirtualRobotTest, AFloodOfUnaskedNotifiesIsGivenBackAndHoldsNoMore) {
  ConnectSubject();
  auto region = kernel.CreatePeerRegion(4096, 2);
  testing::FillLedVector(region.base, 4096, 6, {{1, 64}});
  for (uint32_t token = 1; token <= 2; ++token) {
    kernel.DeliverTo(kRobotNotifySelector, NotifyMany({{token, region.handle, 4096}}), kSubject);
  }
  ASSERT_EQ(virtualRobot.HeldVectors(), 2u);
  const size_t asked = readies.size();
  capture.Clear();
  for (uint32_t token = 3; token < 1000; ++token) {
    kernel.DeliverTo(kRobotNotifySelector, NotifyMany({{token, region.handle, 4096}}), kSubject);
    ASSERT_EQ(virtualRobot.HeldVectors(), 2u);
    ASSERT_EQ(virtualRobot.Observer().Data().Count(), 2u);
  }
  EXPECT_EQ(capture.Lines().size(), 1u);  // said once
  // Each went back at once in a not-ready signal, and none was asked for.
  ASSERT_EQ(readies.size(), asked + 997);
  for (size_t i = asked; i < readies.size(); ++i) {
    EXPECT_EQ(ReadWord(readies[i].data(), 1), 4u);
    EXPECT_EQ(ReadWord(readies[i].data(), 5), i - asked + 3);
  }
}

TEST_F(VirtualRobotTest, NotifyFromASubjectThatIsNotConnectedIsGivenBack) {
  auto region = kernel.CreatePeerRegion(4096, 2);
  testing::FillLedVector(region.base, 4096, 6, {{1, 64}});
  kernel.DeliverTo(kRobotNotifySelector, NotifyMany({{7, region.handle, 4096}}), kSubject);
  EXPECT_EQ(virtualRobot.HeldVectors(), 0u);
  EXPECT_EQ(virtualRobot.Observer().Data().Count(), 0u);
  EXPECT_EQ(kernel.AttachCount(region.handle), 0);
  EXPECT_EQ(RegionMappingTable::Size(), 0u);
  ASSERT_EQ(readies.size(), 1u);
  EXPECT_EQ(ReadWord(readies[0].data(), 1), 4u);
  EXPECT_EQ(ReadWord(readies[0].data(), 5), 7u);
  EXPECT_TRUE(testing::Fake().leds.empty());
}

}  // namespace
}  // namespace zemra::sysobj
