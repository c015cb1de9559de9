/*
 * Checks the kernel wrappers against link areas that the tests set up themselves, and pins the
 * numbers of the binary contract. UnlinkedKernel swaps the global link area for an empty one and
 * puts the old one back after the test. ScriptedTrapKernel builds on it with a table that holds
 * just the Trap slot, whose function captures the parameter block and answers as the test
 * dictates. Two other tests go through the kit's shared ScriptedKernel and reset it first. The
 * link area and the scripted answers are process-wide, so these tests cannot run side by side in
 * one process.
 */
#include "runtime/kernel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/entry_table.h"
#include "runtime/kernel_abi.h"
#include "testkit/scripted_kernel.h"

namespace {

// Takes the kernel away for the length of a test, as for an image nobody loaded.
class UnlinkedKernel : public ::testing::Test {
 protected:
  // Copies the table pointer and both context words, so that TearDown restores exactly what was
  // linked before; later tests in the same process depend on that link.
  void SetUp() override {
    saved_ = zemraKernelLinkArea;
    zemraKernelLinkArea = {nullptr, {0, 0}};
  }
  void TearDown() override { zemraKernelLinkArea = saved_; }

 private:
  KernelLinkArea saved_;
};

// The out variables start with distinct non-zero values, so a wrapper that wrote through them
// before it noticed the missing table would show in the last checks.
TEST_F(UnlinkedKernel, EveryOperationAnswersNotLinked) {
  OID oid = 7;
  ORegionHandle handle = 9;
  void* base = &handle;
  uint32_t size = 5;
  OReplyHandle reply;
  char byte = 0;
  // A braced list is evaluated left to right, so the index printed on a failure is the position of
  // the call here, counted from 0: operation 4 is ExitEntry.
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
  // Static because the link area still points at it after the test body returns, until TearDown
  // restores the saved one.
  static KernelCallTable empty{};
  zemraKernelLinkArea.table = &empty;
  OID oid = 0;
  EXPECT_EQ(GetOwnOID(&oid), kKernelNotLinked);
}

// The numbers are written out as literals so that reordering or renumbering the enum fails here; a
// loader with other numbers would put a function of the wrong signature where the image calls.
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
  // One table pointer and two context words with no padding between them, as a loader fills three
  // machine words.
  EXPECT_EQ(sizeof(KernelLinkArea), 3 * sizeof(uintptr_t));
}

TEST(KernelInterface, CRuntimeSlotsAreSixTwelveAndSixteen) {
  struct Case {
    KernelSlot slot;
    uint32_t number;
  } cases[] = {
      {KernelSlot::GrowHeap, 6},
      {KernelSlot::CRuntimeReserved, 12},
      {KernelSlot::ExitProgram, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(c.slot), c.number);
  }
  // Slot 12 has no signature: the kit leaves it empty rather than fill it with a guess.
  testkit::ScriptedKernel::Get().Reset();
  // A fatal check, because the next line reads through the pointer.
  ASSERT_NE(zemraKernelLinkArea.table, nullptr);
  EXPECT_EQ(zemraKernelLinkArea.table->slots[12], nullptr);
}

// A kernel whose traps answer as a case says, for the class-0 wrappers; everything else is
// left empty.
class ScriptedTrapKernel : public UnlinkedKernel {
 protected:
  // The base step must come first: it saves the real link area before the table pointer is
  // replaced. The script is static and outlives the fixture object, so it is set again for each
  // test; a result word of 1 equals the preset, so a test that scripts nothing sees a trap that
  // did not report success.
  void SetUp() override {
    UnlinkedKernel::SetUp();
    table_.Set<KernelSlot::Trap>(&TrapSlot);
    zemraKernelLinkArea.table = &table_;
    trapCode = 0;
    resultWord = 1;
    lastBlock.clear();
    callerBlockSeen = false;
  }

  // Keeps the block's bytes, writes resultWord where the block has its result, answers trapCode.
  static int32_t TrapSlot(KernelContext, int32_t, int32_t number, void* block) {
    // A slot holds a plain function pointer, so this function has no fixture object and works on
    // static members. The trap number picks the block's type; for an unknown number size stays 0
    // and the block is neither copied nor written.
    size_t size = 0;
    size_t resultAt = 0;
    if (number == kTrapRegisterEntryTable) {
      size = sizeof(RegisterEntryTableBlock);
      resultAt = offsetof(RegisterEntryTableBlock, result);
    } else if (number == kTrapEntryTableReady) {
      size = sizeof(EntryTableReadyBlock);
      resultAt = offsetof(EntryTableReadyBlock, result);
    } else if (number == kTrapReceiveReply) {
      size = sizeof(ReceiveReplyBlock);
      resultAt = offsetof(ReceiveReplyBlock, result);
    }
    auto* bytes = static_cast<uint8_t*>(block);
    lastBlock.assign(bytes, bytes + size);
    // The caller's block is reached only through a pointer, which need not stay valid once the
    // wrapper returns, so its 16 bytes are copied now; lastBlock keeps just the address.
    if (number == kTrapReceiveReply) {
      ReceiveReplyBlock b;
      std::memcpy(&b, block, sizeof b);
      lastCallerBlock = {};
      if (b.callerBlock != nullptr) std::memcpy(&lastCallerBlock, b.callerBlock, 16);
      callerBlockSeen = b.callerBlock != nullptr;
    }
    // The offset differs by block: 8 in EntryTableReadyBlock, but 16 in RegisterEntryTableBlock
    // where pointers take 8 bytes.
    if (size != 0) std::memcpy(bytes + resultAt, &resultWord, sizeof resultWord);
    return trapCode;
  }

