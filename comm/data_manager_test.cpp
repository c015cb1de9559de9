// DataManager: which received regions may be given back, in what order, and what each way
// out of the list does with the reference an entry holds.
#include "comm/data_manager.h"

#include <gtest/gtest.h>

#include "comm/comm_test_support.h"
#include "shm/rc_region.h"

namespace {

using commtest::kPeerReady;

// Has the same selector as kPeerReady, so only the OID tells the two subjects apart.
const OEntryAddress kSubjectB{0x2100, 3};

class DataManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    peer = kernel.CreatePeerRegion(4096);
  }
  // A received region as the observer makes one: count 1, owned by the entry it goes into.
  RCRegion* Received(uint32_t offset) {
    return new RCRegion(peer.handle, offset, peer.base + offset, 16);
  }
  // Runs one full walk and returns the tokens in the order they came out. Each extracted entry
  // brings its reference along, so the loop drops it.
  std::vector<uint32_t> ExtractAll(const OEntryAddress& subject) {
    std::vector<uint32_t> tokens;
    manager.Rewind();
    for (ODataEntry entry = manager.ExtractReleased(subject); entry.region != nullptr;
         entry = manager.ExtractReleased(subject)) {
      tokens.push_back(entry.subjectRegion);
      entry.region->DropRef();
    }
    return tokens;
  }

  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  testkit::ScriptedKernel::PeerRegion peer{};
  // Its destructor runs ClearAll, which drops the references of entries that a test leaves in the
  // list.
  DataManager manager;
};

TEST_F(DataManagerTest, ReleasedRegionsComeOutNewestFirstThenTheEmptyEntry) {
  for (uint32_t token : {1u, 2u, 3u}) manager.Add(kPeerReady, Received(16 * token), token);
  EXPECT_EQ(ExtractAll(kPeerReady), (std::vector<uint32_t>{3, 2, 1}));
  // The cursor still stands at the end after the walk, so one more call without Rewind gives the
  // default entry.
  const ODataEntry empty = manager.ExtractReleased(kPeerReady);
  EXPECT_EQ(empty.region, nullptr);
  EXPECT_EQ(empty.subject, OEntryAddress{});
  EXPECT_EQ(empty.subjectRegion, 0u);
}

TEST_F(DataManagerTest, HeldRegionIsSkippedUntilTheHolderLetsGo) {
  RCRegion* held = Received(0);
  manager.Add(kPeerReady, held, 1);
  manager.Add(kPeerReady, Received(16), 2);
  // The count is now 2, the entry's reference and this one. ExtractReleased wants exactly 1, so
  // the walk passes token 1 and returns only token 2.
  held->AddRef();
  EXPECT_EQ(ExtractAll(kPeerReady), (std::vector<uint32_t>{2}));
  EXPECT_EQ(manager.Count(), 1u);
  held->DropRef();
  EXPECT_EQ(ExtractAll(kPeerReady), (std::vector<uint32_t>{1}));
}

TEST_F(DataManagerTest, OtherSubjectsEntriesStayInPlace) {
  manager.Add(kPeerReady, Received(0), 1);
  manager.Add(kSubjectB, Received(16), 2);
  manager.Add(kPeerReady, Received(32), 3);
  // The list reads 3, 2, 1 from the front; the walk steps over token 2 of the other subject
  // without removing it.
  EXPECT_EQ(ExtractAll(kPeerReady), (std::vector<uint32_t>{3, 1}));
  ASSERT_EQ(manager.Count(), 1u);
  EXPECT_EQ(manager.Entries().front().subject, kSubjectB);
  EXPECT_EQ(ExtractAll(kSubjectB), (std::vector<uint32_t>{2}));
}

TEST_F(DataManagerTest, RemoveSubjectGivesBackOnlyThatSubjectsReferences) {
  const uint32_t poolFree = rcRegionAllocator.FreeCount();
  RCRegion* kept = Received(0);
  RCRegion* heldByApplication = Received(16);
  manager.Add(kSubjectB, kept, 1);
  manager.Add(kPeerReady, heldByApplication, 2);
  manager.Add(kPeerReady, Received(32), 3);
  // The second reference stands for an application that keeps the region beyond the disconnection.
  heldByApplication->AddRef();
  manager.RemoveSubject(kPeerReady);
  ASSERT_EQ(manager.Count(), 1u);
  EXPECT_EQ(manager.Entries().front().region, kept);
  EXPECT_EQ(kept->ReferenceCount(), 1);
  EXPECT_EQ(heldByApplication->ReferenceCount(), 1);  // the application's own
  // Three regions took three pool slots. RemoveSubject freed only the one nobody else held, so
  // kept and heldByApplication still use two.
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree - 2);
  heldByApplication->DropRef();
  manager.ClearAll();
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);
}

TEST_F(DataManagerTest, SubjectOfFindsTheSenderOrNone) {
  RCRegion* region = Received(0);
  manager.Add(kSubjectB, region, 1);
  EXPECT_EQ(manager.SubjectOf(region), kSubjectB);
  // This region never enters the list, so no entry owns its reference and the test has to drop it
  // itself.
  RCRegion* unknown = Received(16);
  EXPECT_EQ(manager.SubjectOf(unknown), OEntryAddress{});
  unknown->DropRef();
}

TEST_F(DataManagerTest, ClearAllDetachesOnlyWhatNothingDescribesAnyMore) {
  SHManager table;
  void* base = nullptr;
  // Maps the peer region through the table, so that the attach count starts at 1 and a later
  // detach can be seen.
  ASSERT_EQ(table.GetBaseAddress(peer.handle, &base), StatusOk);
  ASSERT_EQ(kernel.AttachCount(peer.handle), 1);
  auto* mapped = static_cast<uint8_t*>(base);
  RCRegion* heldByApplication = new RCRegion(peer.handle, 0, mapped, 16);
  manager.Add(kPeerReady, heldByApplication, 1);
  manager.Add(kPeerReady, new RCRegion(peer.handle, 16, mapped + 16, 16), 2);
  heldByApplication->AddRef();
  EXPECT_EQ(manager.ClearAll(), StatusOk);
  EXPECT_EQ(manager.Count(), 0u);
  // Both entries name the same kernel region. One local region is gone, but the application's
  // still describes the mapping, so the table must keep it.
  EXPECT_EQ(kernel.AttachCount(peer.handle), 1);  // still read by the application
  heldByApplication->DropRef();
  // ClearAll returns at once on an empty list, so a new entry is needed to make it release this
  // handle again.
  manager.Add(kPeerReady, new RCRegion(peer.handle, 0, mapped, 16), 3);
  manager.ClearAll();
  EXPECT_EQ(kernel.AttachCount(peer.handle), 0);
  EXPECT_EQ(RegionMappingTable::Find(peer.handle), nullptr);
}

}  // namespace
