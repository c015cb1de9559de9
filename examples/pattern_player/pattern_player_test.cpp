// The player in one process: the test kit plays the kernel, its stock peers the logger, the
// service manager, the virtual robot and the power manager.
#include "pattern_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/data_messages.h"
#include "comm/protocol.h"
#include "comm/subject.h"
#include "platform/command_vector_data.h"
#include "shm/rc_region.h"
#include "testkit/image_messages.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stock_peers.h"

namespace {

// The index goes in twice, after each l: i = 1 gives PRM:/r1/c1/c2/c3/l1-LED2:l1. The order
// matters, since a test compares the robot's open requests with this list element by element.
std::vector<std::string> HeadLocators() {
  std::vector<std::string> locators;
  for (int i = 1; i <= 6; ++i) {
    locators.push_back("PRM:/r1/c1/c2/c3/l" + std::to_string(i) + "-LED2:l" + std::to_string(i));
  }
  return locators;
}

// The peers are installed in SetUp, before a test sends its first lifecycle message, so they are
// in place when the player initialises. They are new for each test, while the kernel is one object
// shared by all tests.
class PatternPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::StartImage();
    logger.Install();
    serviceManager.Install();
    robot.Install();
    power.Install();
  }

  testkit::Delivery Lifecycle(int32_t selector) {
    return kernel.DeliverTo(selector, testkit::LifecycleMessage());
  }

  // Puts the sender both in the message's observer field and in the delivery itself, so the two
  // agree whichever of them is looked at.
  void ReadyFrom(OID sender) {
    OReadyMessage ready{};
    ready.type = MsgReady;
    ready.command = ReadySignal;
    ready.observer = OEntryAddress{sender, 9};
    std::vector<uint8_t> bytes(ready.Length());
    std::memcpy(bytes.data(), &ready, bytes.size());
    kernel.DeliverTo(PatternPlayer::kReadyEntry, bytes, sender);
  }

  // LED value of every frame of every record of vector i, row per LED.
  static std::vector<std::vector<int32_t>> Frames(int i) {
    const RCRegion* region = patternPlayer.vectors[i];
    std::vector<std::vector<int32_t>> rows;
    // A vector that was never built gives no rows, so the comparison fails instead of a null
    // pointer being read.
    if (region == nullptr) return rows;
    const auto* block = reinterpret_cast<const OCommandVectorData*>(region->Base());
    for (uint32_t led = 0; led < LoadCommandVectorHeader(block).commandCount; ++led) {
      std::optional<OCommandRecord> record = LoadCommandRecord(block, led);
      if (!record) break;
      std::vector<int32_t> row;
      for (int32_t frame = 0; frame < record->frameCount; ++frame) {
        OLEDFrame led{};
        // dataOffset counts from the region's base, and frame 2 of a record starts 2 *
        // kLEDFrameSize bytes after it. Copying the bytes out asks no alignment of the source.
        std::memcpy(&led, region->Base() + record->dataOffset + kLEDFrameSize * frame, sizeof led);
        EXPECT_EQ(led.period, kPlayerFramePeriod);
        row.push_back(led.value);
      }
      rows.push_back(row);
    }
    return rows;
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StockLogger logger;
  testkit::StockServiceManager serviceManager;
  testkit::StockVirtualRobot robot{HeadLocators()};
  testkit::StockPowerManager power;
};

TEST_F(PatternPlayerTest, InitialiseOpensTheHeadLedsBuildsARunningLightAndSwitchesPowerOn) {
  testkit::Delivery d = Lifecycle(0);
  EXPECT_TRUE(d.exited);
  EXPECT_EQ(d.replies, (std::vector<std::vector<uint8_t>>{testkit::StatusReply(StatusOk)}));
  EXPECT_EQ(robot.OpenRequests(), HeadLocators());
  ASSERT_EQ(serviceManager.Registrations().size(), 1u);
  EXPECT_EQ(serviceManager.Registrations()[0].name, kPlayerSubjectName);
  EXPECT_EQ(power.Switches(), (std::vector<uint8_t>{1}));
  // Rows are LEDs and columns are frames, both from 0: LED 2 is lit in frame 2 alone, so each
  // column holds a single 1. Six frames of 32 ticks of 8 ms make one vector last 1536 ms.
  const std::vector<std::vector<int32_t>> light = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0},
                                                   {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0},
                                                   {0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(Frames(0), light);
  EXPECT_EQ(Frames(1), light);
  EXPECT_TRUE(logger.Lines().empty());
  EXPECT_TRUE(robot.Malformed().empty());
}

TEST_F(PatternPlayerTest, OnlyTheRobotsReadySignalsPaceThePlayer) {
  Lifecycle(0);
  Lifecycle(1);
  // The count after start is the baseline, so the checks below see only what each later ready
  // adds.
  const int32_t started = patternPlayer.steps;
  EXPECT_EQ(started % 2, 0);  // the first two vectors go out at start
  ReadyFrom(robot.Oid());
  EXPECT_EQ(patternPlayer.steps, started + 1);
  ReadyFrom(0x4242);  // another observer: it only takes what waits for it
  EXPECT_EQ(patternPlayer.steps, started + 1);
  // After stop even the robot's own ready must leave the count alone.
  Lifecycle(2);
  ReadyFrom(robot.Oid());
  EXPECT_EQ(patternPlayer.steps, started + 1);
}

}  // namespace
