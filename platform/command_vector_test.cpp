/*
 * Creates command vectors on the scripted kernel and compares the resulting bytes with literal
 * offsets and values, so a change to the shared layout fails here even if the code's constants
 * change with it. The remaining tests cover page rounding, kernel refusals, bad arguments and the
 * bounds checks of the record and frame helpers. Those last checks damage a valid block on
 * purpose, through the same store functions.
 */
#include "platform/command_vector.h"

#include <gtest/gtest.h>

#include "platform/platform_test_support.h"

namespace {

using namespace platform_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class CommandVectorTest : public PlatformTest {
 protected:
  // Word i of the block, read straight from its bytes.
  static int32_t BlockWord(const OCommandVectorData* block, uint32_t offset) {
    // The offset is in bytes and is applied to the pointer, so the word index passed on stays 0.
    return ReadSignedWord(reinterpret_cast<const uint8_t*>(block) + offset, 0);
  }
};

TEST_F(CommandVectorTest, SixCommandsFillOnePageWithHeaderAndRecords) {
  ORegionHandle handle = 0;
  OCommandVectorData* block = nullptr;
  ASSERT_EQ(ZEMRA::NewCommandVectorData(6, &handle, &block), StatusOk);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(kernel.RegionSize(handle), 4096u);
  EXPECT_EQ(kernel.AllowedMode(handle), 2);
  // The recorded arguments are the rounded size and the mode 2.
  const auto created = kernel.CallsTo(KernelSlot::NewSharedMemoryRegion).at(0).args;
  EXPECT_EQ(created.at(0), 4096);
  EXPECT_EQ(created.at(1), 2);

  // Thirteen words cover offsets 0 to 48, the part of the header that is written; the reserved
  // bytes from 52 on are not compared.
  const int32_t header[] = {
      static_cast<int32_t>(handle), 0, 0, 4096, 1024, 192, 32, 6, 0, -1, 0, 0, 0};
  for (uint32_t i = 0; i < std::size(header); ++i) {
    EXPECT_EQ(BlockWord(block, 4 * i), header[i]) << "header word " << i;
  }
  for (uint32_t r = 0; r < 6; ++r) {
    const uint32_t at = 192 + 32 * r;
    // Seven of the eight words are compared, since the last one is reserved and not written.
    const int32_t record[] = {0, -1, -1, 0, 8, static_cast<int32_t>(384 + 128 * r), 128};
    for (uint32_t i = 0; i < std::size(record); ++i) {
      EXPECT_EQ(BlockWord(block, at + 4 * i), record[i]) << "record " << r << " word " << i;
    }
  }
  EXPECT_EQ(BlockWord(block, 192 + 20), 384);
  // The last of six data areas starts at 384 + 128 * 5 = 1024.
  EXPECT_EQ(BlockWord(block, 192 + 5 * 32 + 20), 1024);
}

TEST_F(CommandVectorTest, RegionIsRoundedUpToWholePages) {
  struct Case {
    uint32_t commands;
    uint32_t pageSize;
    bool pageQueryFails;
    uint32_t regionSize;
  };
  // Twenty-four commands need 192 + 160 * 24 = 4032 bytes and fit one page; twenty-five need 4192
  // and take two. With pages of 1024, six commands need 1152 bytes and also take two. The 65536
  // rows make the page query fail, so their sizes show the fallback to 4096.
  const Case cases[] = {
      {0, 4096, false, 4096},  {6, 4096, false, 4096},   {25, 4096, false, 8192},
      {24, 4096, false, 4096}, {6, 16384, false, 16384}, {6, 1024, false, 2048},
      {6, 65536, true, 4096},  {25, 65536, true, 8192},
  };
  for (const Case& c : cases) {
    kernel.Reset();
    kernel.SetPageSize(c.pageSize);
    if (c.pageQueryFails) kernel.FailNext(KernelSlot::GetPageSize, -3);
    ORegionHandle handle = 0;
    OCommandVectorData* block = nullptr;
    ASSERT_EQ(ZEMRA::NewCommandVectorData(c.commands, &handle, &block), StatusOk);
    EXPECT_EQ(kernel.RegionSize(handle), c.regionSize) << c.commands << " " << c.pageSize;
    EXPECT_EQ(BlockWord(block, 12), static_cast<int32_t>(c.regionSize));
    EXPECT_EQ(BlockWord(block, 28), static_cast<int32_t>(c.commands));
  }
}

TEST_F(CommandVectorTest, RefusedRegionOrPermissionLogsOneLineAndIsNotCreated) {
  struct Case {
    KernelSlot failing;
    const char* line;
    bool regionKept;
  };
  const Case cases[] = {
      {KernelSlot::NewSharedMemoryRegion,
       "[oid:00001000,prio:1] ZEMRA::NewCommandVectorData() : NewSharedMemoryRegion() error -4\n",
       false},
      {KernelSlot::AllowToAttachMemoryRegion,
       "[oid:00001000,prio:1] ZEMRA::NewCommandVectorData() : AllowToAttachMemoryRegion() error "
       "-4\n",
       true},
  };
  for (const Case& c : cases) {
    // Both resets repeat what SetUp does, so the second case starts from the same state as the
    // first.
    kernel.Reset();
    SystemLogForgetObjects();
    kernel.FailNext(c.failing, -4);
    ORegionHandle handle = 0;
    OCommandVectorData* block = nullptr;
    CaptureStdout();
    EXPECT_EQ(ZEMRA::NewCommandVectorData(6, &handle, &block), StatusNotCreated);
    EXPECT_EQ(GetCapturedStdout(), c.line);
    // A failed creation does not delete a region, not even one that was created before the
    // permission was refused.
    EXPECT_TRUE(kernel.CallsTo(KernelSlot::DeleteSharedMemoryRegion).empty());
    if (c.regionKept) {
      EXPECT_TRUE(kernel.RegionExists(handle));
      // Offset 16 holds the type code, which would read 1024 had the header been stored.
      EXPECT_EQ(BlockWord(block, 16), 0);  // nothing written
    }
  }
}

TEST_F(CommandVectorTest, UnusableArgumentsCreateNothing) {
  ORegionHandle handle = 0;
  OCommandVectorData* block = nullptr;
  // At 160 bytes per command this count needs far more than 32 bits can express, so it is refused
  // before the kernel is called.
  EXPECT_EQ(ZEMRA::NewCommandVectorData(0xffffffffu, &handle, &block), StatusInvalidArgument);
  EXPECT_EQ(ZEMRA::NewCommandVectorData(6, nullptr, &block), StatusInvalidArgument);
  EXPECT_EQ(ZEMRA::NewCommandVectorData(6, &handle, nullptr), StatusInvalidArgument);
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::NewSharedMemoryRegion).empty());
}

