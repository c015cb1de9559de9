// OObserver's data path: notify messages turned into local regions, checked against the
// regions they name, and given back in ready messages.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "comm/comm_fixture.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace {

using namespace commtest;
using Lines = std::vector<std::string>;

// Sends notify messages into an observer and checks the local regions that come out of them, then
// what goes back to the peer in ready messages. Connect sets the protocol the peer answers with,
// Notify runs the handler inside a delivery, and LastReady takes the newest message sent. The
// ready message follows the protocol of the connection, so a test that looks at one connects
// first, with 4 or -1. Several tests also compare the allocator's free count before and after, so
// a region that is not given back shows up as a difference.
class ObserverDataTest : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    kernel.OnRequest(kPeerOID, [this](const testkit::Request&, std::span<uint8_t> reply) {
      Bytes answer = ControlReplyBytes(0, kPeerReady, protocolWord);
      std::memcpy(reply.data(), answer.data(), std::min(reply.size(), answer.size()));
      return 0;
    });
  }
  void Connect(int32_t word = 4) {
    // Set before the order goes out, as the peer reads it while answering. The peer gives the same
    // word each time, so with -1 the repeated add also gets -1 and the connection becomes
    // ProtocolV10.
    protocolWord = word;
    Deliver(&ConnectEntry, ConnectOrderBytes(0, kPeerControl), testkit::kLoaderOID);
    ASSERT_EQ(observer->SubjectCount(), 1u);
  }
  // A type 262 message from the peer subject naming (subjectRegion, offset, size) in `handle`.
  Bytes RegionNotify(ORegionHandle handle, const std::vector<std::array<uint32_t, 3>>& entries,
                     uint32_t units = 1) {
    // The fourth word holds two numbers, the entry count in the low 16 bits and the units above
    // them: 2 entries with 2 units give 0x20002.
    Bytes bytes = Words({262, kPeerReady.oid, static_cast<uint32_t>(kPeerReady.selector),
                         static_cast<uint32_t>(entries.size()) | (units << 16)});
    for (const auto& e : entries) {
      Bytes entry = Words({e[0], handle, e[1], e[2]});
      bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
  }
  // A type 15 message from the peer subject with the given data area.
  Bytes V10Notify(int32_t count, const Bytes& area) {
    Bytes bytes = Words({15, kPeerReady.oid, static_cast<uint32_t>(kPeerReady.selector),
                         static_cast<uint32_t>(count), static_cast<uint32_t>(area.size())});
    bytes.insert(bytes.end(), area.begin(), area.end());
    return bytes;
  }
  OStatus Notify(const Bytes& message, ONotifyRecord& record, OID sender = kPeerOID) {
    OStatus result = StatusUndefined;
    scriptedEntry = [&](const void* m) { result = observer->NotifyHandler(m, record); };
    Deliver([](const void* m) { scriptedEntry(m); }, message, sender);
    return result;
  }
  Bytes LastReady() {
    EXPECT_GT(sent.Size(), 0u);
    Bytes last = sent.bytes.back();
    // Emptied so that the next call cannot pick up a message already checked. Whatever a test
    // wants from sent.requests has to be read before this call.
    sent.bytes.clear();
    sent.requests.clear();
    return last;
  }

  int32_t protocolWord = 4;
};

