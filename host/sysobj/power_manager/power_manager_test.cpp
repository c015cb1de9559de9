/*
 * Sends requests to the power manager through the scripted kernel and checks the replies, the
 * values that reached the fake host services and the printed lines. The fixture restarts the image
 * before a test, and the expected changes count from power off.
 */
#include "host/sysobj/power_manager/power_manager.h"

#include <gtest/gtest.h>

#include "host/sysobj/common/fake_host_services.h"
#include "host/sysobj/common/test_words.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"

namespace zemra::sysobj {
namespace {

using testing::Words;

// The value sits at byte 4. Were the whole word read, the 0xee beside it would turn a value of 0
// into on.
std::vector<uint8_t> SwitchRequest(uint8_t value, uint32_t type = 1031) {
  std::vector<uint8_t> bytes = Words({type, 0});
  bytes[4] = value;
  bytes[5] = 0xee;  // padding is not read
  return bytes;
}

class PowerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::RestartImage()); }
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::StdoutCapture capture;
};

TEST_F(PowerManagerTest, SwitchRequestIsAnsweredAndEachChangePublished) {
  // From off, 1 is a change, the second 1 is none, and 0 and 7 are changes: four replies but three
  // published values, with 7 passed on as 1.
  for (uint8_t value : {1, 1, 0, 7}) {
    testkit::Delivery d = kernel.DeliverTo(kPowerSwitchSelector, SwitchRequest(value), 0x40);
    EXPECT_TRUE(d.exited);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_EQ(d.replies[0], Words({2, 0}));
  }
  EXPECT_EQ(testing::Fake().power, (std::vector<int32_t>{1, 0, 1}));
  EXPECT_TRUE(powerManager.PowerOn());
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"power on", "power off", "power on"}));
}

TEST_F(PowerManagerTest, OtherRequestsGetAClearStatus) {
  struct Case {
    int32_t selector;
    std::vector<uint8_t> message;
    uint32_t status;
  };
  // Selector 4 is refused although its message carries the switch type: the entry decides there,
  // before a type is looked at.
  for (const Case& c : {Case{7, SwitchRequest(1, 1030), StatusWrongMessage},
                        Case{4, Words({1031, 1}), StatusUnknownCommand},
                        Case{34, Words({0}), StatusUnknownCommand}}) {
    testkit::Delivery d = kernel.DeliverTo(c.selector, c.message, 0x40);
    ASSERT_EQ(d.replies.size(), 1u) << c.selector;
    EXPECT_EQ(d.replies[0], Words({2, c.status})) << c.selector;
  }
  EXPECT_TRUE(testing::Fake().power.empty());
}

TEST_F(PowerManagerTest, RegistersTheLifecycleAndAllTwentyFiveSelectors) {
  EXPECT_EQ(kernel.RegisteredCount(), 4 + 25);
  testkit::Delivery d = kernel.DeliverTo(0, Words({0, 0, 0}), testkit::kLoaderOID);
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0], Words({2, 0}));
}

}  // namespace
}  // namespace zemra::sysobj
