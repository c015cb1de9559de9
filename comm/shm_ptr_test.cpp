// OShmPtrBase and OShmPtr<char>: each pointer owns one reference, and every way of letting go
// gives exactly that one back. Also the two records the application is handed.
#include "comm/shm_ptr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "comm/notify_record.h"
#include "comm/ready_notice.h"
#include "runtime/kernel_abi.h"
#include "shm/rc_region.h"
#include "testkit/scripted_kernel.h"

namespace {

// Counts the references on one 32-byte region while pointers take and let go of it. The fixture
// holds the first reference itself, so a test starts at 1 and must be back at 1 when TearDown
// looks, after the pointers on the test's stack are gone. The scripted kernel is reset before the
// region is made, so a failure scripted by one test does not reach the next. The signal test needs
// no region and runs without the fixture.
class ShmPtrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ScriptedKernel::Get().Reset();
    region = new RCRegion(32);
    ASSERT_TRUE(region->HasStorage());
  }
  void TearDown() override {
    EXPECT_EQ(region->ReferenceCount(), 1);
    region->DropRef();
  }
  RCRegion* region = nullptr;
};

TEST_F(ShmPtrTest, CopiesAndAssignmentsEachHoldOneReference) {
  {
    OShmPtrBase first(region);
    OShmPtrBase copy(first);
    // One reference each for the fixture, first and copy.
    EXPECT_EQ(region->ReferenceCount(), 3);
    OShmPtrBase assigned;
    assigned = copy;
    assigned = copy;  // the same region again: no second reference
    EXPECT_EQ(region->ReferenceCount(), 4);
    assigned = OShmPtrBase();
    EXPECT_EQ(region->ReferenceCount(), 3);
    copy.Release();
    // A second Release finds the pointer empty and gives nothing back; the 2 left are the
    // fixture's and first's.
    copy.Release();
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(region->ReferenceCount(), 2);
  }
  EXPECT_EQ(region->ReferenceCount(), 1);
}

TEST_F(ShmPtrTest, CopyOutReadsTheRegionsDataOrNothing) {
  // Seven bytes take the terminating zero along with the six letters.
  std::memcpy(region->Base(), "shared", 7);
  OShmPtr<char> pointer(region);
  char target[8] = "xxxxxxx";
  CopyOut(target, OShmPtrBase(), 7);
  EXPECT_STREQ(target, "xxxxxxx");
  CopyOut(target, pointer, 7);
  EXPECT_STREQ(target, "shared");
}

TEST_F(ShmPtrTest, AllocateReplacesTheHeldRegionAndStaysEmptyWithoutStorage) {
  OShmPtr<char> pointer(region);
  ASSERT_EQ(pointer.Allocate(16), StatusOk);
  EXPECT_EQ(region->ReferenceCount(), 1);
  ASSERT_FALSE(pointer.IsEmpty());
  EXPECT_EQ(pointer.Region()->ReferenceCount(), 1);
  EXPECT_EQ(pointer.Region()->Size(), 16u);
  // Read while pointer still holds its 16-byte unit. The failing Allocate lets that unit go before
  // it looks for storage, so exactly one more pool slot is free afterwards.
  const uint32_t poolFree = rcRegionAllocator.FreeCount();
  testkit::ScriptedKernel::Get().FailNext(KernelSlot::NewSharedMemoryRegion, kKernelLimit);
  EXPECT_EQ(pointer.Allocate(64 * 1024), StatusUnavailable);
  EXPECT_TRUE(pointer.IsEmpty());
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree + 1);
}

TEST(ReadyNotice, SignalQueries) {
  struct Case {
    int32_t signal;
    bool ready;
    bool notReady;
  } cases[] = {{3, true, false}, {4, false, true}, {5, false, false}, {-1, false, false}};
  for (const Case& c : cases) {
    const OReadyNotice notice(0, {0x20, 9}, c.signal);
    EXPECT_EQ(notice.IsReadySignal(), c.ready) << c.signal;
    EXPECT_EQ(notice.IsNotReadySignal(), c.notReady) << c.signal;
    EXPECT_EQ(*notice.Sender(), (OEntryAddress{0x20, 9}));
    EXPECT_EQ(notice.SubjectIndex(), 0);
  }
}

TEST_F(ShmPtrTest, NotifyRecordHandsOutOnlyLiveRegionsWithinItsCount) {
  RCRegion dead;  // a pool slot's state: count 0
  ONotifyRecord record;
  // Plain pointers: the record takes no reference, or TearDown would not find the count at 1.
  record.data[0] = region;
  record.data[1] = &dead;
  record.data[2] = region;
  record.dataCount = 2;
  EXPECT_EQ(record.RegionAt(0), region);
  EXPECT_EQ(record.DataAddressAt(0), region->Base());
  EXPECT_EQ(record.RegionAt(1), nullptr);
  // Slot 2 holds a live region, but dataCount 2 admits only the indexes 0 and 1.
  EXPECT_EQ(record.RegionAt(2), nullptr);
  EXPECT_EQ(record.RegionAt(-1), nullptr);
  void** addresses = record.AllDataAddresses();
  EXPECT_EQ(addresses[0], region->Base());
  EXPECT_EQ(addresses[1], nullptr);
  ONotifyRecord other;
  // Both records return the same array, so a later call overwrites what an earlier one handed out.
  EXPECT_EQ(other.AllDataAddresses(), addresses);
}

}  // namespace