TEST_F(ObserverDataTest, RegionNotifyYieldsMappedRegionsAndReadyGivesThemBackNewestFirst) {
  Connect();
  std::memcpy(peer.base + 100, "abc", 4);
  ONotifyRecord record;
  EXPECT_EQ(Notify(RegionNotify(peer.handle, {{0x51, 100, 4}, {0x52, 200, 8}}, 2), record),
            StatusOk);
  EXPECT_EQ(record.subject, kPeerReady);
  EXPECT_EQ(record.protocol, ProtocolRegion);
  EXPECT_EQ(record.dataCount, 2);
  EXPECT_EQ(record.notifyCount, 2);
  ASSERT_NE(record.RegionAt(0), nullptr);
  EXPECT_EQ(record.RegionAt(0)->Kind(), MappedRegion);
  EXPECT_EQ(record.RegionAt(0)->Size(), 4u);
  EXPECT_STREQ(static_cast<const char*>(record.DataAddressAt(0)), "abc");
  EXPECT_EQ(record.RegionAt(2), nullptr);
  EXPECT_EQ(record.AllDataAddresses()[1], record.DataAddressAt(1));
  EXPECT_EQ(observer->Data().Count(), 2u);

  EXPECT_EQ(observer->SignalReady(), StatusOk);
  EXPECT_EQ(sent.requests.front().target, kPeerReady.oid);
  EXPECT_EQ(sent.requests.front().selector, kPeerReady.selector);
  // Type 261 with command 3 for ready, the observer's own entry, the count, then the references.
  // 0x52 comes before 0x51 because the newest entry is extracted first.
  EXPECT_EQ(LastReady(), Words({261, 3, testkit::kOwnOID, 7, 2, 0x52, 0x51}));
  EXPECT_EQ(observer->Data().Count(), 0u);
}

TEST_F(ObserverDataTest, RegionHeldByTheApplicationStaysOutOfReadyMessages) {
  Connect();
  ONotifyRecord record;
  Notify(RegionNotify(peer.handle, {{0x51, 0, 4}, {0x52, 16, 4}}), record);
  RCRegion* kept = record.RegionAt(0);
  // The extra reference keeps the region from counting as released. The first ready message
  // therefore names 0x52 alone, the second is sent with no reference, and 0x51 follows once
  // DropRef has given up the hold.
  kept->AddRef();
  observer->SignalReady();
  EXPECT_EQ(LastReady(), Words({261, 3, testkit::kOwnOID, 7, 1, 0x52}));
  observer->SignalReady();
  EXPECT_EQ(LastReady(), Words({261, 3, testkit::kOwnOID, 7, 0}));
  kept->DropRef();
  observer->SignalNotReady();
  EXPECT_EQ(LastReady(), Words({261, 4, testkit::kOwnOID, 7, 1, 0x51}));
}

TEST_F(ObserverDataTest, TwentyRegionsGoBackAsThirteenThenSevenNewestFirst) {
  Connect();
  // One notify message holds at most 13 entries, so the 20 regions arrive as 13 and 7. Entry i
  // lies at offset 16 * i and has reference i + 1.
  for (uint32_t first : {0u, 13u}) {
    std::vector<std::array<uint32_t, 3>> entries;
    for (uint32_t i = first; i < std::min(first + 13, 20u); ++i)
      entries.push_back({i + 1, 16 * i, 16});
    ONotifyRecord record;
    Notify(RegionNotify(peer.handle, entries), record);
  }
  std::vector<uint32_t> expected[2];
  // A ready message has room for 13 references as well: the first takes 20 down to 8, the second
  // the remaining 7 down to 1.
  for (uint32_t i = 20; i > 7; --i) expected[0].push_back(i);
  for (uint32_t i = 7; i > 0; --i) expected[1].push_back(i);
  for (const auto& references : expected) {
    observer->SignalReady();
    const Bytes ready = LastReady();
    ASSERT_EQ(Word(ready, 4), references.size());
    for (uint32_t i = 0; i < references.size(); ++i) EXPECT_EQ(Word(ready, 5 + i), references[i]);
  }
}

TEST_F(ObserverDataTest, V10InlineAndRegionDataGiveTwoRegionsAndOneUnlockPair) {
  Connect(-1);
  ASSERT_EQ(observer->Subjects().front().protocol, ProtocolV10);
  // 8 bytes of head and 5 of text put the region entry at byte 13, so the walk must go by bytes
  // and cope with words that are not aligned.
  Bytes area = Words({1, 5});
  for (char c : std::string("hello")) area.push_back(static_cast<uint8_t>(c));
  Bytes region = Words({2, peer.handle, 48});
  area.insert(area.end(), region.begin(), region.end());
  ONotifyRecord record;
  EXPECT_EQ(Notify(V10Notify(2, area), record), StatusOk);
  EXPECT_EQ(record.protocol, ProtocolV10);
  EXPECT_EQ(record.notifyCount, 1);
  ASSERT_NE(record.RegionAt(0), nullptr);
  ASSERT_NE(record.RegionAt(1), nullptr);
  EXPECT_EQ(record.RegionAt(0)->Kind(), AllocatedUnit);
  EXPECT_EQ(std::string(static_cast<const char*>(record.DataAddressAt(0)), 5), "hello");
  EXPECT_EQ(record.RegionAt(1)->Offset(), 48u);
  EXPECT_EQ(record.RegionAt(1)->Size(), 0u);
  observer->SignalReady();
  EXPECT_EQ(LastReady(), Words({14, 3, testkit::kOwnOID, 7, 1, peer.handle, 48}));
  EXPECT_EQ(observer->Data().Count(), 0u);
}