TEST_F(CommandVectorTest, RecordsAndFramesAreWrittenOnlyInsideTheBlock) {
  ORegionHandle handle = 0;
  OCommandVectorData* block = nullptr;
  ASSERT_EQ(ZEMRA::NewCommandVectorData(2, &handle, &block), StatusOk);
  // Record 1 has its data at 192 + 64 + 128 = 384, and frame 7 lies 56 bytes further on. Its
  // period follows 4 bytes later and fills half a word, so the check masks off the padding.
  EXPECT_TRUE(StoreLEDFrame(block, 1, 7, OLEDFrame{1, 64}));
  EXPECT_EQ(BlockWord(block, 192 + 64 + 128 + 56), 1);
  EXPECT_EQ(BlockWord(block, 192 + 64 + 128 + 60) & 0xffff, 64);
  EXPECT_FALSE(StoreLEDFrame(block, 2, 0, OLEDFrame{1, 64}));   // no record 2
  EXPECT_FALSE(StoreLEDFrame(block, 0, 16, OLEDFrame{1, 64}));  // beyond the data area
  EXPECT_FALSE(LoadCommandRecord(block, 2).has_value());

  // A record whose data area lies outside the block takes no frame.
  OCommandRecord record = *LoadCommandRecord(block, 0);
  // The area would run from 4088 to 4216, past the block's 4096 bytes, so even frame 0, which
  // would end exactly at 4096, is refused.
  record.dataOffset = 4096 - 8;
  ASSERT_TRUE(StoreCommandRecord(block, 0, record));
  EXPECT_FALSE(StoreLEDFrame(block, 0, 0, OLEDFrame{1, 64}));
  // A header that claims more records than the block holds yields none past its end.
  OCommandVectorData header = LoadCommandVectorHeader(block);
  header.maxCommandCount = 1000;
  StoreCommandVectorHeader(block, header);
  // Record 100 ends at 192 + 32 * 101 = 3424, inside the block, so it loads although the block was
  // created for two commands. Record 200 would start at 6592, past the end.
  EXPECT_TRUE(LoadCommandRecord(block, 100).has_value());
  EXPECT_FALSE(LoadCommandRecord(block, 200).has_value());
}

}  // namespace
