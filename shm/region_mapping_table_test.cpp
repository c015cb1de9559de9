/*
 * Drives SHManager lookups and MemoryMapAgent registrations against a scripted kernel and checks
 * what each leaves in RegionMappingTable. The table is static, so observers, agents and allocators
 * share its rows, and a row left by one test is visible to the next. A typical test creates a peer
 * region, looks its handle up to get it attached, then clears or releases it and compares three
 * things: the row, the kernel calls recorded and the lines printed. Where calls are counted after
 * some preparation, the kernel's record is cleared in between, so the counts cover just the step
 * under test.
 */
#include "shm/region_mapping_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kernel_abi.h"
#include "runtime/wire.h"
#include "shm/rc_region.h"
#include "shm/shm_unit_allocator.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"

namespace {

using Lines = std::vector<std::string>;

// Unpadded lower-case hex, the form in which handles appear in the expected lines. The longest
// result, 0x plus eight digits and the terminator, takes 11 of the 16 bytes.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// Peer regions stand in for the shared memory of subjects in other objects. Each test starts
// with no attached region left in the table by another.
class RegionMappingTableTest : public ::testing::Test {
 protected:
  // The table is cleared first, while the kernel still has the previous test's regions, so
  // leftover attachments are detached there. Reset then starts the new test with an empty call
  // record.
  void SetUp() override {
    manager.ClearMemoryID();
    kernel.Reset();
  }

  // Counts attempts, refused ones included. kernel.AttachCount, by contrast, reflects just the
  // attaches that succeeded.
  size_t AttachCalls() const { return kernel.CallsTo(KernelSlot::AttachMemoryRegion).size(); }
  size_t DetachCalls() const { return kernel.CallsTo(KernelSlot::DetachMemoryRegion).size(); }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  // Being an instance itself, it keeps the instance count above zero, so the table is not emptied
  // when a test's local agents and observers are destroyed.
  SHManager manager;
};

// The second lookup goes through a different SHManager and still finds the first one's row,
// because the rows belong to the static table and not to the observer.
TEST_F(RegionMappingTableTest, SecondLookupOfAHandleAttachesNothing) {
  auto peer = kernel.CreatePeerRegion(4096);
  peer.base[10] = 0x5a;
  void* first = nullptr;
  void* second = nullptr;
  EXPECT_EQ(manager.GetBaseAddress(peer.handle, &first), StatusOk);
  SHManager otherObserver;
  EXPECT_EQ(otherObserver.GetBaseAddress(peer.handle, &second), StatusOk);
  EXPECT_EQ(first, second);
  EXPECT_EQ(static_cast<uint8_t*>(first)[10], 0x5a);
  auto attaches = kernel.CallsTo(KernelSlot::AttachMemoryRegion);
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].args, (std::vector<int64_t>{peer.handle, 1}));
  EXPECT_EQ(kernel.AttachCount(peer.handle), 1);
}

// NewRegion registers each region it creates through the allocator's own agent, so the row exists
// before the lookup and no attach is needed.
TEST_F(RegionMappingTableTest, RegionOfTheOwnAllocatorIsFoundWithoutAttaching) {
  ShmUnitAllocator allocator;
  ShmUnitHeader* unit = allocator.Allocate(100);
  const ORegionHandle handle = LoadLayout<ShmUnitHeader>(unit).handle;
  void* base = nullptr;
  EXPECT_EQ(manager.GetBaseAddress(handle, &base), StatusOk);
  // The first unit cut from a region sits at offset 0, so its address is the region's base.
  EXPECT_EQ(base, unit);
  EXPECT_EQ(AttachCalls(), 0u);
}

// Registering the same pair again succeeds and changes nothing. A different address for a known
// handle is refused, and the row keeps the old one.
TEST_F(RegionMappingTableTest, RegisterKeepsTheFirstAddressOfAHandle) {
  MemoryMapAgent agent;
  alignas(8) uint8_t memory[32];
  EXPECT_EQ(agent.Register(0x9100, memory), StatusOk);
  EXPECT_EQ(agent.Register(0x9100, memory), StatusOk);
  {
    testkit::StdoutCapture out;
    EXPECT_EQ(agent.Register(0x9100, memory + 16), StatusInvalidArgument);
    EXPECT_EQ(out.Lines(),
              (Lines{"MemoryMapAgent::Register() : base address mismatch !",
                     "\tbase.org=" + Pointer(memory) + ", base.new=" + Pointer(memory + 16)}));
  }
  EXPECT_EQ(RegionMappingTable::Find(0x9100)->base, memory);
  // A null address still creates a row, so a non-null result from Find does not mean that base is
  // usable.
  EXPECT_EQ(agent.Register(0x9101, nullptr), StatusOk);
  ASSERT_NE(RegionMappingTable::Find(0x9101), nullptr);
  EXPECT_EQ(RegionMappingTable::Find(0x9101)->base, nullptr);
  // ClearMemoryID keeps own rows, so SetUp of the next test would not remove this one, and the
  // table would go on naming a stack array that no longer exists.
  agent.Unregister(0x9100);
  agent.Unregister(0x9101);
  EXPECT_EQ(RegionMappingTable::Find(0x9100), nullptr);
}