TEST_F(ObserverDataTest, V10WalkEndsAtAnEntryItCannotRead) {
  Connect(-1);
  struct Case {
    const char* name;
    Bytes area;
    int32_t count;
  } cases[] = {
      {"kind 3",
       [] {
         // The second entry has an unknown kind. The third is well formed but must not be reached,
         // because the length of an unknown kind, and so the start of what follows, cannot be
         // known.
         Bytes a = Words({2, 0, 0, 3, 0, 0, 2, 0, 0});
         return a;
       }(),
       3},
      {"inline data past usedBytes", Words({2, 0, 0, 1, 200}), 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle is known only at run time, so it is filled in here. In the second case the inline
    // entry starts at byte 12 and would end at 12 + 8 + 200 = 220, past the 20 bytes used.
    WriteWord(c.area.data(), 1, peer.handle);
    ONotifyRecord record;
    Notify(V10Notify(c.count, c.area), record);
    // dataCount repeats the message's number even when the walk stops early. The slots it could
    // not fill are null, so a reader has to check each one.
    EXPECT_EQ(record.dataCount, c.count);
    EXPECT_NE(record.data[0], nullptr);
    for (int32_t i = 1; i < 13; ++i) EXPECT_EQ(record.data[i], nullptr) << i;
  }
}

TEST_F(ObserverDataTest, EntriesThatCannotBeMappedLeaveTheirSlotNullAndGoBackWithTheNextReady) {
  Connect();
  const auto small = kernel.CreatePeerRegion(64);
  std::vector<RCRegion*> fillers;
  struct Case {
    const char* name;
    Bytes message;
    std::function<void()> script;
    uint32_t givenBack = 1;  // references in the next ready message
  } cases[] = {
      {"past the end", RegionNotify(small.handle, {{1, 60, 8}}), nullptr},
      {"offset past the end", RegionNotify(small.handle, {{1, 0xfffffff0, 0x20}}), nullptr},
      {"unknown region", RegionNotify(0xdead, {{1, 0, 4}}), nullptr},
      {"attach refused", RegionNotify(small.handle, {{1, 0, 4}}),
       [&] { kernel.FailNext(KernelSlot::AttachMemoryRegion, kKernelAccessDenied); }},
      {"V10 region past the end", V10Notify(1, Words({2, small.handle, 65})), nullptr},
      {"V10 inline without storage",
       [this] {
         Bytes area = Words({1, 200});
         // The area really holds the 200 bytes it announces, so the walk accepts the entry and the
         // missing storage alone leaves the slot null.
         area.resize(8 + 200, 'x');
         return V10Notify(1, area);
       }(),
       [&] {
         // No new kernel region, and every free tail used up by units the test holds.
         kernel.FailAlways(KernelSlot::NewSharedMemoryRegion, kKernelLimit);
         for (int i = 0; i < 1000; ++i) {
           auto* unit = new RCRegion(200);
           if (!unit->HasStorage()) {
             unit->DropRef();
             break;
           }
           fillers.push_back(unit);
         }
       },
       0},  // inline data is nobody's to give back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the script runs, because the fillers take regions from the same pool. They
    // are dropped again before the final comparison.
    const uint32_t poolFree = rcRegionAllocator.FreeCount();
    if (c.script) c.script();
    ONotifyRecord record;
    EXPECT_EQ(Notify(c.message, record), StatusOk);
    // Error 0 lifts the standing failure, so the next case can create regions again.
    kernel.FailAlways(KernelSlot::NewSharedMemoryRegion, 0);
    EXPECT_EQ(record.dataCount, 1);
    EXPECT_EQ(record.data[0], nullptr);
    EXPECT_EQ(observer->Data().Count(), c.givenBack);
    for (RCRegion* filler : fillers) filler->DropRef();
    fillers.clear();
    observer->SignalReady();
    // The V10 cases run over a region connection here. The ready message goes by the connection's
    // protocol, and the count is word 4 in both formats.
    EXPECT_EQ(Word(LastReady(), 4), c.givenBack);
    EXPECT_EQ(observer->Data().Count(), 0u);
    EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);
  }
}

