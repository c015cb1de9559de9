/*
 * Checks how ShmUnitAllocator rounds requests, cuts units from kernel regions, reuses handed-back
 * units and deletes its regions at the end. Each test builds a local allocator over the scripted
 * kernel, then reads the headers in the units, the two inspection lists and the recorded kernel
 * calls. Sizes are chosen around the allocator's limits, so the expected numbers follow from three
 * steps: add 16 for the header, round up, and keep 16 more bytes for the tail's header.
 */
#include "shm/shm_unit_allocator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/kernel_abi.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"

namespace {

using Lines = std::vector<std::string>;

// Copies the whole header out of the region, as the allocator does, so later changes to the unit
// do not show in the copy.
ShmUnitHeader Words(const ShmUnitHeader* header) {
  return LoadLayout<ShmUnitHeader>(header);
}

const uint8_t* Bytes(const void* p) {
  return static_cast<const uint8_t*>(p);
}

// Each test works on an allocator of its own; its regions go when it does.
class ShmUnitAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel.Reset(); }

  // Sizes of the regions created since the record was last cleared.
  std::vector<int64_t> CreatedRegionSizes() const {
    std::vector<int64_t> sizes;
    for (const auto& call : kernel.CallsTo(KernelSlot::NewSharedMemoryRegion)) {
      sizes.push_back(call.args[0]);
    }
    return sizes;
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
};

TEST_F(ShmUnitAllocatorTest, RoundsToEightAndAboveUnitSizeToMultiplesOfIt) {
  struct Case {
    uint32_t size;
    uint32_t length;
  };
  // The pairs straddle the steps: 104 + 16 is exactly 120 while 105 moves on to 128, and 1008 + 16
  // is exactly 1024 while 1009 gives 1025 and jumps to 2048.
  const Case cases[] = {{0, 16},      {1, 24},      {100, 120},   {104, 120},   {105, 128},
                        {1008, 1024}, {1009, 2048}, {1024, 2048}, {2032, 2048}, {2033, 3072}};
  for (const Case& c : cases) {
    EXPECT_EQ(ShmUnitAllocator::RoundedLength(c.size), c.length) << "size " << c.size;
  }
}

TEST_F(ShmUnitAllocatorTest, FirstSmallUnitOpensA4096ByteRegionWithTheTailBehindIt) {
  ShmUnitAllocator allocator;
  ShmUnitHeader* unit = allocator.Allocate(100);
  ASSERT_NE(unit, nullptr);
  auto created = kernel.CallsTo(KernelSlot::NewSharedMemoryRegion);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args[0], 4096);
  EXPECT_EQ(created[0].args[1], 2);

  const ShmUnitHeader words = Words(unit);
  EXPECT_EQ(words.offset, 0u);
  EXPECT_EQ(words.size, 116u);
  EXPECT_EQ(words.reserved, 0u);
  auto allows = kernel.CallsTo(KernelSlot::AllowToAttachMemoryRegion);
  ASSERT_EQ(allows.size(), 1u);
  EXPECT_EQ(allows[0].args, (std::vector<int64_t>{words.handle, 1, 0, 0}));

  ASSERT_EQ(allocator.FreeSpace().size(), 1u);
  const ShmUnitHeader* tail = allocator.FreeSpace()[0];
  // 100 + 16 is 116, rounded up to 120. The size word keeps 116, but the next header starts at the
  // rounded length.
  EXPECT_EQ(Bytes(tail) - Bytes(unit), 120);
  // The tail's header in its bytes, as another object reads it: handle, reserved, offset, size.
  EXPECT_EQ(ReadWord(tail, 0), words.handle);
  EXPECT_EQ(ReadWord(tail, 1), 0u);
  EXPECT_EQ(ReadWord(tail, 2), 120u);
  EXPECT_EQ(ReadWord(tail, 3), 4096u - 120u);

  // The mapping table knows the region as this object's own, at the unit's address.
  const RegionMapping* mapping = RegionMappingTable::Find(words.handle);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(mapping->base, unit);
  EXPECT_TRUE(mapping->ownRegion);
}

// A request of 3000 rounds to 3072 and fits 4096 with its tail header. One of 4064 rounds to 4096,
// which leaves no room for that header, so the region grows to 4112.
TEST_F(ShmUnitAllocatorTest, RegionIsLPlus16OnlyWhenThatExceeds4096) {
  struct Case {
    uint32_t size;
    int64_t regionSize;
  };
  const Case cases[] = {{100, 4096}, {3000, 4096}, {4064, 4112}, {4080, 4112}, {10000, 10256}};
  for (const Case& c : cases) {
    // A new allocator for each case, since a tail left by an earlier case could serve the request
    // without creating a region.
    ShmUnitAllocator allocator;
    kernel.ClearRecord();
    ShmUnitHeader* unit = allocator.Allocate(c.size);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(CreatedRegionSizes(), (std::vector<int64_t>{c.regionSize})) << "size " << c.size;
    EXPECT_EQ(Words(unit).size, c.size + 16);
    EXPECT_EQ(kernel.RegionSize(Words(unit).handle), c.regionSize);
  }
}