// What Register does against each state a handle's row can be in.
TEST_F(RegionMappingTableTest, RegisterAgainstEachStateOfTheRow) {
  // None and LeftAtZeroByFailedAttach both mean that no address is known, yet they differ for
  // Register: without a row an address is accepted, while a row already holding null refuses it as
  // a mismatch.
  enum class Row { None, AtFirst, LeftAtZeroByFailedAttach };
  enum class Address { Null, First, Second };
  struct Case {
    const char* name;
    Row before;
    Address given;
    OStatus status;
    bool mismatchLines;
    Address after;
    // Expected ownRegion after the call. In these cases it is true exactly where the row ends with
    // a non-null address, since nothing here attaches successfully.
    bool own;
  } cases[] = {
      {"new handle", Row::None, Address::First, StatusOk, false, Address::First, true},
      {"new handle, null address", Row::None, Address::Null, StatusOk, false, Address::Null, false},
      {"same address", Row::AtFirst, Address::First, StatusOk, false, Address::First, true},
      {"another address", Row::AtFirst, Address::Second, StatusInvalidArgument, true,
       Address::First, true},
      {"null over an address", Row::AtFirst, Address::Null, StatusInvalidArgument, true,
       Address::First, true},
      {"address over a failed attach", Row::LeftAtZeroByFailedAttach, Address::First,
       StatusInvalidArgument, true, Address::Null, false},
      {"null over a failed attach", Row::LeftAtZeroByFailedAttach, Address::Null, StatusOk, false,
       Address::Null, false},
  };
  alignas(8) uint8_t memory[32];
  auto addressOf = [&](Address a) -> void* {
    return a == Address::Null ? nullptr : a == Address::First ? memory : memory + 16;
  };
  // Null needs its own branch because the text printf gives for a null %p depends on the C
  // library, while the expected line has 0x0.
  auto printed = [](const void* p) { return p == nullptr ? std::string("0x0") : Pointer(p); };
  MemoryMapAgent agent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = kernel.CreatePeerRegion(4096);
    if (c.before == Row::AtFirst) {
      ASSERT_EQ(agent.Register(peer.handle, memory), StatusOk);
    }
    if (c.before == Row::LeftAtZeroByFailedAttach) {
      testkit::StdoutCapture swallowed;
      // The refused attach is what creates the row with a null base; Register with a null address
      // would reach the same base by another path.
      kernel.FailNext(KernelSlot::AttachMemoryRegion, kKernelAccessDenied);
      void* base = nullptr;
      ASSERT_EQ(manager.GetBaseAddress(peer.handle, &base), StatusFailed);
    }
    const RegionMapping* before = RegionMappingTable::Find(peer.handle);
    // Copied before Register runs, because the mismatch line must show the address the row held
    // beforehand.
    void* old = before == nullptr ? nullptr : before->base;
    {
      testkit::StdoutCapture out;
      EXPECT_EQ(agent.Register(peer.handle, addressOf(c.given)), c.status);
      Lines expected;
      if (c.mismatchLines) {
        expected = {"MemoryMapAgent::Register() : base address mismatch !",
                    "\tbase.org=" + printed(old) + ", base.new=" + printed(addressOf(c.given))};
      }
      EXPECT_EQ(out.Lines(), expected);
    }
    const RegionMapping* after = RegionMappingTable::Find(peer.handle);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->base, addressOf(c.after));
    EXPECT_EQ(after->ownRegion, c.own);
    agent.Unregister(peer.handle);
  }
}

TEST_F(RegionMappingTableTest, FailedAttachWritesThreeLinesAndTheNextLookupTriesAgain) {
  auto peer = kernel.CreatePeerRegion(4096);
  kernel.FailNext(KernelSlot::AttachMemoryRegion, kKernelAccessDenied);
  // A non-null marker: a failed lookup must leave the caller's pointer untouched, which a null
  // start value could not show.
  void* base = &base;
  {
    testkit::StdoutCapture out;
    EXPECT_EQ(manager.GetBaseAddress(peer.handle, &base), StatusFailed);
    EXPECT_EQ(out.Lines(),
              (Lines{"OObserver::SHManager::GetBaseAddress()",
                     "\tAttachMemoryRegion failed for " + Hex(peer.handle), "\tsError = -5"}));
  }
  EXPECT_EQ(base, &base);
  ASSERT_NE(RegionMappingTable::Find(peer.handle), nullptr);
  // The row stays but holds null, and the next lookup takes that as not attached and asks the
  // kernel again instead of returning null with StatusOk.
  EXPECT_EQ(RegionMappingTable::Find(peer.handle)->base, nullptr);

  EXPECT_EQ(manager.GetBaseAddress(peer.handle, &base), StatusOk);
  // One refused attempt plus one that succeeded; AttachCount below is 1 because the refused one
  // attached nothing.
  EXPECT_EQ(AttachCalls(), 2u);
  EXPECT_EQ(kernel.AttachCount(peer.handle), 1);
  EXPECT_EQ(RegionMappingTable::Find(peer.handle)->base, base);
}