TEST_F(ObserverDataTest, EntryThatCannotBeMappedIsSaidAndGoesBackWhileTheOthersAreDelivered) {
  const auto small = kernel.CreatePeerRegion(64);
  std::memcpy(small.base + 16, "good", 5);
  const std::string handle = "\tAttachMemoryRegion failed for 0x" + [&] {
    std::ostringstream hex;
    hex << std::hex << small.handle;
    return hex.str();
  }();
  struct Case {
    const char* name;
    ORegionHandle handle;
    uint32_t offset;
    uint32_t size;
    Lines said;
  };
  const Case cases[] = {
      {"unknown handle",
       0xdead,
       0,
       4,
       {"OObserver::SHManager::GetBaseAddress()", "\tAttachMemoryRegion failed for 0xdead",
        "\tsError = -3"}},
      {"offset past the end",
       small.handle,
       64,
       1,
       {"OObserver::SHManager::GetBaseAddress()", handle, "\tsError = -2"}},
      {"size past the end",
       small.handle,
       32,
       33,
       {"OObserver::SHManager::GetBaseAddress()", handle, "\tsError = -2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round connects afresh, because it ends with a disconnect and Connect expects exactly
    // one record.
    Connect();
    const uint32_t poolFree = rcRegionAllocator.FreeCount();
    out->Clear();
    // Region protocol: the bad entry between two good ones.
    ONotifyRecord record;
    Bytes message = RegionNotify(small.handle, {{0x51, 16, 5}, {0x52, 0, 0}, {0x53, 0, 8}});
    // Four header words and four words for each entry: 4 + 4 * 1 + 1 = 9 is the handle of the
    // second entry, with its offset and size in words 10 and 11.
    WriteWord(message.data(), 4 + 4 * 1 + 1, c.handle);
    WriteWord(message.data(), 4 + 4 * 1 + 2, c.offset);
    WriteWord(message.data(), 4 + 4 * 1 + 3, c.size);
    EXPECT_EQ(Notify(message, record), StatusOk);
    EXPECT_EQ(out->Lines(), c.said);
    EXPECT_EQ(record.dataCount, 3);
    EXPECT_STREQ(static_cast<const char*>(record.DataAddressAt(0)), "good");
    EXPECT_EQ(record.RegionAt(1), nullptr);
    EXPECT_EQ(record.DataAddressAt(1), nullptr);
    ASSERT_NE(record.RegionAt(2), nullptr);
    EXPECT_EQ(record.RegionAt(2)->Size(), 8u);
    observer->SignalReady();
    EXPECT_EQ(LastReady(), Words({261, 3, testkit::kOwnOID, 7, 3, 0x53, 0x52, 0x51}));
    EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);

    // The older format: the pair goes back for the subject to unlock.
    Deliver(&ConnectEntry, ConnectOrderBytes(1, kPeerReady), testkit::kLoaderOID);
    Connect(-1);
    out->Clear();
    // V10 entries have no size, so the end of the range is passed as the offset: 64 + 1 and 32 +
    // 33 both give 65 in a 64-byte region and bring the same lines as before.
    Notify(V10Notify(2, Words({2, small.handle, 16, 2, c.handle, c.offset + c.size})), record);
    EXPECT_EQ(out->Lines(), c.said) << "V10";
    EXPECT_EQ(record.RegionAt(1), nullptr);
    observer->SignalReady();
    EXPECT_EQ(LastReady(), Words({14, 3, testkit::kOwnOID, 7, 2, c.handle, c.offset + c.size,
                                  small.handle, 16}));
    EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);
    Deliver(&ConnectEntry, ConnectOrderBytes(1, kPeerReady), testkit::kLoaderOID);
  }
}

