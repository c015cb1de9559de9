// OSubject's connection control: set-up, the add and remove commands, the answers.
#include <gtest/gtest.h>

#include "comm/comm_fixture.h"
#include "runtime/wire.h"

namespace {

using namespace commtest;
using Lines = std::vector<std::string>;

// Sends control messages to a subject through the scripted kernel and compares the reply bytes,
// the registry and the lines written to the output. Most tests deliver to ControlEntry, which
// passes the message to the subject under test. Where a test needs ControlHandler's own result, or
// wants to choose the application's status, it delivers to a small lambda that calls scriptedEntry
// instead. The last two tests follow reference counts through removal and destruction, using
// regions that start with a single reference.
class SubjectControlTest : public CommFixture {
 protected:
  // The one answer of a delivery, as bytes.
  Bytes Answer(const testkit::Delivery& delivery) {
    EXPECT_EQ(delivery.replies.size(), 1u);
    return delivery.replies.empty() ? Bytes{} : delivery.replies[0];
  }
};

// With bufferSize 0 the peer's numbers count: 20 units of size 0 need 20 * (0 + 1) = 20 words, and
// 0x40000000 units of size 1 come to 0x80000000, which is cut to kMaxCapacity. A bufferSize of the
// application wins over both the minimum of 14 and the upper limit, so 5 stays 5 and 100000 stays
// 100000; only kMinCapacity still applies.
TEST_F(SubjectControlTest, CapacityOfNewRecords) {
  struct Case {
    const char* name;
    uint32_t bufferSize;
    uint32_t notifyUnitSize;
    uint32_t maxUnits;
    uint32_t command;
    uint32_t capacity;
  } cases[] = {
      {"computed minimum", 0, 1, 1, 7, 14},
      {"ten units of one item", 0, 1, 10, 7, 20},
      {"unit size 0", 0, 0, 20, 7, 20},
      {"no units", 0, 1, 0, 7, 14},
      {"buffer size set", 5, 1, 1, 7, 5},
      {"buffer size set, V10", 5, 1, 9, 1, 5},
      {"V10 computed", 0, 4, 9, 1, 14},
      {"buffer size below an item and its marker", 1, 1, 1, 7, OSubject::kMinCapacity},
      {"peer asks for more than can be given", 0, 1, 0x40000000, 7, OSubject::kMaxCapacity},
      {"buffer size set above what a peer may ask", 100000, 1, 1, 7, 100000},
      {"buffer size set, peer asks for more than can be given", 100000, 1, 0x40000000, 7, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new subject for each case, since the set-up calls are refused once an observer is
    // registered.
    OSubject fresh;
    // ControlEntry must reach this subject and not the fixture's.
    imageSubject = &fresh;
    fresh.SetReadyEntry(kOwnReady);
    ASSERT_EQ(fresh.SetBufferSize(c.bufferSize), StatusOk);
    ASSERT_EQ(fresh.SetNotifyUnitSize(c.notifyUnitSize), StatusOk);
    Deliver(&ControlEntry, ControlBytes(c.command, kPeerNotify, 0, 1, c.maxUnits), kPeerOID);
    ASSERT_EQ(fresh.ObserverCount(), 1u);
    EXPECT_EQ(fresh.Observers().front()->capacity, c.capacity);
  }
}

TEST_F(SubjectControlTest, V10RecordTakesOneUnitWhateverTheMessageAsks) {
  // Skip 2 is kept, while the 3 and 9 asked for as minimum and maximum both become 1; the last
  // argument is the V10 add command.
  const OObserverInfo& info = AddObserver(kPeerNotify, 2, 3, 9, 1);
  EXPECT_EQ(info.protocol, ProtocolV10);
  EXPECT_EQ(info.skip, 2u);
  EXPECT_EQ(info.minUnits, 1u);
  EXPECT_EQ(info.maxUnits, 1u);
  EXPECT_EQ(info.capacity, 14u);
  // A new record counts as waiting: it gets no data message until its first ready signal.
  EXPECT_EQ(info.readyState, 0);
  EXPECT_EQ(info.observer, kPeerNotify);
}

TEST_F(SubjectControlTest, SetUpIsRefusedWhileConnectedAndAllowedAgainAfterwards) {
  AddObserver(kPeerNotify, 0, 1, 1);
  struct Case {
    const char* operation;
    std::function<OStatus()> call;
  } cases[] = {
      {"::SetReadyEntry()", [&] { return subject->SetReadyEntry(kPeerReady); }},
      {"::SetBufferSize()", [&] { return subject->SetBufferSize(5); }},
      {"::SetNotifyUnitSize()", [&] { return subject->SetNotifyUnitSize(3); }},
  };
  for (const Case& c : cases) {
    out->Clear();
    EXPECT_EQ(c.call(), StatusAlreadyConnected);
    EXPECT_EQ(out->Lines(), (Lines{"Error ! OSubject(OID:0x1000 ,Sel:5)" + std::string(c.operation),
                                   "\tCannot set entry after connection is established."}));
  }
  // The refused calls must have left the entry as it was, not just returned an error.
  EXPECT_EQ(subject->ReadyEntry(), kOwnReady);
  // Set-up opens again as soon as the last record is gone.
  Deliver(&ControlEntry, ControlBytes(8, kPeerNotify), kPeerOID);
  ASSERT_EQ(subject->ObserverCount(), 0u);
  EXPECT_EQ(subject->SetReadyEntry(kPeerReady), StatusOk);
  EXPECT_EQ(subject->ReadyEntry(), kPeerReady);
}

// The cases run on one subject, so the counts build on each other. Commands 7 and 1 add the same
// address twice, giving 2 records; 8 then removes the newer one although that was added as V10,
// and 2 removes the other. The final 8 finds nothing and is still answered with 0.
TEST_F(SubjectControlTest, EveryAnswerCarriesStatusReadyEntryAndProtocolWordFour) {
  struct Case {
    uint32_t command;
    uint32_t status;
    uint32_t observersAfter;
  } cases[] = {
      {7, 0, 1}, {1, 0, 2}, {3, StatusUnknownCommand, 2}, {99, StatusUnknownCommand, 2}, {8, 0, 1},
      {2, 0, 0}, {8, 0, 0},  // the last one is an unknown remove
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto delivery = Deliver(&ControlEntry, ControlBytes(c.command, kPeerNotify), kPeerOID);
    EXPECT_TRUE(delivery.exited);
    EXPECT_EQ(Answer(delivery), ControlReplyBytes(c.status, kOwnReady, 4));
    EXPECT_EQ(subject->ObserverCount(), c.observersAfter);
  }
}

TEST_F(SubjectControlTest, UnknownCommandChangesNothingAndReturns23) {
  AddObserver(kPeerNotify, 0, 1, 1);
  OStatus result = StatusOk;
  // Keeps the return value, which a delivery to ControlEntry does not show.
  scriptedEntry = [&](const void* message) { result = subject->ControlHandler(message, StatusOk); };
  // The lambda passed as the entry captures nothing; it reaches this test's variables through
  // scriptedEntry.
  Deliver([](const void* m) { scriptedEntry(m); }, ControlBytes(3, {kPeerOID, 12}), kPeerOID);
  EXPECT_EQ(result, StatusUnknownCommand);
  EXPECT_EQ(subject->ObserverCount(), 1u);
  EXPECT_EQ(subject->Observers().front()->observer, kPeerNotify);
}

// A remove can be repeated without an error for the peer; only the output tells that no record was
// found.
TEST_F(SubjectControlTest, RemovingAnUnknownObserverIsAnsweredZeroWithTwoLines) {
  auto delivery = Deliver(&ControlEntry, ControlBytes(8, kPeerNotify), kPeerOID);
  EXPECT_EQ(Answer(delivery), ControlReplyBytes(0, kOwnReady, 4));
  EXPECT_EQ(out->Lines(), (Lines{"OSubject(OID:0x1000 ,Sel:5)::findObserver()",
                                 "\tNo such observer registered: (OID:0x2000 ,Sel:9)"}));
}

// Command 5 is an add from within the same object, so its answer goes through ReplyToSelf. Here
// the message came through the kernel, no such call is open, and the reply fails with 19. The
// record was added before that and stays.
TEST_F(SubjectControlTest, SelfAddThroughTheKernelRegistersButCannotAnswer) {
  OStatus result = StatusOk;
  scriptedEntry = [&](const void* message) { result = subject->ControlHandler(message, StatusOk); };
  auto delivery =
      Deliver([](const void* m) { scriptedEntry(m); }, ControlBytes(5, kPeerNotify), kPeerOID);
  EXPECT_EQ(result, StatusReplyFailed);
  EXPECT_TRUE(delivery.replies.empty());
  EXPECT_EQ(subject->ObserverCount(), 1u);
  EXPECT_EQ(out->Lines(), (Lines{"Error ! OSubject(OID:0x1000 ,Sel:5)::ControlHandler()",
                                 "\tReply() failed. sError = 19"}));
}

TEST_F(SubjectControlTest, ApplicationRefusalIsSentBackAndChangesNothing) {
  OStatus result = StatusOk;
  // Captured by reference, so the later assignment changes what the same entry passes for the
  // remove.
  OStatus userStatus = StatusRefused;
  scriptedEntry = [&](const void* message) {
    result = subject->ControlHandler(message, userStatus);
  };
  auto refusedAdd =
      Deliver([](const void* m) { scriptedEntry(m); }, ControlBytes(7, kPeerNotify), kPeerOID);
  EXPECT_EQ(result, StatusRefused);
  EXPECT_EQ(Answer(refusedAdd), ControlReplyBytes(StatusRefused, kOwnReady, 4));
  EXPECT_EQ(subject->ObserverCount(), 0u);
  EXPECT_EQ(out->Lines(), (Lines{"Warning ! OSubject(OID:0x1000 ,Sel:5)ControlHandler()",
                                 "\tUser Method failed. Refusing connection"}));

  // The remove needs a record that it could take away, otherwise an unchanged count would prove
  // nothing.
  AddObserver(kPeerNotify, 0, 1, 1);
  out->Clear();
  userStatus = StatusUnavailable;
  auto refusedRemove =
      Deliver([](const void* m) { scriptedEntry(m); }, ControlBytes(8, kPeerNotify), kPeerOID);
  // The peer gets the application's own status, not a general refusal.
  EXPECT_EQ(Answer(refusedRemove), ControlReplyBytes(StatusUnavailable, kOwnReady, 4));
  EXPECT_EQ(subject->ObserverCount(), 1u);
  EXPECT_EQ(out->Lines(), (Lines{"Warning ! OSubject(OID:0x1000 ,Sel:5)ControlHandler()",
                                 "\tUser Method failed. Refusing disconnection"}));
}

TEST_F(SubjectControlTest, WrongTypesAreNotAnswered) {
  struct Case {
    uint32_t type;
    Lines lines;
  } cases[] = {
      {256,
       {"OSubject(OID:0x1000 ,Sel:5)::ControlHandler()",
        "\tVersion mismatch : libZarediRada 2.1 is obsolete.",
        "\tPlease use version 2.2 or lator."}},
      {13,
       {"Fatal Error ! OSubject(OID:0x1000 ,Sel:5)::ControlHandler()",
        "\tWrong Message Type [13]"}},
  };
  for (const Case& c : cases) {
    out->Clear();
    // A valid add in everything but word 0, so the type alone can be what stops it.
    Bytes message = ControlBytes(7, kPeerNotify);
    WriteWord(message.data(), 0, c.type);
    auto delivery = Deliver(&ControlEntry, message, kPeerOID);
    // A message of unknown type is not taken for a request, and ControlHandler returns before it
    // builds a reply.
    EXPECT_TRUE(delivery.replies.empty());
    EXPECT_EQ(subject->ObserverCount(), 0u);
    EXPECT_EQ(out->Lines(), c.lines);
  }
}

TEST_F(SubjectControlTest, ObserverNamedBySomeoneElseIsAnUnknownPeer) {
  AddObserver(kPeerNotify, 0, 1, 1);
  const OID impostor = 0x3000;
  out->Clear();
  // The sender is 0x3000 but the entry named belongs to 0x4000, so the add is refused.
  auto add = Deliver(&ControlEntry, ControlBytes(7, {0x4000, 1}), impostor);
  EXPECT_EQ(Answer(add), ControlReplyBytes(StatusRefused, kOwnReady, 4));
  // This names the registered peer, and the answer is the same 0 as for an unknown observer; the
  // record must survive it.
  auto remove = Deliver(&ControlEntry, ControlBytes(8, kPeerNotify), impostor);
  EXPECT_EQ(Answer(remove), ControlReplyBytes(0, kOwnReady, 4));
  ASSERT_EQ(subject->ObserverCount(), 1u);
  EXPECT_EQ(subject->Observers().front()->observer, kPeerNotify);
  EXPECT_EQ(out->Lines(), (Lines{"OSubject(OID:0x1000 ,Sel:5)::findObserver()",
                                 "\tNo such observer registered: (OID:0x4000 ,Sel:1)",
                                 "OSubject(OID:0x1000 ,Sel:5)::findObserver()",
                                 "\tNo such observer registered: (OID:0x2000 ,Sel:9)"}));
}

TEST_F(SubjectControlTest, SameObserverAddedTwiceGivesTwoRecordsAndRemoveTakesTheNewer) {
  AddObserver(kPeerNotify, 1, 1, 1);
  AddObserver(kPeerNotify, 2, 1, 1);
  ASSERT_EQ(subject->ObserverCount(), 2u);
  Deliver(&ControlEntry, ControlBytes(8, kPeerNotify), kPeerOID);
  ASSERT_EQ(subject->ObserverCount(), 1u);
  // The skip values tell the records apart: the newer had 2, so the 1 left shows that the older
  // one remains.
  EXPECT_EQ(subject->Observers().front()->skip, 1u);
}

// Puts references in each place a record can hold them: the buffer, the regions sent with tokens,
// and the list of locked V10 regions. Each region starts at 1 and gains one per observer, hence 3.
// Removing the V10 observer takes one off each, and removing the other brings all back to 1.
TEST_F(SubjectControlTest, RemovingAnObserverGivesBackEveryReferenceItsRecordHeld) {
  RCRegion* buffered = PeerData(0);
  RCRegion* inFlight = PeerData(64);
  RCRegion* lockedV10 = PeerData(128);
  const OEntryAddress v10Observer{kPeerOID, 11};
  AddObserver(kPeerNotify, 0, 1, 2);
  AddObserver(v10Observer, 0, 1, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  Ready(v10Observer, ReadySignal);
  subject->SetData(inFlight);
  subject->SetData(lockedV10);
  subject->DeliverToObservers();  // both records send: in flight and locked
  subject->SetData(buffered);
  // Sending made both records wait again, so this unit is closed but stays in their buffers.
  subject->DeliverToObservers();  // both waiting: buffered
  EXPECT_EQ(inFlight->ReferenceCount(), 3);
  EXPECT_EQ(buffered->ReferenceCount(), 3);
  // The V10 record's single unit held two regions, and each is locked on its own.
  EXPECT_EQ(subject->LockedRegionCount(), 2u);

  Deliver(&ControlEntry, ControlBytes(2, v10Observer), kPeerOID);
  EXPECT_EQ(subject->LockedRegionCount(), 0u);
  EXPECT_EQ(inFlight->ReferenceCount(), 2);
  EXPECT_EQ(buffered->ReferenceCount(), 2);
  Deliver(&ControlEntry, ControlBytes(8, kPeerNotify), kPeerOID);
  for (RCRegion* region : {buffered, inFlight, lockedV10}) EXPECT_EQ(region->ReferenceCount(), 1);
}

TEST_F(SubjectControlTest, DestroyingTheSubjectGivesBackEveryReference) {
  RCRegion* region = PeerData(0);
  AddObserver(kPeerNotify, 0, 1, 2);
  AddObserver({kPeerOID, 11}, 0, 1, 1, 1);
  Ready(kPeerNotify, ReadySignal);
  Ready({kPeerOID, 11}, ReadySignal);
  subject->SetData(region);
  subject->DeliverToObservers();
  subject->SetData(region);
  subject->DeliverToObservers();
  // One for the test, two for the copies out with the observers and two for those still buffered.
  // The same region may be in both states at once, with a reference for each.
  EXPECT_EQ(region->ReferenceCount(), 5);
  subject.reset();
  EXPECT_EQ(region->ReferenceCount(), 1);
}

}  // namespace