TEST_F(RegionMappingTableTest, ClearDetachesUnusedRegionsAndTheNextLookupAttachesAgain) {
  auto peerA = kernel.CreatePeerRegion(4096);
  auto peerB = kernel.CreatePeerRegion(4096);
  void* base = nullptr;
  manager.GetBaseAddress(peerA.handle, &base);
  manager.GetBaseAddress(peerB.handle, &base);
  // Drops the two attaches from the record, so the single attach counted at the end is the one
  // made after the clear.
  kernel.ClearRecord();

  EXPECT_EQ(manager.ClearMemoryID(), StatusOk);
  auto detaches = kernel.CallsTo(KernelSlot::DetachMemoryRegion);
  ASSERT_EQ(detaches.size(), 2u);
  EXPECT_EQ(detaches[0].args[0], peerA.handle);  // ascending handles
  EXPECT_EQ(detaches[1].args[0], peerB.handle);
  EXPECT_EQ(RegionMappingTable::Find(peerA.handle), nullptr);
  EXPECT_EQ(RegionMappingTable::Find(peerB.handle), nullptr);
  EXPECT_EQ(kernel.AttachCount(peerA.handle), 0);

  EXPECT_EQ(manager.GetBaseAddress(peerA.handle, &base), StatusOk);
  EXPECT_EQ(AttachCalls(), 1u);
  EXPECT_EQ(kernel.AttachCount(peerA.handle), 1);
  manager.ClearMemoryID();
}

TEST_F(RegionMappingTableTest, ClearKeepsOwnRegionsAndRegionsThatLiveRegionsDescribe) {
  ShmUnitAllocator allocator;
  const ORegionHandle own = LoadLayout<ShmUnitHeader>(allocator.Allocate(100)).handle;
  auto held = kernel.CreatePeerRegion(4096);
  auto unused = kernel.CreatePeerRegion(4096);
  void* heldBase = nullptr;
  void* unusedBase = nullptr;
  manager.GetBaseAddress(held.handle, &heldBase);
  manager.GetBaseAddress(unused.handle, &unusedBase);
  // A live RCRegion that names the handle is what keeps the mapping. Its data pointer lies inside
  // the mapped memory, so a detach now would leave it dangling.
  RCRegion* data = new RCRegion(held.handle, 64, static_cast<uint8_t*>(heldBase) + 64, 8);
  kernel.ClearRecord();

  manager.ClearMemoryID();
  auto detaches = kernel.CallsTo(KernelSlot::DetachMemoryRegion);
  ASSERT_EQ(detaches.size(), 1u);
  EXPECT_EQ(detaches[0].args[0], unused.handle);
  ASSERT_NE(RegionMappingTable::Find(own), nullptr);
  ASSERT_NE(RegionMappingTable::Find(held.handle), nullptr);
  EXPECT_EQ(RegionMappingTable::Find(held.handle)->base, heldBase);
  EXPECT_EQ(kernel.AttachCount(held.handle), 1);
  held.base[64] = 0x17;
  EXPECT_EQ(data->Base()[0], 0x17);  // still readable where the region says

  void* again = nullptr;
  EXPECT_EQ(manager.GetBaseAddress(held.handle, &again), StatusOk);
  EXPECT_EQ(again, heldBase);
  EXPECT_EQ(AttachCalls(), 0u);

  // Gives up the only reference, after which nothing describes the held region and the next clear
  // may detach it.
  data->DropRef();
  manager.ClearMemoryID();
  EXPECT_EQ(RegionMappingTable::Find(held.handle), nullptr);
  EXPECT_EQ(kernel.AttachCount(held.handle), 0);
  EXPECT_NE(RegionMappingTable::Find(own), nullptr);
  // The record now spans both clears, so this covers the detach of the unused region as well as
  // that of the held one.
  for (const auto& call : kernel.CallsTo(KernelSlot::DetachMemoryRegion)) {
    EXPECT_NE(call.args[0], own);
  }
}

