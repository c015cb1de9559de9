/*
 * Tests regions against the image's real pool and unit allocator, with a scripted kernel
 * underneath. The tests follow a region from the slot it is built in, through its reference count,
 * to the return of its slot and, for an allocated unit, of its storage. Since pool and allocator
 * are shared by all tests, the fixture restacks the slots before each test and checks afterwards
 * that none is missing. Shutdown order can't be seen from inside a running test, so a static probe
 * reports it through the exit code of a child process.
 */
#include "shm/rc_region.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/init_order.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"
#include "shm/shm_unit_allocator.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"

namespace {

// Built between the unit allocator and the pool, so destroyed between them at exit. Armed
// with the unit of a region still live at exit and the unit of one released before, it ends
// the process with 10 x (times the first reached the allocator) + (times the second did).
struct ShutdownProbe {
  ShmUnitHeader* heldUnit = nullptr;
  ShmUnitHeader* releasedUnit = nullptr;
  ~ShutdownProbe() {
    // Unarmed in an ordinary run, where the process must keep its own exit code.
    if (heldUnit == nullptr) return;
    // The allocator was built before the probe and so is destroyed after it, which is why its list
    // can still be read here.
    std::vector<ShmUnitHeader*> back = shmUnitAllocator.ReleasedUnits();
    auto times = [&](ShmUnitHeader* unit) { return std::count(back.begin(), back.end(), unit); };
    // _exit ends the process at once with this code, replacing the one given to std::exit and
    // skipping the remaining static destructors.
    _exit(static_cast<int>(10 * times(heldUnit) + times(releasedUnit)));
  }
} shutdownProbe ZEMRA_INIT_ORDER(ZEMRA_INIT_UNIT_ALLOCATOR + 1);

using Lines = std::vector<std::string>;

// Works on the image's own pool and unit allocator. Every test gives back what it takes;
// each starts with all 20 slots free and stacked as the pool built them.
class RCRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    ASSERT_EQ(rcRegionAllocator.FreeCount(), 20u);
    // Earlier tests leave the free slots in whatever order they were released. Taking all 20 and
    // giving them back from 0 to 19 puts slot 19 on top again, which the slot numbers expected
    // below depend on.
    for (int i = 0; i < 20; ++i) rcRegionAllocator.Take();
    for (int i = 0; i < 20; ++i) rcRegionAllocator.Give(rcRegionAllocator.Slot(i));
  }
  // A region leaked by a test is caught here, and would also fail the assertion in the next SetUp.
  void TearDown() override { EXPECT_EQ(rcRegionAllocator.FreeCount(), 20u); }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
};

TEST_F(RCRegionTest, FirstRegionTakesSlot19AndItsReleaseMakesSlot19NextAgain) {
  // A mapped region with a null base needs no unit, so tests that use this form exercise only the
  // slots and the count.
  RCRegion* first = new RCRegion(7, 0, nullptr, 0);
  EXPECT_EQ(first, rcRegionAllocator.Slot(19));
  RCRegion* second = new RCRegion(7, 0, nullptr, 0);
  EXPECT_EQ(second, rcRegionAllocator.Slot(18));
  // Slot 19 goes back on top of slot 17, so the next region gets 19 rather than 17.
  first->DropRef();
  RCRegion* third = new RCRegion(7, 0, nullptr, 0);
  EXPECT_EQ(third, rcRegionAllocator.Slot(19));
  third->DropRef();
  second->DropRef();
}

TEST_F(RCRegionTest, TwentyFirstRegionComesFromTheHeapAndGoesBackThere) {
  std::vector<RCRegion*> pooled;
  for (int i = 0; i < 20; ++i) pooled.push_back(new RCRegion(7, 0, nullptr, 0));
  for (RCRegion* region : pooled) EXPECT_TRUE(rcRegionAllocator.Owns(region));
  testkit::StdoutCapture out;
  RCRegion* extra = new RCRegion(7, 0, nullptr, 0);
  EXPECT_FALSE(rcRegionAllocator.Owns(extra));
  extra->DropRef();
  // The heap region's release must not add a slot: all 20 pooled regions are still live.
  EXPECT_EQ(rcRegionAllocator.FreeCount(), 0u);
  pooled[5]->DropRef();
  RCRegion* again = new RCRegion(7, 0, nullptr, 0);
  EXPECT_EQ(again, pooled[5]);
  EXPECT_EQ(out.Text(), "");  // the pool never pops an empty stack
  pooled[5] = again;
  for (RCRegion* region : pooled) region->DropRef();
}

