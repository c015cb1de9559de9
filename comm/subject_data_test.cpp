// OSubject's data path: buffering and its overflow rules, the skip cycle, notify messages in
// both protocols, ready handling and the regions that come back.
#include <gtest/gtest.h>

#include "comm/comm_fixture.h"
#include "comm/self_call.h"
#include "comm/shm_ptr.h"
#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace {

using namespace commtest;
using Lines = std::vector<std::string>;

// Buffer figures in these tests count words: each stored item takes one and each closed unit one
// more, so two closed units of one item give an entryCount of 4. AddObserver takes skip, minUnits
// and maxUnits after the address. A region that the subject does not hold has a ReferenceCount of
// 1, and each entry buffered or in flight adds one until it is dropped or handed back in a ready
// message. The ready state is 1 after a ready signal, 0 once a send has used that signal up, and
// -1 after a not-ready signal.
class SubjectDataTest : public CommFixture {
 protected:
  // One delivery cycle with the given regions.
  OStatus Cycle(std::initializer_list<RCRegion*> regions) {
    // SetData adds to the open unit and DeliverToObservers closes it, so one call makes one unit
    // however many regions it is given. Only the delivery's status is returned; tests that check
    // SetData's status call it directly.
    for (RCRegion* region : regions) subject->SetData(region);
    return subject->DeliverToObservers();
  }
  // Offsets (in the peer region) of the entries of one ORegionNotifyMessage.
  static std::vector<uint32_t> NotifiedOffsets(const Bytes& notify) {
    // Word 3 packs dataCount in its low half and numOfUnits in its high half, hence the mask.
    // Entries of four words start at word 4 (reference, handle, offset, size), so the offset of
    // entry 1 is word 10.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < (Word(notify, 3) & 0xffff); ++i)
      offsets.push_back(Word(notify, 6 + 4 * i));
    return offsets;
  }
  static std::vector<uint32_t> References(const Bytes& notify) {
    // The reference is the first word of an entry. Tests pass these values back through Ready,
    // which is how the subject gets its regions returned.
    std::vector<uint32_t> references;
    for (uint32_t i = 0; i < (Word(notify, 3) & 0xffff); ++i)
      references.push_back(Word(notify, 4 + 4 * i));
    return references;
  }
  // What the subject told the kernel of the items it dropped: {subject's ready selector,
  // observer, observer's selector, count} per report.
  std::vector<std::vector<int64_t>> DropReports() const {
    // The recorded calls cover the whole test, so reports pile up in call order; a test that runs
    // several cases has to count the earlier ones first.
    std::vector<std::vector<int64_t>> reports;
    for (const testkit::RecordedCall& call : kernel.Calls()) {
      if (call.slot == KernelSlot::Trap && call.trapClass == kTrapClassPlatform &&
          call.trapNumber == kTrapDroppedItems) {
        reports.push_back(call.args);
      }
    }
    return reports;
  }
  static std::vector<int64_t> DropReport(int64_t count) {
    return {kReadySelector, kPeerNotify.oid, kPeerNotify.selector, count};
  }
  static const Lines MinimumLines() {
    return {"Fatal Error: Data thrown away before reaching minimum size.",
            "\tSetData((OID:0x2000 ,Sel:9))"};
  }
};