TEST_F(ShmUnitAllocatorTest, HandedBackUnitServesOnlyTheSameRoundedLength) {
  ShmUnitAllocator allocator;
  ShmUnitHeader* unit = allocator.Allocate(100);
  allocator.Free(unit);
  EXPECT_EQ(Words(unit).size, 116u);  // Free leaves the size word as it was

  // Needs 216 bytes, so the released unit of 120 is passed over and a new one is cut from the
  // tail.
  ShmUnitHeader* other = allocator.Allocate(200);
  EXPECT_NE(other, unit);
  EXPECT_EQ(allocator.ReleasedUnits(), (std::vector<ShmUnitHeader*>{unit}));

  kernel.ClearRecord();
  // 104 + 16 is 120, the same rounded length as the first request, so the unit returns with its
  // size word rewritten and without a kernel call.
  EXPECT_EQ(allocator.Allocate(104), unit);
  EXPECT_EQ(Words(unit).size, 120u);
  EXPECT_TRUE(allocator.ReleasedUnits().empty());
  EXPECT_TRUE(kernel.Calls().empty());
}

TEST_F(ShmUnitAllocatorTest, LatestHandedBackUnitIsReusedFirst) {
  ShmUnitAllocator allocator;
  ShmUnitHeader* a = allocator.Allocate(40);
  ShmUnitHeader* b = allocator.Allocate(40);
  // Released between the two small units, it shows that the search skips a unit of another length
  // and still finds the older match behind it.
  ShmUnitHeader* big = allocator.Allocate(3000);
  allocator.Free(a);
  allocator.Free(big);
  allocator.Free(b);
  EXPECT_EQ(allocator.ReleasedUnits(), (std::vector<ShmUnitHeader*>{b, big, a}));
  EXPECT_EQ(allocator.Allocate(40), b);
  EXPECT_EQ(allocator.Allocate(40), a);
  EXPECT_EQ(allocator.ReleasedUnits(), (std::vector<ShmUnitHeader*>{big}));
}

TEST_F(ShmUnitAllocatorTest, UnitThatFillsTheTailLeavesSixteenBytesThatServeNothing) {
  ShmUnitAllocator allocator;
  ShmUnitHeader* first = allocator.Allocate(3000);  // 3072 bytes, tail of 1024
  // The tail of 1024 is just enough for 1008 plus a 16-byte header, so the unit fits and the new
  // tail is a bare header at 3072 + 1008 = 4080.
  ShmUnitHeader* second = allocator.Allocate(992);  // 1008 = tail size - 16
  EXPECT_EQ(Bytes(second) - Bytes(first), 3072);
  ASSERT_EQ(allocator.FreeSpace().size(), 1u);
  const ShmUnitHeader tail = Words(allocator.FreeSpace()[0]);
  EXPECT_EQ(tail.offset, 4080u);
  EXPECT_EQ(tail.size, 16u);

  kernel.ClearRecord();
  // Even an empty request needs 32 bytes, 16 for its own header and 16 for the next tail, so a
  // tail of 16 can never serve one and a second region is opened.
  ShmUnitHeader* third = allocator.Allocate(0);
  EXPECT_NE(Words(third).handle, Words(first).handle);
  EXPECT_EQ(CreatedRegionSizes(), (std::vector<int64_t>{4096}));
  EXPECT_EQ(allocator.FreeSpace().size(), 2u);
}

TEST_F(ShmUnitAllocatorTest, TailCutFromTheFirstRegionMovesBehindTheSecond) {
  ShmUnitAllocator allocator;
  ShmUnitHeader* inA = allocator.Allocate(3000);  // region A, tail of 1024
  ShmUnitHeader* inB = allocator.Allocate(2000);  // too big for A's tail: region B
  const ORegionHandle a = Words(inA).handle;
  const ORegionHandle b = Words(inB).handle;
  ASSERT_NE(a, b);
  auto handles = [&] {
    std::vector<ORegionHandle> order;
    for (ShmUnitHeader* free : allocator.FreeSpace()) order.push_back(Words(free).handle);
    return order;
  };
  EXPECT_EQ(handles(), (std::vector<ORegionHandle>{a, b}));

  // Both tails are large enough for 120 + 16 bytes, so the first entry wins. Its new tail then
  // goes to the back, which makes consecutive small requests alternate between the regions.
  EXPECT_EQ(Words(allocator.Allocate(100)).handle, a);
  EXPECT_EQ(handles(), (std::vector<ORegionHandle>{b, a}));
  EXPECT_EQ(Words(allocator.Allocate(100)).handle, b);
  EXPECT_EQ(handles(), (std::vector<ORegionHandle>{a, b}));
}

