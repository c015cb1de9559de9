// The region rules on their own, without processes: who may do what with a handle.
#include "host/kernel/region_table.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>

#include "runtime/kernel_abi.h"

namespace zemra::kernel {
namespace {

// Three distinct callers: in the tests they play a region's owner, an object that is allowed or
// attached, and a newcomer.
constexpr OID kOwner = 0x100;
constexpr OID kOther = 0x101;
constexpr OID kThird = 0x102;

// gtest builds a new fixture for each test, so each starts with an empty table and no handle or
// allowance carries over.
class RegionTableTest : public ::testing::Test {
 protected:
  // Creates the region in mode 2 and closes the descriptor at once. The region outlives that
  // descriptor: tests attach to it afterwards. The check is an EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  ORegionHandle Make(OID owner, uint32_t size = 100) {
    ORegionHandle handle = 0;
    int fd = -1;
    uint32_t mapped = 0;
    EXPECT_EQ(table.Create(owner, size, 2, &handle, &fd, &mapped), kKernelOk);
    if (fd >= 0) close(fd);
    return handle;
  }
  // With fdOut the caller takes over the descriptor and must close it; without it, the descriptor
  // is closed here so that only the result remains.
  int32_t AttachResult(OID caller, ORegionHandle handle, int32_t mode, int* fdOut = nullptr,
                       bool mayWriteGranted = true) {
    int fd = -1;
    uint32_t mapped = 0;
    int32_t result = table.Attach(caller, mayWriteGranted, handle, mode, &fd, &mapped);
    if (fdOut != nullptr) {
      *fdOut = fd;
    } else if (fd >= 0) {
      close(fd);
    }
    return result;
  }
  RegionTable table;
};

TEST_F(RegionTableTest, HandlesAreNonzeroAndNeverReused) {
  std::set<ORegionHandle> seen;
  for (int i = 0; i < 5; ++i) {
    ORegionHandle handle = Make(kOwner);
    EXPECT_NE(handle, 0u);
    // Each region is deleted before the next is made, so a table that gave a freed handle out
    // again would fail here.
    EXPECT_TRUE(seen.insert(handle).second);
    EXPECT_EQ(table.Delete(kOwner, handle), kKernelOk);
  }
}

TEST_F(RegionTableTest, CreateRefusesBadSizesAndModes) {
  ORegionHandle handle = 0;
  int fd = -1;
  uint32_t mapped = 0;
  EXPECT_EQ(table.Create(kOwner, 0, 2, &handle, &fd, &mapped), kKernelBadArgument);
  EXPECT_EQ(table.Create(kOwner, 100, 1, &handle, &fd, &mapped), kKernelBadArgument);
  EXPECT_EQ(table.Create(kOwner, kMaxRegionBytes + 1, 2, &handle, &fd, &mapped), kKernelLimit);
  // Still -1 after three refusals, so there is no descriptor to close.
  EXPECT_EQ(fd, -1);
}

TEST_F(RegionTableTest, RegionCountPerObjectIsLimited) {
  // One byte each, since the count is what is tested, not the memory.
  for (uint32_t i = 0; i < kMaxRegionsPerObject; ++i) Make(kOwner, 1);
  ORegionHandle handle = 0;
  int fd = -1;
  uint32_t mapped = 0;
  EXPECT_EQ(table.Create(kOwner, 1, 2, &handle, &fd, &mapped), kKernelLimit);
  // Another object has its own allowance.
  EXPECT_NE(Make(kOther, 1), 0u);
}

// The per-object share of the kernel's descriptors: one object at its limit leaves the others
// theirs, even under a small descriptor limit.
TEST(RegionLimits, EachObjectGetsAShareOfTheKernelsDescriptors) {
  // The rows pin a floor of 16 (0 and 300 descriptors) and a ceiling of 1024 (from 8448 up), with
  // 1024 descriptors between them giving 96.
  struct Case {
    uint64_t descriptors;
    uint32_t perObject;
  } cases[] = {{0, 16}, {300, 16}, {1024, 96}, {8448, 1024}, {20000, 1024}, {1u << 20, 1024}};
  for (const Case& c : cases) {
    EXPECT_EQ(RegionsPerObjectFor(c.descriptors), c.perObject) << c.descriptors;
  }
  // A total of 300 gives each object 16 regions. The objects fill their shares in turn, so the
  // second and third must still get 16 after the first has been refused its seventeenth.
  RegionTable table(RegionsPerObjectFor(300));
  ORegionHandle handle = 0;
  int fd = -1;
  uint32_t mapped = 0;
  for (OID object : {kOwner, kOther, kThird}) {
    for (uint32_t i = 0; i < 16; ++i) {
      ASSERT_EQ(table.Create(object, 1, 2, &handle, &fd, &mapped), kKernelOk) << object << " " << i;
      close(fd);
    }
    EXPECT_EQ(table.Create(object, 1, 2, &handle, &fd, &mapped), kKernelLimit) << object;
  }
}

TEST_F(RegionTableTest, AttachGetsNoMoreThanTheOwnerAllowed) {
  // All the rows below share this one handle, so their order matters: an allowance stays until a
  // later row changes it, and the rows with 0 must come first, while nothing has been allowed.
  ORegionHandle handle = Make(kOwner);
  // A writable mapping of a grant also needs the right to write granted buffers.
  struct Case {
    int32_t allowed;  // 0: never allowed
    int32_t mode;
    bool mayWriteGranted;
    int32_t expected;
  };
  // Both conditions must hold for mode 2: {2, 2, false} is refused although the owner allows
  // writing, while {2, 1, false} passes because reading needs no such right. Mode 3 is a bad
  // argument whatever is allowed.
  const Case cases[] = {
      {0, 1, true, kKernelAccessDenied},
      {0, 2, true, kKernelAccessDenied},
      {1, 1, true, kKernelOk},
      {1, 2, true, kKernelAccessDenied},
      {1, 1, false, kKernelOk},
      {2, 1, false, kKernelOk},
      {2, 2, false, kKernelAccessDenied},
      {2, 1, true, kKernelOk},
      {2, 2, true, kKernelOk},
      {2, 3, true, kKernelBadArgument},
  };
  for (const Case& c : cases) {
    if (c.allowed != 0) {
      ASSERT_EQ(table.Allow(kOwner, handle, c.allowed), kKernelOk);
    }
    EXPECT_EQ(AttachResult(kOther, handle, c.mode, nullptr, c.mayWriteGranted), c.expected)
        << "allowed " << c.allowed << " mode " << c.mode << " may write " << c.mayWriteGranted;
  }
}

TEST_F(RegionTableTest, ModeOneDescriptorCannotBeMappedWritable) {
  ORegionHandle handle = Make(kOwner, 4096);
  ASSERT_EQ(table.Allow(kOwner, handle, 1), kKernelOk);
  int fd = -1;
  ASSERT_EQ(AttachResult(kOther, handle, 1, &fd), kKernelOk);
  // MAP_SHARED matters: a private writable mapping needs only a readable descriptor, so it would
  // succeed and prove nothing about writing to the region.
  void* writable = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  EXPECT_EQ(writable, MAP_FAILED);
  void* readable = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  EXPECT_NE(readable, MAP_FAILED);
  if (readable != MAP_FAILED) munmap(readable, 4096);
  close(fd);
}

TEST_F(RegionTableTest, OnlyTheOwnerAllowsAndDeletes) {
  ORegionHandle handle = Make(kOwner);
  EXPECT_EQ(table.Allow(kOther, handle, 2), kKernelAccessDenied);
  EXPECT_EQ(table.Delete(kOther, handle), kKernelAccessDenied);
  // The owner's calls come after the refused ones, which shows that the refused Delete left the
  // region in place.
  EXPECT_EQ(table.Allow(kOwner, handle, 2), kKernelOk);
  EXPECT_EQ(table.Delete(kOwner, handle), kKernelOk);
}

TEST_F(RegionTableTest, NobodyDetachesTheirOwnRegion) {
  ORegionHandle handle = Make(kOwner);
  // The owner is refused, not told that the region is missing; it gives the region up with Delete.
  EXPECT_EQ(table.Detach(kOwner, handle), kKernelAccessDenied);
  EXPECT_EQ(table.Detach(kOther, handle), kKernelNotFound);  // never attached
}

TEST_F(RegionTableTest, DeletedRegionStaysForThoseAttachedAndVanishesForNewcomers) {
  ORegionHandle handle = Make(kOwner, 64);
  ASSERT_EQ(table.Allow(kOwner, handle, 1), kKernelOk);
  ASSERT_EQ(AttachResult(kOther, handle, 1), kKernelOk);
  ASSERT_EQ(table.Delete(kOwner, handle), kKernelOk);
  // Allow names no particular object, so kThird could have attached before the Delete; now it is
  // told that there is no such region.
  EXPECT_EQ(AttachResult(kThird, handle, 1), kKernelNotFound);
  uint32_t size = 0;
  EXPECT_EQ(table.Size(kOther, handle, &size), kKernelOk);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(table.Size(kThird, handle, &size), kKernelNotFound);
  // Deleting cuts off the owner too; only kOther, still attached, gets an answer, until it
  // detaches below.
  EXPECT_EQ(table.Size(kOwner, handle, &size), kKernelNotFound);
  EXPECT_EQ(table.Detach(kOther, handle), kKernelOk);
  EXPECT_EQ(table.Size(kOther, handle, &size), kKernelNotFound);
  EXPECT_EQ(table.Delete(kOwner, handle), kKernelNotFound);
}

TEST_F(RegionTableTest, EndedOwnerLosesItsRegionsButAttachedObjectsKeepThem) {
  ORegionHandle kept = Make(kOwner);
  ORegionHandle dropped = Make(kOwner);
  ASSERT_EQ(table.Allow(kOwner, kept, 1), kKernelOk);
  ASSERT_EQ(AttachResult(kOther, kept, 1), kKernelOk);
  table.DropObject(kOwner);
  // Both regions have left the live count, even the one that kOther still holds.
  EXPECT_EQ(table.LiveRegions(), 0u);
  uint32_t size = 0;
  EXPECT_EQ(table.Size(kOther, kept, &size), kKernelOk);
  EXPECT_EQ(table.Size(kOther, dropped, &size), kKernelNotFound);
  table.DropObject(kOther);
  EXPECT_EQ(table.Size(kOther, kept, &size), kKernelNotFound);
}

TEST_F(RegionTableTest, SizeIsAnsweredOnlyToThoseWhoMayMapTheRegion) {
  ORegionHandle handle = Make(kOwner, 300);
  uint32_t size = 0;
  // The region exists but is not allowed yet, hence access denied; the handle 9999 below was never
  // given out, hence not found.
  EXPECT_EQ(table.Size(kOther, handle, &size), kKernelAccessDenied);
  EXPECT_EQ(table.Size(kOwner, handle, &size), kKernelOk);
  // The size asked for, not one rounded up to whole pages.
  EXPECT_EQ(size, 300u);
  ASSERT_EQ(table.Allow(kOwner, handle, 1), kKernelOk);
  EXPECT_EQ(table.Size(kOther, handle, &size), kKernelOk);
  EXPECT_EQ(table.Size(kOther, 9999, &size), kKernelNotFound);
}

}  // namespace
}  // namespace zemra::kernel

