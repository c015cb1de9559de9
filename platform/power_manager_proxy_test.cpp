/*
 * Drives the power manager client against a scripted kernel and checks the request bytes, the
 * entry table and the status handed back. Tests that go through ZEMRA::SetPowerSwitch use the
 * shared proxy, which the fixture replaces before each test, so an address found in one test does
 * not carry over.
 */
#include "platform/power_manager_proxy.h"

#include <gtest/gtest.h>

#include "platform/platform_test_support.h"

namespace {

using namespace platform_test;

class PowerManagerProxyTest : public PlatformTest {};

TEST_F(PowerManagerProxyTest, SwitchRequestIsEightBytesToSelectorSevenWithTheValueByte) {
  kernel.AddObject("OPowerManager", kPowerManagerOID);
  AnswerWith(kPowerManagerOID, WordBytes({2, 0}));
  // The second value, 0x101, is cut to its low byte and must send the same 1 as the first.
  for (uint32_t value : {1u, 0x101u}) {
    kernel.ClearRecord();
    EXPECT_EQ(ZEMRA::SetPowerSwitch(value), StatusOk);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The arguments are the target, the selector, and the request and reply sizes.
    EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kPowerManagerOID, 7, 8, 8}));
    ASSERT_EQ(requests[0].message.size(), 8u);
    EXPECT_EQ(Word(requests[0].message, 0), 1031);
    EXPECT_EQ(requests[0].message[4], 1);
  }
}

TEST_F(PowerManagerProxyTest, ResolveFillsEveryEntryOrClearsAllFiftyWords) {
  kernel.AddObject("OPowerManager", kPowerManagerOID);
  OPowerManagerProxy proxy;
  ASSERT_EQ(proxy.Resolve(), StatusOk);
  const int32_t selectors[25] = {4,  5,  6,  7,  8,  9,  30, 10, 11, 12, 13, 14, 31,
                                 15, 20, 21, 16, 17, 22, 23, 18, 19, 24, 25, 34};
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(proxy.Entry(i), (OEntryAddress{kPowerManagerOID, selectors[i]})) << i;
  }
  // The proxy is already filled at this point, so the second lookup must wipe the stale addresses.
  kernel.RemoveObject("OPowerManager");
  EXPECT_EQ(proxy.Resolve(), StatusUnavailable);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(proxy.Entry(i), OEntryAddress{}) << i;
}

TEST_F(PowerManagerProxyTest, AbsentPowerManagerSendsNothingAndIsLookedUpAgain) {
  EXPECT_EQ(ZEMRA::SetPowerSwitch(1), StatusUnavailable);
  EXPECT_TRUE(Requests().empty());
  kernel.AddObject("OPowerManager", kPowerManagerOID);
  // No answer is scripted here, so the call itself succeeds but the status comes back undefined
  // rather than failed.
  EXPECT_EQ(ZEMRA::SetPowerSwitch(1), StatusUndefined);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(PowerManagerProxyTest, RefusalPassesThroughAndFailedCallFailsWithoutLogging) {
  kernel.AddObject("OPowerManager", kPowerManagerOID);
  kernel.AddObject("OSystemLogger", kLoggerOID);
  AnswerWith(kPowerManagerOID, WordBytes({2, StatusRefused}));
  EXPECT_EQ(ZEMRA::SetPowerSwitch(1), StatusRefused);
  kernel.FailNext(KernelSlot::Call, -7);
  EXPECT_EQ(ZEMRA::SetPowerSwitch(1), StatusFailed);
  // The failed Call is recorded too. A count of two therefore means that nothing went to the
  // logger, although it can be found.
  EXPECT_EQ(Requests().size(), 2u);
}

}  // namespace