TEST_F(ObserverDataTest, NotifyThatCannotBeHandledLeavesTheRecordAlone) {
  ONotifyRecord record;
  record.index = 5;
  Bytes wrong = RegionNotify(peer.handle, {{1, 0, 4}});
  WriteWord(wrong.data(), 0, 14);
  EXPECT_EQ(Notify(wrong, record), StatusWrongMessage);
  EXPECT_EQ(out->Lines(), (Lines{"Error ! OObserver(OID:0x1000 ,Sel:7)::NotifyHandler()",
                                 "\tWrong type of message[14]"}));
  out->Clear();
  // The message names OID 0x2000 as the subject but is delivered from 0x3000.
  EXPECT_EQ(Notify(RegionNotify(peer.handle, {{1, 0, 4}}), record, 0x3000), StatusUnavailable);
  EXPECT_EQ(out->Lines(), (Lines{"Error ! OObserver(OID:0x1000 ,Sel:7)::NotifyHandler()",
                                 "\tNotify from unknown subject (OID:0x2000 ,Sel:3)"}));
  EXPECT_EQ(record.dataCount, 0);
  EXPECT_EQ(record.protocol, -1);
  EXPECT_EQ(record.index, 5);
  EXPECT_EQ(observer->Data().Count(), 0u);
}

TEST_F(ObserverDataTest, SignalReadyNeedsASubject) {
  EXPECT_EQ(observer->SignalReady(), StatusFailed);
  EXPECT_EQ(observer->SignalNotReady(), StatusFailed);
  EXPECT_EQ(sent.Size(), 0u);
  Connect();
  EXPECT_EQ(observer->SignalReady(kPeerControl), StatusFailed);
  EXPECT_EQ(observer->SignalReady(kPeerReady), StatusOk);
  EXPECT_EQ(LastReady(), Words({261, 3, testkit::kOwnOID, 7, 0}));
  out->Clear();
  sent.sendResult = kKernelPeerGone;
  EXPECT_EQ(observer->SignalNotReady(kPeerReady), StatusSendFailed);
  EXPECT_EQ(out->Lines(), (Lines{"Error ! OObserver(OID:0x1000 ,Sel:7)::SendReady()",
                                 "\tSending Ready failed. sError = -7"}));
}

TEST_F(ObserverDataTest, DisconnectAndDestructionGiveBackWhatTheObserverHeld) {
  Connect();
  const uint32_t poolFree = rcRegionAllocator.FreeCount();
  ONotifyRecord record;
  Notify(RegionNotify(peer.handle, {{1, 0, 4}, {2, 16, 4}}), record);
  // Held across the disconnect to show that the observer drops just its own reference: one of the
  // two regions returns to the pool, and kept is left with the application's count of 1.
  RCRegion* kept = record.RegionAt(1);
  kept->AddRef();
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree - 2);
  Deliver(&ConnectEntry, ConnectOrderBytes(1, kPeerReady), testkit::kLoaderOID);
  EXPECT_EQ(observer->SubjectCount(), 0u);
  EXPECT_EQ(observer->Data().Count(), 0u);
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree - 1);  // the one the application holds
  EXPECT_EQ(kept->ReferenceCount(), 1);
  kept->DropRef();
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);

  Connect();
  Notify(RegionNotify(peer.handle, {{3, 0, 4}}), record);
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree - 1);
  // Destroyed while still connected and holding the region with reference 3. Both the region
  // object and the attach of the peer's memory must be gone afterwards.
  observer.reset();
  EXPECT_EQ(rcRegionAllocator.FreeCount(), poolFree);
  EXPECT_EQ(kernel.AttachCount(peer.handle), 0);
}

}  // namespace