namespace zemra::kernel {
namespace {

// What the tap may copy out for a receiver: a live region of another object that it has
// mapped or may map, with the bytes the owner wrote.
TEST_F(RegionTableTest, ContentsGoOnlyToAReaderThatMayMapTheRegion) {
  // Calls Create itself instead of Make, because the descriptor is needed to write the bytes that
  // ContentsFor later reads back.
  ORegionHandle handle = 0;
  int fd = -1;
  uint32_t mapped = 0;
  ASSERT_EQ(table.Create(kOwner, 8, 2, &handle, &fd, &mapped), kKernelOk);
  ASSERT_EQ(::pwrite(fd, "abcdefgh", 8, 0), 8);
  close(fd);
  // The 42 is a marker: it must still be there after the three refusals, so a refused call leaves
  // the vector as it was.
  std::vector<uint8_t> bytes = {42};
  EXPECT_FALSE(table.ContentsFor(kOther, handle, &bytes)) << "not allowed yet";
  EXPECT_FALSE(table.ContentsFor(kOwner, handle, &bytes)) << "its own region hands nothing over";
  EXPECT_FALSE(table.ContentsFor(kOther, handle + 1, &bytes)) << "no such region";
  EXPECT_EQ(bytes, std::vector<uint8_t>{42});
  ASSERT_EQ(table.Allow(kOwner, handle, 1), kKernelOk);
  ASSERT_TRUE(table.ContentsFor(kOther, handle, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdefgh");
  ASSERT_EQ(table.Delete(kOwner, handle), kKernelOk);
  EXPECT_FALSE(table.ContentsFor(kOther, handle, &bytes)) << "deleted";
}

}  // namespace
}  // namespace zemra::kernel