// A refused detach is reported, but the row is removed all the same, so a later lookup of the
// handle would start with a new attach.
TEST_F(RegionMappingTableTest, RefusedDetachWritesThreeLinesAndTheRowGoes) {
  auto peer = kernel.CreatePeerRegion(4096);
  void* base = nullptr;
  manager.GetBaseAddress(peer.handle, &base);
  kernel.FailNext(KernelSlot::DetachMemoryRegion, kKernelNotFound);
  testkit::StdoutCapture out;
  manager.ClearMemoryID();
  EXPECT_EQ(out.Lines(),
            (Lines{"OObserver::SHManager::ClearMemoryID()",
                   "\tDetachMemoryRegion() failed for " + Hex(peer.handle), "\tsError = -3"}));
  EXPECT_EQ(RegionMappingTable::Find(peer.handle), nullptr);
}

// A row with a null base has nothing attached behind it, so clearing it must neither call the
// kernel nor print a line.
TEST_F(RegionMappingTableTest, ClearDropsAFailedAttachWithoutAKernelCall) {
  kernel.FailNext(KernelSlot::AttachMemoryRegion, kKernelNotFound);
  void* base = nullptr;
  {
    testkit::StdoutCapture out;
    manager.GetBaseAddress(0x7777, &base);
  }
  kernel.ClearRecord();
  testkit::StdoutCapture out;
  manager.ClearMemoryID();
  EXPECT_EQ(DetachCalls(), 0u);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(RegionMappingTable::Find(0x7777), nullptr);
}

// An own region, one still described by an RCRegion and a handle without a row are all left alone,
// and each answers StatusOk. StatusOk therefore does not prove that the mapping is gone.
TEST_F(RegionMappingTableTest, ReleaseMappingDetachesOnlyAnUnusedAttachedRegion) {
  ShmUnitAllocator allocator;
  const ORegionHandle own = LoadLayout<ShmUnitHeader>(allocator.Allocate(100)).handle;
  auto peer = kernel.CreatePeerRegion(4096);
  void* base = nullptr;
  manager.GetBaseAddress(peer.handle, &base);
  RCRegion* data = new RCRegion(peer.handle, 0, base, 16);
  kernel.ClearRecord();

  EXPECT_EQ(manager.ReleaseMapping(own), StatusOk);
  EXPECT_EQ(manager.ReleaseMapping(peer.handle), StatusOk);
  EXPECT_EQ(manager.ReleaseMapping(0x6666), StatusOk);
  EXPECT_EQ(DetachCalls(), 0u);
  EXPECT_NE(RegionMappingTable::Find(own), nullptr);
  EXPECT_NE(RegionMappingTable::Find(peer.handle), nullptr);

  data->DropRef();
  EXPECT_EQ(manager.ReleaseMapping(peer.handle), StatusOk);
  EXPECT_EQ(DetachCalls(), 1u);
  EXPECT_EQ(RegionMappingTable::Find(peer.handle), nullptr);
  EXPECT_EQ(kernel.AttachCount(peer.handle), 0);
}

// Unlike ClearMemoryID, ReleaseMapping prints nothing about a refusal and reports it through its
// status. The row goes in both cases.
TEST_F(RegionMappingTableTest, ReleaseMappingReportsARefusedDetach) {
  auto peer = kernel.CreatePeerRegion(4096);
  void* base = nullptr;
  manager.GetBaseAddress(peer.handle, &base);
  kernel.FailNext(KernelSlot::DetachMemoryRegion, kKernelBadArgument);
  testkit::StdoutCapture out;
  EXPECT_EQ(manager.ReleaseMapping(peer.handle), StatusFailed);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(RegionMappingTable::Find(peer.handle), nullptr);
}

TEST_F(RegionMappingTableTest, EveryInstanceCountsAndTheLastOneClearsTheTable) {
  const uint32_t before = RegionMappingTable::instanceCount;
  auto peer = kernel.CreatePeerRegion(4096);
  void* base = nullptr;
  {
    MemoryMapAgent agent;
    SHManager observer;
    EXPECT_EQ(RegionMappingTable::instanceCount, before + 2);
    observer.GetBaseAddress(peer.handle, &base);
    // Stand in for the end of the image: the statics' instances are gone, these two are left.
    RegionMappingTable::instanceCount = 2;
  }
  // The locals die in reverse order: observer takes the count from 2 to 1, then agent takes it to
  // 0 and clears the table, detaching the peer region.
  EXPECT_EQ(RegionMappingTable::instanceCount, 0u);
  EXPECT_EQ(RegionMappingTable::Find(peer.handle), nullptr);
  EXPECT_EQ(kernel.AttachCount(peer.handle), 0);
  // The fixture's manager and the static instances still exist and will count down later, so the
  // count has to include them again.
  RegionMappingTable::instanceCount = before;
}

}  // namespace
