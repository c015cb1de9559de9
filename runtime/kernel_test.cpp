#include "runtime/kernel.h"

#include <gtest/gtest.h>

#include "runtime/entry_table.h"
#include "runtime/kernel_abi.h"
#include "testkit/scripted_kernel.h"

namespace {

// Takes the kernel away for the length of a test, as for an image nobody loaded.
class UnlinkedKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = zemraKernelLinkArea;
    zemraKernelLinkArea = {nullptr, {0, 0}};
  }
  void TearDown() override { zemraKernelLinkArea = saved_; }

 private:
  KernelLinkArea saved_;
};

TEST_F(UnlinkedKernel, EveryOperationAnswersNotLinked) {
  OID oid = 7;
  ORegionHandle handle = 9;
  void* base = &handle;
  uint32_t size = 5;
  OReplyHandle reply;
  char byte = 0;
  const std::vector<int32_t> results = {
      BeginImage(),
      EndImage(),
      Call(1, 2, "x", 1, &byte, 1),
      GrowHeap(4096, &base),
      ExitEntry(),
      FindObjectByName("OServiceManager", &oid),
      Reply("x", 1),
      ExitProgram(0),
      Send(1, 2, "x", 1),
      SendForReply(1, 2, "x", 1, &reply),
      GetOwnOID(&oid),
      FinishStartup(),
      NewSharedMemoryRegion(4096, 2, &handle, &base),
      AllowToAttachMemoryRegion(handle, 1, 0, 0),
      AttachMemoryRegion(handle, 1, &base),
      DetachMemoryRegion(handle),
      DeleteSharedMemoryRegion(handle),
      GetPageSize(&size),
      GetRegionSize(handle, &size),
      GetMessageSender(&oid),
      RegisterEntryTable(0, entryTable),
      AnnounceEntryTable(0),
      ReceiveReply(reply, &byte, 1),
      ConsoleWrite("x", 1),
      ConsoleRead(&byte),
  };
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], kKernelNotLinked) << "operation " << i;
  }
  // Nothing was written through the out arguments.
  EXPECT_EQ(oid, 7u);
  EXPECT_EQ(handle, 9u);
  EXPECT_EQ(size, 5u);
}

TEST_F(UnlinkedKernel, EmptySlotAnswersNotLinked) {
  static KernelCallTable empty{};
  zemraKernelLinkArea.table = &empty;
  OID oid = 0;
  EXPECT_EQ(GetOwnOID(&oid), kKernelNotLinked);
}

TEST(KernelInterface, SlotNumbersAreFixed) {
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::BeginImage), 0u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::EndImage), 1u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::Call), 2u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::ExitEntry), 7u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::FindObjectByName), 8u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::Reply), 15u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::Send), 17u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::SendForReply), 18u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::GetOwnOID), 25u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::FinishStartup), 26u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::NewSharedMemoryRegion), 27u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::AllowToAttachMemoryRegion), 28u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::AttachMemoryRegion), 29u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::DetachMemoryRegion), 30u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::DeleteSharedMemoryRegion), 34u);
  EXPECT_EQ(static_cast<uint32_t>(KernelSlot::GetPageSize), 35u);
  EXPECT_EQ(sizeof(KernelLinkArea), 3 * sizeof(uintptr_t));
}

TEST(KernelInterface, TrapsCarryTheirBlocks) {
  auto& kernel = testkit::ScriptedKernel::Get();
  kernel.Reset();
  // The table announced must be the one registered.
  static OEntryPoint rows[8] = {};
  ASSERT_EQ(RegisterEntryTable(8, rows), 0);
  kernel.ClearRecord();
  EXPECT_EQ(AnnounceEntryTable(8), 0);
  ASSERT_EQ(kernel.Calls().size(), 1u);
  const testkit::RecordedCall& call = kernel.Calls()[0];
  EXPECT_EQ(call.Name(), "Trap(0,14)");
  EXPECT_EQ(call.args, (std::vector<int64_t>{13, 8, 1}));

  kernel.FailNextTrap(0, 14, 3);
  EXPECT_EQ(AnnounceEntryTable(8), 3);
}

}  // namespace