TEST_F(RCRegionTest, DropRefDestroysOnlyWhenTheCountReachesExactlyZero) {
  struct Case {
    int addRefs;  // on top of the creator's reference
    int drops;
    int32_t countLeft;
    bool destroyed;
  };
  // Each region starts with the creator's reference, so {1, 2, 0, true} counts 1, 2, 1, 0 and is
  // destroyed, while {2, 1, 2, false} counts 1, 2, 3, 2 and lives on.
  const Case cases[] = {{1, 1, 1, false}, {1, 2, 0, true}, {0, 1, 0, true}, {2, 1, 2, false}};
  for (const Case& c : cases) {
    RCRegion* region = new RCRegion(7, 0, nullptr, 0);
    for (int i = 0; i < c.addRefs; ++i) region->AddRef();
    for (int i = 0; i < c.drops; ++i) region->DropRef();
    // Asks the pool by address, because a destroyed region must not be read. The count is looked
    // at only for survivors.
    EXPECT_EQ(rcRegionAllocator.IsFree(region), c.destroyed) << c.addRefs << "/" << c.drops;
    if (!c.destroyed) {
      EXPECT_EQ(region->ReferenceCount(), c.countLeft);
      while (region->ReferenceCount() > 0) region->DropRef();
    }
  }
}

TEST_F(RCRegionTest, DropRefAtZeroGoesToMinusOneAndDestroysNothing) {
  RCRegion* region = new RCRegion();  // a default region holds no reference
  EXPECT_EQ(region->ReferenceCount(), 0);
  region->DropRef();
  EXPECT_EQ(region->ReferenceCount(), -1);
  EXPECT_FALSE(rcRegionAllocator.IsFree(region));
  // The count has passed 0 and further drops only lead away from it, so the slot has to be
  // returned by a direct delete.
  delete region;
}

TEST_F(RCRegionTest, EachConstructorDescribesItsMemory) {
  RCRegion* allocated = new RCRegion(100);
  ASSERT_TRUE(allocated->HasStorage());
  const ShmUnitHeader unit = LoadLayout<ShmUnitHeader>(allocated->UnitHeader());
  EXPECT_EQ(allocated->Kind(), AllocatedUnit);
  EXPECT_TRUE(allocated->IsAllocatedUnit());
  EXPECT_EQ(allocated->ReferenceCount(), 1);
  EXPECT_EQ(allocated->Handle(), unit.handle);
  EXPECT_EQ(allocated->Offset(), unit.offset + 16);
  EXPECT_EQ(allocated->Size(), 100u);
  // The unit's size word includes its 16-byte header, 100 + 16 = 116, while the region reports the
  // 100 bytes requested.
  EXPECT_EQ(unit.size, 116u);
  EXPECT_TRUE(kernel.RegionExists(unit.handle));

  alignas(8) uint8_t memory[64] = {};
  // A hand-made header on the stack will do, since a borrowed unit is never given to the
  // allocator. Its offset 48 plus the 16 header bytes gives 64, but its size word 40 is taken over
  // unchanged.
  StoreLayout(memory, ShmUnitHeader{0x321, 9, 48, 40});
  RCRegion* borrowed = new RCRegion(reinterpret_cast<ShmUnitHeader*>(memory));
  EXPECT_EQ(borrowed->Kind(), BorrowedUnit);
  EXPECT_EQ(borrowed->Handle(), 0x321u);
  EXPECT_EQ(borrowed->Offset(), 64u);
  EXPECT_EQ(borrowed->Size(), 40u);
  EXPECT_EQ(borrowed->Base(), memory + 16);
  EXPECT_EQ(borrowed->UnitHeader(), reinterpret_cast<ShmUnitHeader*>(memory));

  RCRegion* mapped = new RCRegion(0x55, 200, memory + 8, 24);
  EXPECT_EQ(mapped->Kind(), MappedRegion);
  EXPECT_EQ(mapped->Handle(), 0x55u);
  EXPECT_EQ(mapped->Offset(), 200u);
  EXPECT_EQ(mapped->Base(), memory + 8);
  EXPECT_EQ(mapped->Size(), 24u);
  mapped->SetSize(20);
  EXPECT_EQ(mapped->Size(), 20u);

  for (RCRegion* region : {allocated, borrowed, mapped}) region->DropRef();
}

TEST_F(RCRegionTest, OnlyAnAllocatedUnitGivesItsUnitBack) {
  ShmUnitHeader* spare = shmUnitAllocator.Allocate(24);
  ASSERT_NE(spare, nullptr);
  const size_t releasedBefore = shmUnitAllocator.ReleasedUnits().size();

  RCRegion* borrowed = new RCRegion(spare);
  RCRegion* mapped = new RCRegion(LoadLayout<ShmUnitHeader>(spare).handle, 16,
                                  reinterpret_cast<uint8_t*>(spare) + 16, 24);
  RCRegion* empty = new RCRegion();
  // A default region starts at count 0. This raises it to 1, so that the DropRef below destroys it
  // instead of going to -1.
  empty->AddRef();
  for (RCRegion* region : {borrowed, mapped, empty}) region->DropRef();
  EXPECT_EQ(shmUnitAllocator.ReleasedUnits().size(), releasedBefore);

  RCRegion* allocated = new RCRegion(24);
  ShmUnitHeader* header = allocated->UnitHeader();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(header) + 16, allocated->Base());
  // Counted after the allocation, so that the difference of one below comes from DropRef alone.
  const size_t whileHeld = shmUnitAllocator.ReleasedUnits().size();
  allocated->DropRef();
  ASSERT_EQ(shmUnitAllocator.ReleasedUnits().size(), whileHeld + 1);
  EXPECT_EQ(shmUnitAllocator.ReleasedUnits().front(), header);
  // Dropping the borrowed and mapped regions left this unit with the test, which still has to free
  // it.
  shmUnitAllocator.Free(spare);
}