// With a skip of 2 the subject passes over two cycles and delivers the next, so cycles 1, 2, 4 and
// 5 never reach the observer, not even later.
TEST_F(SubjectDataTest, ObserverWithSkipTwoGetsEveryThirdCycle) {
  AddObserver(kPeerNotify, 2, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  std::vector<uint32_t> delivered;
  for (uint32_t cycle = 1; cycle <= 6; ++cycle) {
    // The offset carries the cycle number: cycle 3 sends offset 48, and 48 / 16 gives 3 again
    // below.
    Cycle({PeerData(16 * cycle)});
    while (sent.Size() > 0) {
      Bytes notify = sent.Pop();
      for (uint32_t offset : NotifiedOffsets(notify)) delivered.push_back(offset / 16);
      // A fresh ready signal follows each message, so a missing cycle can only be due to the skip
      // count and not to a waiting observer.
      Ready(kPeerNotify, ReadySignal, References(notify));
    }
  }
  EXPECT_EQ(delivered, (std::vector<uint32_t>{3, 6}));
}

TEST_F(SubjectDataTest, NothingGoesOutBeforeMinUnitsAreBuffered) {
  AddObserver(kPeerNotify, 0, 3, 3);
  Ready(kPeerNotify, ReadySignal);
  // Two regions in one cycle still make a single unit, so after the next cycle the count is two
  // units, one short of minUnits, although three items are stored.
  Cycle({PeerData(0), PeerData(16)});
  Cycle({PeerData(32)});
  EXPECT_EQ(sent.Size(), 0u);
  Cycle({PeerData(48), PeerData(64)});
  ASSERT_EQ(sent.Size(), 1u);
  const Bytes notify = sent.Pop();
  // Four header words make 16 bytes, and each of the five entries takes four words, 16 bytes more:
  // 96 in all. Closing words of units are not sent.
  EXPECT_EQ(notify.size(), 16u + 16 * 5);
  EXPECT_EQ(Word(notify, 0), 262u);
  EXPECT_EQ(Word(notify, 1), testkit::kOwnOID);
  EXPECT_EQ(Word(notify, 2), 5u);
  EXPECT_EQ(Word(notify, 3), 5u | (3u << 16));  // dataCount 5, numOfUnits 3
  EXPECT_EQ(NotifiedOffsets(notify), (std::vector<uint32_t>{0, 16, 32, 48, 64}));
  EXPECT_EQ(Word(notify, 5), peer.handle);
  EXPECT_EQ(Word(notify, 7), 16u);
  // Sending empties the buffer and uses up the ready signal; the regions are now in flight and no
  // longer entries.
  EXPECT_EQ(subject->Observers().front()->entryCount, 0u);
  EXPECT_EQ(subject->GetReadyState(kPeerNotify), 0);
  Ready(kPeerNotify, ReadySignal, References(notify));
}

TEST_F(SubjectDataTest, UnitOfFourteenItemsIsNeverSentAndBlocksUntilDropped) {
  // Fourteen items and their closing word need 15 words, more than the 14 that these limits give
  // by default, so the buffer is enlarged first.
  subject->SetBufferSize(40);
  AddObserver(kPeerNotify, 0, 1, 2);
  Ready(kPeerNotify, ReadySignal);
  std::vector<RCRegion*> big;
  for (uint32_t i = 0; i < 14; ++i) big.push_back(PeerData(16 * i));
  for (RCRegion* region : big) subject->SetData(region);
  subject->DeliverToObservers();
  // The second unit would be small enough to send, but units leave in order and the big one is
  // still ahead of it.
  Cycle({PeerData(512)});
  EXPECT_EQ(sent.Size(), 0u);
  EXPECT_EQ(subject->GetReadyState(kPeerNotify), 1);
  subject->SetData(PeerData(528));  // two units buffered: the oldest goes, silently
  // Only one reference is left, so the drop has released the region even though it was never sent.
  EXPECT_EQ(big[0]->ReferenceCount(), 1);
  subject->DeliverToObservers();
  ASSERT_EQ(sent.Size(), 1u);
  const Bytes notify = sent.Pop();
  // Offset 528 was still in the open unit when the big one was dropped; the delivery closed it,
  // and both remaining units went out in one message.
  EXPECT_EQ(NotifiedOffsets(notify), (std::vector<uint32_t>{512, 528}));
  Ready(kPeerNotify, ReadySignal, References(notify));
}

TEST_F(SubjectDataTest, WaitingObserverLosesItsOldestUnitSilentlyAtMaxUnits) {
  // No ready signal is given in this test, so the units stay buffered and maxUnits is what limits
  // them.
  AddObserver(kPeerNotify, 0, 1, 2);
  RCRegion* first = PeerData(0);
  Cycle({first});
  Cycle({PeerData(16)});
  EXPECT_TRUE(DropReports().empty());
  // Reaching maxUnits is the normal way to lose data: the status stays StatusOk and nothing is
  // printed, but the kernel still gets a drop report, here for one item.
  EXPECT_EQ(subject->SetData(PeerData(32)), StatusOk);
  EXPECT_TRUE(out->Lines().empty());
  EXPECT_EQ(DropReports(), (std::vector<std::vector<int64_t>>{DropReport(1)}));
  EXPECT_EQ(first->ReferenceCount(), 1);
  const OObserverInfo& info = *subject->Observers().front();
  EXPECT_EQ(info.unitCount, 1u);
  // Two units took 4 words. Dropping the oldest frees 2, and the new item, in a unit not yet
  // closed, adds 1: 4 - 2 + 1 = 3.
  EXPECT_EQ(info.entryCount, 3u);
}

TEST_F(SubjectDataTest, OverflowBeforeTheLimitsReportsWhatWasThrownAway) {
  // Each case fills 13 of the 14 words, which leaves no room for another item and the word that
  // closes its unit. In the first two, 7 items and a closing word plus 5 open items make 13;
  // dropping the closed unit leaves 5, and the new item makes 6. In the last there is no closed
  // unit to drop, so a single item goes and the count stays at 13. Closing words are not counted
  // in droppedItems.
  struct Case {
    const char* name;
    uint32_t minUnits;
    uint32_t maxUnits;
    std::vector<uint32_t> closedUnits;  // items per unit, each closed by a delivery
    uint32_t openItems;                 // items of the open unit before the last SetData
    OStatus status;
    Lines lines;
    uint32_t entryCountAfter;
    int64_t droppedItems;
  } cases[] = {
      {"below minimum", 2, 5, {7}, 5, StatusNotDelivered, MinimumLines(), 6, 7},
      {"below maximum",
       1,
       5,
       {7},
       5,
       StatusDataLost,
       {"Error: Data is thrown away before reaching maximum size.",
        "\tSetData((OID:0x2000 ,Sel:9))"},
       6,
       7},
      {"open unit alone fills the array", 1, 1, {}, 13, StatusNotDelivered, MinimumLines(), 13, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OSubject fresh;
    // The control entry works on the subject that imageSubject points to, so this must be set
    // before the connect message is delivered. A new subject for each case keeps buffered units
    // from running over into the next.
    imageSubject = &fresh;
    fresh.SetReadyEntry(kOwnReady);
    Deliver(&ControlEntry, ControlBytes(7, kPeerNotify, 0, c.minUnits, c.maxUnits), kPeerOID);
    // The word counts in the table hold only for this capacity, so a different one stops the test
    // here.
    ASSERT_EQ(fresh.Observers().front()->capacity, 14u);
    std::vector<RCRegion*> oldest;
    uint32_t offset = 0;
    for (uint32_t items : c.closedUnits) {
      for (uint32_t i = 0; i < items; ++i) {
        oldest.push_back(PeerData(offset += 16));
        fresh.SetData(oldest.back());
      }
      fresh.DeliverToObservers();
    }
    for (uint32_t i = 0; i < c.openItems; ++i) fresh.SetData(PeerData(offset += 16));
    // Without a closed unit the first entry of the open unit is the oldest item, and it must be
    // noted before the overflow removes it.
    if (c.closedUnits.empty()) oldest.push_back(fresh.Observers().front()->entries[0]);
    out->Clear();
    // Reports of earlier cases are still recorded, so exactly one more is expected, and it is the
    // last.
    const size_t reportsBefore = DropReports().size();
    EXPECT_EQ(fresh.SetData(PeerData(offset += 16)), c.status);
    EXPECT_EQ(out->Lines(), c.lines);
    const std::vector<std::vector<int64_t>> reports = DropReports();
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_EQ(reports.back(), DropReport(c.droppedItems));
    EXPECT_EQ(fresh.Observers().front()->entryCount, c.entryCountAfter);
    // The regions dropped must be the oldest ones, each released once and back to a count of 1.
    for (RCRegion* dropped : oldest) EXPECT_EQ(dropped->ReferenceCount(), 1);
  }
}

TEST_F(SubjectDataTest, NotReadySignalDropsEverythingUntilTheNextReadySignal) {
  AddObserver(kPeerNotify, 0, 1, 3);
  RCRegion* a = PeerData(0);
  RCRegion* b = PeerData(16);
  Cycle({a});
  Cycle({b});
  // The signal both empties the buffer and stops further storing, so the two units that were
  // waiting are released at once.
  Ready(kPeerNotify, NotReadySignal);
  EXPECT_EQ(a->ReferenceCount(), 1);
  EXPECT_EQ(b->ReferenceCount(), 1);
  EXPECT_EQ(subject->GetReadyState(kPeerNotify), -1);
  Cycle({a});
  EXPECT_EQ(a->ReferenceCount(), 1);
  // An empty buffer of 14 words reports 13 free, since one is kept for closing a unit. The cycle
  // just run has therefore stored nothing.
  EXPECT_EQ(subject->FreeBufferWords(kPeerNotify), 13u);
  Ready(kPeerNotify, ReadySignal);
  Cycle({b});
  ASSERT_EQ(sent.Size(), 1u);
  const Bytes notify = sent.Pop();
  // Only the region given after the ready signal arrives; nothing from before it is made up for.
  EXPECT_EQ(NotifiedOffsets(notify), (std::vector<uint32_t>{16}));
  Ready(kPeerNotify, ReadySignal, References(notify));
}

TEST_F(SubjectDataTest, ReadyMessagesThatCannotBeHandledChangeNothing) {
  RCRegion* region = PeerData(0);
  AddObserver(kPeerNotify, 0, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  Cycle({region});
  // The region is now in flight with a count of 2 and the ready state is 0, which is what each
  // rejected message must leave untouched.
  const Bytes notify = sent.Pop();
  const uint32_t reference = References(notify)[0];
  // Each message carries the valid reference, so a handler that took the data back before its
  // checks would show up in the reference count. The last case names a registered observer but
  // comes from object 0x3000, and gets the same answer as an unknown one.
  struct Case {
    const char* name;
    Bytes message;
    OID sender;
    OStatus result;
    Lines lines;
  } cases[] = {
      {"version 2.1",
       ReadyBytes(258, 3, kPeerNotify, {reference}),
       kPeerOID,
       StatusWrongMessage,
       {"OSubject(OID:0x1000 ,Sel:5)::ReadyHandler()",
        "\tZarediRada version mismatch ! OObserver(OID:0x2000 ,Sel:9) version 2.1 is connected "
        "to OSubject version 2.2."}},
      {"wrong type",
       ReadyBytes(262, 3, kPeerNotify, {reference}),
       kPeerOID,
       StatusWrongMessage,
       {"Error ! OSubject(OID:0x1000 ,Sel:5)::ReadyHandler()", "\tWrong Message Type [262]"}},
      {"unknown observer",
       ReadyBytes(261, 3, {kPeerOID, 1}, {reference}),
       kPeerOID,
       StatusUnavailable,
       {"OSubject(OID:0x1000 ,Sel:5)::findObserver()",
        "\tNo such observer registered: (OID:0x2000 ,Sel:1)",
        "(OID:0x1000 ,Sel:5)Error:Cannot find Observer[(OID:0x2000 ,Sel:1)] !!"}},
      {"observer named by another object",
       ReadyBytes(261, 4, kPeerNotify, {reference}),
       0x3000,
       StatusUnavailable,
       {"OSubject(OID:0x1000 ,Sel:5)::findObserver()",
        "\tNo such observer registered: (OID:0x2000 ,Sel:9)",
        "(OID:0x1000 ,Sel:5)Error:Cannot find Observer[(OID:0x2000 ,Sel:9)] !!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out->Clear();
    OStatus result = StatusOk;
    // The handler's status is caught through scriptedEntry, since the function handed to Deliver
    // captures nothing and returns nothing.
    scriptedEntry = [&](const void* message) { result = subject->ReadyHandler(message); };
    Deliver([](const void* m) { scriptedEntry(m); }, c.message, c.sender);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out->Lines(), c.lines);
    EXPECT_EQ(region->ReferenceCount(), 2);
    EXPECT_EQ(subject->GetReadyState(kPeerNotify), 0);
  }
  // The same reference is still good after all the refusals, so the region can be returned in the
  // normal way.
  Ready(kPeerNotify, ReadySignal, {reference});
}

TEST_F(SubjectDataTest, InvalidReturnedDataIsReportedAndTheRestTakenBack) {
  RCRegion* region = PeerData(0);
  AddObserver(kPeerNotify, 0, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  Cycle({region});
  const uint32_t reference = References(sent.Pop())[0];
  out->Clear();
  // Zero is no reference, and the second copy is refused because the first has already been taken
  // back. That gives two error lines and one release, so the count falls to 1 and not below.
  Ready(kPeerNotify, ReadySignal, {0, reference, reference});
  EXPECT_EQ(out->Lines(), (Lines{"ReadyHandler::Recceived invalid returned data.",
                                 "ReadyHandler::Recceived invalid returned data."}));
  EXPECT_EQ(region->ReferenceCount(), 1);
}

TEST_F(SubjectDataTest, RegionGivenTwiceGoesOutTwiceAndComesBackTwice) {
  RCRegion* region = PeerData(0);
  AddObserver(kPeerNotify, 0, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  Cycle({region, region});
  const Bytes notify = sent.Pop();
  ASSERT_EQ(NotifiedOffsets(notify), (std::vector<uint32_t>{0, 0}));
  // One reference is the test's and each of the two entries adds its own, so they are returned one
  // at a time: 3, 2, 1.
  EXPECT_EQ(region->ReferenceCount(), 3);
  const std::vector<uint32_t> references = References(notify);
  Ready(kPeerNotify, ReadySignal, {references[0]});
  EXPECT_EQ(region->ReferenceCount(), 2);
  Ready(kPeerNotify, ReadySignal, {references[1]});
  EXPECT_EQ(region->ReferenceCount(), 1);
}

TEST_F(SubjectDataTest, V10NotifyAndUnlock) {
  const OEntryAddress v10Observer{kPeerOID, 11};
  RCRegion* a = PeerData(32);
  RCRegion* b = PeerData(64);
  AddObserver(v10Observer, 0, 1, 1, 1);
  Ready(v10Observer, ReadySignal, {}, 14);
  Cycle({a, b});
  ASSERT_EQ(sent.Size(), 1u);
  const Bytes notify = sent.Pop();
  // This protocol sends no references: each region takes three words, the last two being its
  // handle and offset. The observer therefore unlocks by naming that pair.
  EXPECT_EQ(notify,
            Words({15, testkit::kOwnOID, 5, 2, 24, 2, peer.handle, 32, 2, peer.handle, 64}));
  EXPECT_EQ(subject->LockedRegionCount(), 2u);
  out->Clear();
  // The pairs are an invalid one, the region b and an unknown one. Each bad pair is reported on
  // its own and does not stop b between them from being released, while a stays locked.
  Ready(v10Observer, ReadySignal, {0xffffffff, 0xffffffff, peer.handle, 64, 0x77, 0x10}, 14);
  EXPECT_EQ(out->Lines(), (Lines{"Error ! OSubject(OID:0x1000 ,Sel:5)::ReadyHandler()",
                                 "\tInvalid unlock information from observer",
                                 "Error ! OSubject(OID:0x1000 ,Sel:5)::ReadyHandlerV10()",
                                 "\tUnknow region(0x77, 0x10)"}));
  EXPECT_EQ(b->ReferenceCount(), 1);
  EXPECT_EQ(a->ReferenceCount(), 2);
  Ready(v10Observer, ReadySignal, {peer.handle, 32}, 14);
  EXPECT_EQ(a->ReferenceCount(), 1);
}

TEST_F(SubjectDataTest, V10ObserverCannotUnlockWhatWasSentToAnother) {
  const OEntryAddress first{kPeerOID, 11};
  const OEntryAddress second{kPeerOID, 12};
  RCRegion* region = PeerData(32);
  AddObserver(first, 0, 1, 1, 1);
  AddObserver(second, 0, 1, 1, 1);
  Ready(first, ReadySignal, {}, 14);
  Ready(second, ReadySignal, {}, 14);
  Cycle({region});
  // The region has one reference of its own and one for each of the two observers it was sent to.
  EXPECT_EQ(region->ReferenceCount(), 3);
  // The first observer names the region twice but holds it once, so only one reference goes and
  // the second observer's lock stays.
  Ready(first, ReadySignal, {peer.handle, 32, peer.handle, 32}, 14);
  EXPECT_EQ(region->ReferenceCount(), 2);
  Ready(second, ReadySignal, {peer.handle, 32}, 14);
  EXPECT_EQ(region->ReferenceCount(), 1);
}

TEST_F(SubjectDataTest, FailedSendReportsAndLeavesTheUnitsInFlight) {
  RCRegion* region = PeerData(0);
  AddObserver(kPeerNotify, 0, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  out->Clear();
  sent.sendResult = kKernelPeerGone;
  EXPECT_EQ(Cycle({region}), StatusFailed);
  EXPECT_EQ(out->Lines(),
            (Lines{"Error ! OSubject(OID:0x1000 ,Sel:5)::SendNotify()", "\tSend() failed.[-7]"}));
  // The ready signal is used up and the buffer emptied although the send failed, just as after a
  // successful one.
  EXPECT_EQ(subject->GetReadyState(kPeerNotify), 0);
  EXPECT_EQ(subject->Observers().front()->entryCount, 0u);
  EXPECT_EQ(region->ReferenceCount(), 2);  // in flight until the record goes
}

TEST_F(SubjectDataTest, NothingIsStoredWithoutData) {
  AddObserver(kPeerNotify, 0, 1, 1);
  // The second observer shows that a call meant for one observer, or for all, leaves no entry
  // anywhere.
  AddObserver({kPeerOID, 11}, 0, 1, 1);
  OShmPtrBase empty;
  struct Case {
    const char* name;
    std::function<OStatus()> call;
    OStatus status;
  } cases[] = {
      {"null region", [&] { return subject->SetData(static_cast<RCRegion*>(nullptr)); },
       StatusInvalidArgument},
      {"null region, one observer",
       [&] { return subject->SetData(kPeerNotify, static_cast<RCRegion*>(nullptr)); },
       StatusInvalidArgument},
      {"empty pointer", [&] { return subject->SetData(empty); }, StatusInvalidArgument},
      {"copy without storage",
       [&] {
         // The next request for shared memory is made to fail, so the copy has nowhere to go and
         // SetData has to report it.
         kernel.FailNext(KernelSlot::NewSharedMemoryRegion, kKernelLimit);
         static const char big[8000] = {};
         return subject->SetData(big, sizeof big);
       },
       StatusUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.status) << c.name;
    for (const OObserverInfo* info : subject->Observers())
      EXPECT_EQ(info->entryCount, 0u) << c.name;
  }
}

TEST_F(SubjectDataTest, CopiedDataLivesExactlyAsLongAsObserversHoldIt) {
  AddObserver(kPeerNotify, 0, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  const uint32_t poolFree = rcRegionAllocator.FreeCount();
  const char text[] = "lamp";
  subject->SetData(text, sizeof text);
  subject->DeliverToObservers();
  const Bytes notify = sent.Pop();
  // sizeof counts the closing zero, 5 bytes for "lamp", which lets the text be read back as a C
  // string below.
  EXPECT_EQ(Word(notify, 7), sizeof text);
  // The caller keeps no handle on the copy; the entry in flight alone holds its region, and
  // returning the reference puts it back in the pool.
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree - 1);
  const uint8_t* data = kernel.MapElsewhere(Word(notify, 5)) + Word(notify, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data)), "lamp");
  Ready(kPeerNotify, ReadySignal, References(notify));
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);
}

TEST_F(SubjectDataTest, QueriesOverTheRegistry) {
  EXPECT_EQ(subject->FreeBufferWords(), 0u);
  EXPECT_EQ(subject->ReadyCountIfNoneWaiting(), 0u);
  AddObserver(kPeerNotify, 0, 1, 1);
  AddObserver({kPeerOID, 11}, 0, 1, 2);  // capacity 14 as well
  EXPECT_EQ(subject->FreeBufferWords(kPeerNotify), 13u);
  Cycle({PeerData(0), PeerData(16)});
  // Two items and one closing word are used and one more word is kept back: 14 - 3 - 1 = 10.
  EXPECT_EQ(subject->FreeBufferWords(kPeerNotify), 10u);
  EXPECT_EQ(subject->FreeBufferWords(), 10u);
  EXPECT_EQ(subject->ReadyObserverCount(), 0u);
  Ready(kPeerNotify, NotReadySignal);
  EXPECT_EQ(subject->ReadyCountIfNoneWaiting(), 0u);  // the other one waits
  Ready({kPeerOID, 11}, NotReadySignal);
  Ready(kPeerNotify, ReadySignal);
  // A not-ready observer has the state -1 and does not count as waiting, so the one ready observer
  // is now enough.
  EXPECT_EQ(subject->ReadyCountIfNoneWaiting(), 1u);
  EXPECT_EQ(subject->ReadyObserverCount(), 1u);
  EXPECT_EQ(subject->IsObserverReady(kPeerNotify), 1);
  EXPECT_EQ(subject->IsObserverReady({kPeerOID, 11}), 0);
  EXPECT_EQ(subject->GetReadyState({kPeerOID, 11}), -1);
  const OEntryAddress waiting{kPeerOID, 12};
  AddObserver(waiting, 0, 1, 1);
  // Thirteen items are the most that fit with their closing word, so nothing is dropped here; a
  // fourteenth would push out the oldest.
  for (uint32_t i = 0; i < 13; ++i) subject->SetData(waiting, PeerData(32 + 16 * i));
  subject->DeliverToObserver(waiting);  // a closed unit takes the last word
  // The observer added last stands at the front of the list.
  EXPECT_EQ(subject->Observers().front()->entryCount, 14u);
  EXPECT_EQ(subject->FreeBufferWords(waiting), 0u);
  // Without an address the answer is that of the fullest observer: the other two have room, yet
  // the result is 0.
  EXPECT_EQ(subject->FreeBufferWords(), 0u);
  out->Clear();
  EXPECT_EQ(subject->FreeBufferWords({kPeerOID, 99}), 0u);
  // For an unknown observer the state is 0 too, so this value alone does not tell it from a
  // waiting one.
  EXPECT_EQ(subject->GetReadyState({kPeerOID, 99}), 0);
  EXPECT_EQ(subject->DeliverToObserver({kPeerOID, 99}), StatusInvalidArgument);
  EXPECT_EQ(out->Lines().size(), 6u);  // findObserver's two lines each
}

}  // namespace

namespace {

// The scripted entry leaves through ExitEntry, so SendToSelf does not return here and the outer
// message ends with it.
void CallsAnEntryThatEndsItsMessage(const void*) {
  const uint32_t word = 12;
  SelfCallRecord* record = nullptr;
  SendToSelf(commtest::kScriptedSelector, &word, sizeof word, &record);
}

TEST_F(SubjectDataTest, PeersAreStillKnownAfterASameObjectCallEndedItsMessage) {
  AddObserver(kPeerNotify, 0, 1, 1);
  scriptedEntry = [](const void*) { ExitEntry(); };
  auto delivery = Deliver(&CallsAnEntryThatEndsItsMessage, Words({0}), testkit::kLoaderOID);
  EXPECT_TRUE(delivery.exited);
  // The ready signal comes in an ordinary message from the peer, and the state of 1 shows that its
  // sender was still recognised.
  Ready(kPeerNotify, ReadySignal);
  EXPECT_EQ(subject->GetReadyState(kPeerNotify), 1);
  EXPECT_TRUE(selfCalls.empty());  // the call that never returned left nothing behind
}

}  // namespace