TEST_F(ShmUnitAllocatorTest, RefusedRegionWritesItsLineYieldsNoUnitAndCanBeRetried) {
  ShmUnitAllocator allocator;
  kernel.FailNext(KernelSlot::NewSharedMemoryRegion, kKernelNoMemory);
  {
    testkit::StdoutCapture out;
    EXPECT_EQ(allocator.Allocate(100), nullptr);
    EXPECT_EQ(out.Lines(), (Lines{"ShmUnitAllocator::NewSharedMemoryRegion() fail[-4]"}));
  }
  // The refusal comes before anything is registered or listed, so the allocator is unchanged and
  // the next request simply asks the kernel again.
  EXPECT_TRUE(allocator.FreeSpace().empty());
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::AllowToAttachMemoryRegion).empty());
  EXPECT_NE(allocator.Allocate(100), nullptr);
}

TEST_F(ShmUnitAllocatorTest, RefusedPermissionWritesItsLineAndTheRegionIsUsed) {
  ShmUnitAllocator allocator;
  kernel.FailNext(KernelSlot::AllowToAttachMemoryRegion, kKernelAccessDenied);
  testkit::StdoutCapture out;
  ShmUnitHeader* unit = allocator.Allocate(100);
  EXPECT_EQ(out.Lines(), (Lines{"ShmUnitAllocator::AllowToAttachMemoryRegion() failed[-5]"}));
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(Words(unit).size, 116u);
  // The second unit directly follows the first, which shows that the region was kept in the free
  // list despite the refused permission.
  EXPECT_EQ(Bytes(allocator.Allocate(100)) - Bytes(unit), 120);
}

TEST_F(ShmUnitAllocatorTest, TeardownDeletesEveryRegionAndGoesOnAfterARefusal) {
  std::vector<ORegionHandle> handles;
  // Declared outside the inner block so that it still captures when the allocator's destructor
  // prints.
  testkit::StdoutCapture out;
  {
    ShmUnitAllocator allocator;
    // 4000 rounds to 4096 and gets a region of 4112, leaving a 16-byte tail, so each request opens
    // a region of its own.
    for (uint32_t size : {4000u, 4000u, 4000u})
      handles.push_back(Words(allocator.Allocate(size)).handle);
    kernel.FailNext(KernelSlot::DeleteSharedMemoryRegion, kKernelAccessDenied);
  }
  EXPECT_EQ(out.Lines(), (Lines{"ShmUnitAllocator::DeleteSharedMemoryRegion() failed[-5]"}));
  auto deletes = kernel.CallsTo(KernelSlot::DeleteSharedMemoryRegion);
  ASSERT_EQ(deletes.size(), 3u);
  // Every new region's tail goes to the end of the free list, so deletion follows the order of
  // creation.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(deletes[i].args[0], handles[i]);
  EXPECT_FALSE(kernel.RegionDeleted(handles[0]));
  EXPECT_TRUE(kernel.RegionDeleted(handles[1]));
  EXPECT_TRUE(kernel.RegionDeleted(handles[2]));
  // The table forgets what is gone and keeps what is still mapped here.
  EXPECT_NE(RegionMappingTable::Find(handles[0]), nullptr);
  EXPECT_EQ(RegionMappingTable::Find(handles[1]), nullptr);
  EXPECT_EQ(RegionMappingTable::Find(handles[2]), nullptr);
}

// The limit is tested before any list or kernel work, so the first size above it is refused just
// like the largest 32-bit value.
TEST_F(ShmUnitAllocatorTest, OversizedRequestYieldsNoUnitWithoutAKernelCall) {
  ShmUnitAllocator allocator;
  EXPECT_EQ(allocator.Allocate(ShmUnitAllocator::kMaximumRequest + 1), nullptr);
  EXPECT_EQ(allocator.Allocate(0xffffffffu), nullptr);
  EXPECT_TRUE(kernel.Calls().empty());
  allocator.Free(nullptr);
  EXPECT_TRUE(allocator.ReleasedUnits().empty());
}

}  // namespace
