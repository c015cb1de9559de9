/*
 * Checks entry lookup, row counting and the start-up sequence against the scripted kernel.
 * Start-up registers the table with trap 20, announces it with trap 14 and then finishes, and the
 * tests read these steps from the kernel's record. The table and the kernel are shared by the
 * whole binary, so a test that changes them must put them back.
 */
#include "runtime/entry_table.h"

#include <gtest/gtest.h>

#include "runtime/kernel_abi.h"
#include "runtime/test_image.h"
#include "testkit/scripted_kernel.h"

namespace {

TEST(StartupOrder, KernelRecordShowsImageBeginThenOwnOIDBeforeMain) {
  // The record holds what the statics did while the test binary was loaded.
  const auto& calls = testkit::ScriptedKernel::Get().LoadRecord();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].slot, KernelSlot::BeginImage);
  EXPECT_EQ(calls[1].slot, KernelSlot::GetOwnOID);  // testObject's constructor
  EXPECT_EQ(testObject.MyOID(), testkit::kOwnOID);
}

TEST(EntryLookup, FindsFirstMatchAndNeverTheTerminator) {
  EXPECT_EQ(FindEntryFunction(4), &ReturningEntry);
  EXPECT_EQ(FindEntryFunction(5), &ExitingEntry);
  EXPECT_EQ(FindEntryFunction(8), nullptr);
  EXPECT_EQ(FindEntryFunction(-1), nullptr);
}

// A table without an end row is bounded by the given row number: noEnd counts 2. The image's table
// has 9 rows, the last of them the end row, so it counts 8.
TEST(EntryCount, RowsBeforeTheFirstTerminator) {
  OEntryPoint endsAtOnce[3] = {{-1, nullptr}, {1, nullptr}, {2, nullptr}};
  OEntryPoint endsAtTwo[3] = {{0, nullptr}, {1, nullptr}, {-1, nullptr}};
  OEntryPoint noEnd[2] = {{0, nullptr}, {1, nullptr}};
  EXPECT_EQ(CountEntries(endsAtOnce, 3), 0);
  EXPECT_EQ(CountEntries(endsAtTwo, 3), 2);
  EXPECT_EQ(CountEntries(noEnd, 2), 2);
  EXPECT_EQ(CountEntries(entryTable, kEntryTableRows), 8);
}

// Start-up tests change which table the kernel has registered, so each one starts and ends with a
// reset kernel.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel.Reset(); }
  void TearDown() override {
    kernel.Reset();
    kernel.RunStartup(startupRecord);  // leave the full table registered for other tests
    kernel.Reset();
  }
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  const uint32_t startupRecord[1] = {8192};
};

TEST_F(StartupTest, RegistersTableAnnouncesItAndFinishes) {
  EXPECT_TRUE(kernel.RunStartup(startupRecord));
  EXPECT_EQ(heapGrowthUnit, 8192u);
  const auto& calls = kernel.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Name(), "Trap(0,20)");
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{8, 1}));  // count, result preset
  EXPECT_EQ(calls[1].Name(), "Trap(0,14)");
  EXPECT_EQ(calls[1].args, (std::vector<int64_t>{13, 8, 1}));
  EXPECT_EQ(calls[2].slot, KernelSlot::FinishStartup);
  EXPECT_EQ(kernel.RegisteredTable(), entryTable);
  EXPECT_EQ(kernel.RegisteredCount(), 8);
}

// An unregistered table is not announced, but start-up must still reach FinishStartup, so two
// calls are recorded instead of three.
TEST_F(StartupTest, FailedRegistrationSkipsTrap14ButStillFinishes) {
  kernel.FailNextTrap(0, 20, 1);
  EXPECT_TRUE(kernel.RunStartup(startupRecord));
  const auto& calls = kernel.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Name(), "Trap(0,20)");
  EXPECT_EQ(calls[1].slot, KernelSlot::FinishStartup);
}

TEST_F(StartupTest, TableEndingAtRowZeroRegistersCountZero) {
  OEntryPoint saved = entryTable[0];
  entryTable[0].selector = -1;
  kernel.RunStartup(startupRecord);
  // Restored before the assertions, because a failed ASSERT leaves the test at once and later
  // tests need the full table.
  entryTable[0] = saved;
  ASSERT_FALSE(kernel.Calls().empty());
  EXPECT_EQ(kernel.Calls()[0].args[0], 0);
  EXPECT_EQ(kernel.Calls()[1].args, (std::vector<int64_t>{13, 0, 1}));
}

// Entry 4 returns to its invoker while entry 5 leaves through ExitEntry; each adds one to
// plainEntryRuns, which gives 2.
TEST_F(StartupTest, EntryThatReturnsGoesBackToItsInvoker) {
  kernel.RunStartup(startupRecord);
  plainEntryRuns = 0;
  uint8_t message[4] = {};
  testkit::Delivery returning = kernel.DeliverTo(4, message);
  EXPECT_TRUE(returning.returned);
  EXPECT_FALSE(returning.exited);
  testkit::Delivery exiting = kernel.DeliverTo(5, message);
  EXPECT_TRUE(exiting.exited);
  EXPECT_FALSE(exiting.returned);
  EXPECT_EQ(plainEntryRuns, 2);  // nothing after ExitEntry ran
}

}  // namespace