TEST_F(RCRegionTest, RefusedRegionLeavesARegionWithoutStorage) {
  const size_t releasedBefore = shmUnitAllocator.ReleasedUnits().size();
  kernel.FailNext(KernelSlot::NewSharedMemoryRegion, kKernelLimit);
  testkit::StdoutCapture out;
  RCRegion* region = new RCRegion(50000);  // larger than any free tail: needs a new region
  EXPECT_EQ(out.Lines(), (Lines{"ShmUnitAllocator::NewSharedMemoryRegion() fail[-9]"}));
  EXPECT_FALSE(region->HasStorage());
  EXPECT_EQ(region->Base(), nullptr);
  EXPECT_EQ(region->UnitHeader(), nullptr);
  EXPECT_EQ(region->Size(), 0u);
  EXPECT_EQ(region->Kind(), Empty);
  EXPECT_FALSE(region->IsAllocatedUnit());
  // Even without storage the creator holds a reference and must drop it. The kind stays Empty, so
  // the destructor frees no unit.
  EXPECT_EQ(region->ReferenceCount(), 1);
  region->DropRef();
  EXPECT_EQ(shmUnitAllocator.ReleasedUnits().size(), releasedBefore);
}

TEST_F(RCRegionTest, RegionInUseSeesPooledAndHeapRegionsUntilTheyGo) {
  std::vector<RCRegion*> fill;
  // Filling the pool forces the next region onto the heap, so both searches in RegionInUse are
  // covered: the slots for 0x700 and the recorded heap regions for 0x701.
  for (int i = 0; i < 20; ++i) fill.push_back(new RCRegion(0x700, 0, nullptr, 0));
  RCRegion* onHeap = new RCRegion(0x701, 0, nullptr, 0);
  EXPECT_TRUE(RegionInUse(0x700));
  EXPECT_TRUE(RegionInUse(0x701));
  EXPECT_FALSE(RegionInUse(0x702));
  onHeap->DropRef();
  EXPECT_FALSE(RegionInUse(0x701));
  for (RCRegion* region : fill) region->DropRef();
  EXPECT_FALSE(RegionInUse(0x700));  // released slots keep their old contents
}

// A pool torn down with live and released slots: every unit reaches the allocator once.
TEST_F(RCRegionTest, PoolTeardownGivesBackOnlyWhatIsStillHeld) {
  std::vector<ShmUnitHeader*> units;
  {
    StackAllocator<RCRegion, 3> pool;
    // The global placement form builds the region in this local pool's slot. The class's own
    // operator new takes only a size and would use the image's pool.
    RCRegion* released = ::new (pool.Take()) RCRegion(24);
    RCRegion* held = ::new (pool.Take()) RCRegion(24);
    // Noted while both regions are live, because a header can't be asked of a destroyed region.
    units = {released->UnitHeader(), held->UnitHeader()};
    released->~RCRegion();
    pool.Give(released);
  }
  std::vector<ShmUnitHeader*> back = shmUnitAllocator.ReleasedUnits();
  for (ShmUnitHeader* unit : units) {
    // The released unit went back through the explicit destructor call, the held one through the
    // pool's teardown. A teardown that also destroyed the free slot would make the first count 2.
    EXPECT_EQ(std::count(back.begin(), back.end(), unit), 1);
  }
}

TEST(RCRegionShutdownTest, PoolGoesBeforeTheAllocatorAndGivesALiveUnitBackOnce) {
  // The child process leaves one region undropped, and std::exit runs the static destructors. The
  // pool's teardown returns the held unit once and DropRef has returned the other once, so the
  // probe exits with 10 x 1 + 1 = 11. A held unit not yet returned would give 1, and one returned
  // twice 21. Only the child arms the probe.
  EXPECT_EXIT(
      {
        RCRegion* held = new RCRegion(40);
        RCRegion* released = new RCRegion(40);
        shutdownProbe.heldUnit = held->UnitHeader();
        shutdownProbe.releasedUnit = released->UnitHeader();
        released->DropRef();
        std::exit(0);
      },
      ::testing::ExitedWithCode(11), "");
}

}  // namespace