  static inline int32_t trapCode = 0;
  static inline int32_t resultWord = 1;
  static inline std::vector<uint8_t> lastBlock;  // as the image wrote it, before the result
  static inline ReceiveReplyCallerBlock lastCallerBlock{};
  static inline bool callerBlockSeen = false;

 private:
  // A member rather than a local, so that it outlives the test body and is still there when
  // TearDown unlinks it.
  KernelCallTable table_{};
};

// Success is the result word left at 0, whatever the trap returned; a failure says the trap's
// code when it has one.
TEST_F(ScriptedTrapKernel, ClassZeroTrapsAreJudgedByTheirResultWord) {
  // In the third case the trap gives 0 but the word still holds 1, so the wrapper answers 1. In
  // the last the word is 1 as well, but the trap gave kKernelPeerGone, and that code wins.
  struct Case {
    const char* name;
    int32_t trapCode;
    int32_t resultWord;
    int32_t expected;
  } cases[] = {
      {"both say success", kKernelOk, 0, kKernelOk},
      {"result word 0, trap code not", kKernelBadArgument, 0, kKernelOk},
      {"result word left at its preset", kKernelOk, 1, 1},
      {"result word set to a failure", kKernelOk, kKernelNotFound, kKernelNotFound},
      {"both say failure", kKernelPeerGone, 1, kKernelPeerGone},
  };
  // Empty rows are enough, as TrapSlot records the address of the table and never looks at a row.
  static OEntryPoint rows[8] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trapCode = c.trapCode;
    resultWord = c.resultWord;
    char byte = 0;
    EXPECT_EQ(RegisterEntryTable(8, rows), c.expected);
    EXPECT_EQ(AnnounceEntryTable(8), c.expected);
    EXPECT_EQ(ReceiveReply(OReplyHandle{3, 4}, &byte, 1), c.expected);
  }
}

// The ReceiveReply block: handle, buffer, size, a word the call may fill, the caller's block
// {15, 0, handle}, result 1, spare 0, the handle again.
TEST_F(ScriptedTrapKernel, ReceiveReplyBlockNamesTheHandleInEachOfItsPlaces) {
  // The two words differ in every handle, which exposes a swap; the negative and the largest
  // values expose a lost sign or a cut-off word.
  const OReplyHandle handles[] = {{-1, 0}, {5, 7}, {INT32_MAX, 0xffffffffu}};
  for (const OReplyHandle& handle : handles) {
    SCOPED_TRACE(handle.word0);
    char buffer[4] = {};
    // SetUp left 1 here, which would make the wrapper return 1 and end the test at the next check.
    resultWord = 0;
    ASSERT_EQ(ReceiveReply(handle, buffer, sizeof buffer), kKernelOk);
    // Checked before the copy below reads that many bytes from the record.
    ASSERT_EQ(lastBlock.size(), sizeof(ReceiveReplyBlock));
    ReceiveReplyBlock block;
    std::memcpy(&block, lastBlock.data(), sizeof block);
    EXPECT_EQ(block.handleWord0, handle.word0);
    EXPECT_EQ(block.handleWord1, handle.word1);
    EXPECT_EQ(block.buffer, buffer);
    EXPECT_EQ(block.size, sizeof buffer);
    EXPECT_NE(block.callerWord, nullptr);
    // Still the preset, because TrapSlot took its copy before it wrote the 0.
    EXPECT_EQ(block.result, 1);
    EXPECT_EQ(block.spare, 0u);
    EXPECT_EQ(block.handleWord0Again, handle.word0);
    EXPECT_EQ(block.handleWord1Again, handle.word1);
    // Without the flag, a missing caller's block would look like one filled with zeros.
    ASSERT_TRUE(callerBlockSeen);
    EXPECT_EQ(lastCallerBlock.word15, 15);
    EXPECT_EQ(lastCallerBlock.zero, 0u);
    EXPECT_EQ(lastCallerBlock.handleWord0, handle.word0);
    EXPECT_EQ(lastCallerBlock.handleWord1, handle.word1);
  }
}

TEST(KernelInterface, TrapsCarryTheirBlocks) {
  auto& kernel = testkit::ScriptedKernel::Get();
  kernel.Reset();
  // The table announced must be the one registered.
  static OEntryPoint rows[8] = {};
  ASSERT_EQ(RegisterEntryTable(8, rows), 0);
  // Drops the registration from the record, so that the announcement is the only call in it.
  kernel.ClearRecord();
  EXPECT_EQ(AnnounceEntryTable(8), 0);
  ASSERT_EQ(kernel.Calls().size(), 1u);
  const testkit::RecordedCall& call = kernel.Calls()[0];
  EXPECT_EQ(call.Name(), "Trap(0,14)");
  // The last 1 is the preset: the record shows the block as it was sent, although the call
  // succeeded.
  EXPECT_EQ(call.args, (std::vector<int64_t>{13, 8, 1}));

  // 3 is none of the KernelError values, so this also shows that the code is handed on as it is.
  kernel.FailNextTrap(0, 14, 3);
  EXPECT_EQ(AnnounceEntryTable(8), 3);
}

}  // namespace
