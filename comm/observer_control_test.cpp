// OObserver's connection control: connect orders, the add and remove exchanges with a subject
// in another object (played by the test kit) and in the same object (the real subject).
#include <gtest/gtest.h>

#include <cstring>

#include "comm/comm_fixture.h"
#include "comm/self_call.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace {

using namespace commtest;
using Lines = std::vector<std::string>;

// Delivers connect orders to an observer and checks the control messages that go out, the answer
// to the order and the records left behind. SetUp installs a scripted peer that keeps a copy of
// what it is sent and plays back the queued answers, oldest first, so a test queues its answers
// before it delivers the order they belong to. An order that names the object's own entries does
// not reach that peer. Failures are judged by the missing record and the exact lines written,
// since the order itself is often still answered with 0.
class ObserverControlTest : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    kernel.OnRequest(kPeerOID, [this](const testkit::Request& request, std::span<uint8_t> reply) {
      controls.emplace_back(request.bytes.begin(), request.bytes.end());
      controlTargets.push_back({request.target, request.selector});
      if (answers.empty()) return 0;
      Bytes answer = answers.front();
      answers.pop_front();
      std::memcpy(reply.data(), answer.data(), std::min(reply.size(), answer.size()));
      return 0;
    });
  }

  // A connect order from the service manager through the connect entry.
  testkit::Delivery Order(uint32_t command, const OEntryAddress& subjectEntry,
                          const std::string& name = "conn") {
    return Deliver(&ConnectEntry, ConnectOrderBytes(command, subjectEntry, name), kServiceManager);
  }
  // The answer is exactly one message of two words, 2 and the status. A failed ASSERT leaves only
  // this helper, so the test that called it runs on.
  void ExpectAnswered(const testkit::Delivery& delivery, uint32_t status) {
    ASSERT_EQ(delivery.replies.size(), 1u);
    EXPECT_EQ(delivery.replies[0], Words({2, status}));
  }
  // Sets up one connection and then empties controls, so a test counts only the messages it causes
  // itself. controlTargets keeps the entry of the add, which is why later checks look at its
  // back().
  void Connect(int32_t protocolWord = 4) {
    answers.push_back(ControlReplyBytes(0, kPeerReady, protocolWord));
    Order(0, kPeerControl);
    ASSERT_EQ(observer->SubjectCount(), 1u);
    controls.clear();
  }

  static constexpr OID kServiceManager = testkit::kLoaderOID;
  std::deque<Bytes> answers;
  std::vector<Bytes> controls;
  std::vector<OEntryAddress> controlTargets;
};

TEST_F(ObserverControlTest, ConnectSendsOneAddAndRecordsTheSubjectsReadyEntry) {
  // The order names the control entry, but the answer names another entry of the peer, and that
  // second one must end up in the record, because the remove goes there later.
  answers.push_back(ControlReplyBytes(0, kPeerReady, 4));
  auto delivery = Order(0, kPeerControl, "LampPulser");
  ExpectAnswered(delivery, 0);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controlTargets[0], kPeerControl);
  Bytes expected = ControlBytes(7, kOwnNotify, 0, 1, 1, "LampPulser");
  EXPECT_EQ(controls[0], expected);
  // The name starts at byte 28 and LampPulser has 10 characters, so its NUL is byte 28 + 10 = 38.
  EXPECT_EQ(controls[0][38], 0);  // the name's NUL
  ASSERT_EQ(observer->SubjectCount(), 1u);
  EXPECT_EQ(observer->Subjects().front().subject, kPeerReady);
  EXPECT_EQ(observer->Subjects().front().protocol, ProtocolRegion);
  EXPECT_EQ(kernel.CallsTo(KernelSlot::SendForReply).size(), 1u);
}

// A first answer of -1 does not settle the protocol: it makes the observer send the add a second
// time, and the second answer decides. Another -1 gives ProtocolV10, a 4 gives ProtocolRegion.
TEST_F(ObserverControlTest, ProtocolWordMinusOneIsAnsweredWithARepeatOfCommandOne) {
  struct Case {
    int32_t secondProtocolWord;
    ODataProtocol recorded;
  } cases[] = {{-1, ProtocolV10}, {4, ProtocolRegion}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondProtocolWord);
    OObserver fresh;
    imageObserver = &fresh;
    fresh.SetNotify(kOwnNotify);
    controls.clear();
    answers = {ControlReplyBytes(0, kPeerReady, -1),
               ControlReplyBytes(0, kPeerReady, c.secondProtocolWord)};
    ExpectAnswered(Order(0, kPeerControl), 0);
    ASSERT_EQ(controls.size(), 2u);
    Bytes repeat = controls[0];
    WriteWord(repeat.data(), 1, 1);
    EXPECT_EQ(controls[1], repeat);
    ASSERT_EQ(fresh.SubjectCount(), 1u);
    EXPECT_EQ(fresh.Subjects().front().protocol, c.recorded);
  }
}

TEST_F(ObserverControlTest, UserStatusSkipsTheAddAndIsTheAnswer) {
  scriptedEntry = [this](const void* message) {
    // The status passed in by the caller goes straight into the answer. No control message is
    // sent, so no peer answer has to be queued here.
    observer->ConnectHandler(message, StatusUnavailable);
  };
  auto delivery = Deliver([](const void* m) { scriptedEntry(m); },
                          ConnectOrderBytes(0, kPeerControl), kServiceManager);
  ExpectAnswered(delivery, StatusUnavailable);
  EXPECT_TRUE(controls.empty());
  EXPECT_EQ(observer->SubjectCount(), 0u);
}

// The 0 in the answer does not say that a connection came about. The refusal shows only in the
// missing record and in the printed status, 19 for StatusRefused.
TEST_F(ObserverControlTest, RefusedAddRecordsNothingAndStillAnswersTheOrder) {
  answers.push_back(ControlReplyBytes(StatusRefused, kPeerReady, 4));
  ExpectAnswered(Order(0, kPeerControl), 0);
  EXPECT_EQ(observer->SubjectCount(), 0u);
  EXPECT_EQ(out->Lines(), (Lines{"Error ! OObserver(OID:0x1000 ,Sel:7)::ConnectHandler",
                                 "\tAddObserver refused by Subject. OStatus = 19"}));
}

TEST_F(ObserverControlTest, FailedExchangesLeaveNoRecord) {
  struct Case {
    const char* name;
    std::function<void()> script;
    Lines lines;
  } cases[] = {
      {"send",
       [&] { kernel.FailNext(KernelSlot::SendForReply, kKernelPeerGone); },
       {"Error ! OObsever(OID:0x1000 ,Sel:7)::ConnectHandler()",
        "\tSending ControlMessage failed. sError = -7"}},
      {"receive",
       [&] { kernel.FailNextTrap(kTrapClassSystem, kTrapReceiveReply, kKernelPeerGone); },
       {"Error ! OObsever(OID:0x1000 ,Sel:7)::ConnectHandler()",
        "\tReceive ControlReplyMessage failed. sError = -7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out->Clear();
    // Arms one failure for the next exchange, either in the send itself or in the trap that
    // fetches the reply. Both give -7, but the second line differs and tells the two stages apart.
    c.script();
    ExpectAnswered(Order(0, kPeerControl), 0);
    EXPECT_EQ(observer->SubjectCount(), 0u);
    EXPECT_EQ(out->Lines(), c.lines);
  }
}

TEST_F(ObserverControlTest, FailedSameObjectExchangesLeaveNoRecordAndNoCall) {
  struct Case {
    const char* name;
    int32_t selector;
    uint32_t answerSize;
    std::string secondLine;
  } cases[] = {
      {"no such entry", 8, 0, "\tSending ControlMessage myself failed. sError = 16"},
      {"no answer", kScriptedSelector, 0, "\tSending ControlMessage myself failed. sError = 19"},
      {"answer too large", kScriptedSelector, 24,
       "\tReceive ControlReplyMessage from myself failed. sError = 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out->Clear();
    // With answerSize 0 the entry returns without answering, which fails the call itself. The
    // 24-byte answer gets past the call and is turned down when the reply is taken, hence the
    // other message.
    scriptedEntry = [&](const void*) {
      if (c.answerSize > 0) {
        Bytes answer(c.answerSize, 0);
        ReplyToSelf(answer.data(), c.answerSize);
      }
    };
    ExpectAnswered(Order(0, {testkit::kOwnOID, c.selector}), 0);
    EXPECT_EQ(observer->SubjectCount(), 0u);
    // The pending call has to be taken off on the failure paths too, or it would still be there
    // for the next exchange inside this object.
    EXPECT_TRUE(selfCalls.empty());
    EXPECT_EQ(out->Lines(),
              (Lines{"Error ! OObsever(OID:0x1000 ,Sel:7)::ConnectHandler()", c.secondLine}));
  }
}

TEST_F(ObserverControlTest, DisconnectOfAnUnknownSubjectOnlyAnswers) {
  Connect();
  // Records are found by the entry the subject answered with. kPeerControl is where the add went,
  // and {0x5000, 3} has the recorded selector 3 but another OID, so neither matches.
  for (const OEntryAddress& named : {kPeerControl, OEntryAddress{0x5000, 3}}) {
    ExpectAnswered(Order(1, named), 0);
    EXPECT_TRUE(controls.empty());
    EXPECT_EQ(observer->SubjectCount(), 1u);
  }
  // Command 2 is neither connect (0) nor disconnect (1). It is answered without any message going
  // out, although it names the recorded entry.
  ExpectAnswered(Order(2, kPeerReady), 0);
  EXPECT_TRUE(controls.empty());
}

TEST_F(ObserverControlTest, AbnormalRemoveStatusIsReportedAndTheRecordRemovedAllTheSame) {
  Connect();
  answers.push_back(ControlReplyBytes(StatusNotCreated, kPeerReady, 4));
  ExpectAnswered(Order(1, kPeerReady), 0);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(Word(controls[0], 1), 8u);
  EXPECT_EQ(controlTargets.back(), kPeerReady);
  EXPECT_EQ(observer->SubjectCount(), 0u);
  EXPECT_EQ(out->Lines(), (Lines{"Error! OObserver(OID:0x1000 ,Sel:7)::ConnectHandler()",
                                 "\tRemoveObserver subject status abnormal.", "\tstatus = 5"}));
}

TEST_F(ObserverControlTest, V10ConnectionIsRemovedWithCommandTwo) {
  // Two answers are needed, as the first -1 makes the observer repeat its add. The record then
  // holds ProtocolV10, and that picks command 2 for the remove where a region connection uses 8.
  answers = {ControlReplyBytes(0, kPeerReady, -1), ControlReplyBytes(0, kPeerReady, -1)};
  Order(0, kPeerControl);
  controls.clear();
  answers.push_back(ControlReplyBytes(0, kPeerReady, 4));
  Order(1, kPeerReady);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(Word(controls[0], 1), 2u);
  EXPECT_EQ(observer->SubjectCount(), 0u);
}

TEST_F(ObserverControlTest, OrdersThatCannotBeHandledAreNotAnswered) {
  Bytes wrongType = ConnectOrderBytes(0, kPeerControl);
  WriteWord(wrongType.data(), 0, 7);
  OStatus result = StatusOk;
  scriptedEntry = [&](const void* message) {
    result = observer->ConnectHandler(message, StatusOk);
  };
  auto delivery = Deliver([](const void* m) { scriptedEntry(m); }, wrongType, kServiceManager);
  EXPECT_EQ(result, StatusWrongMessage);
  EXPECT_TRUE(delivery.replies.empty());
  EXPECT_EQ(out->Lines(), (Lines{"Fatal Error ! OObserver(OID:0x1000 ,Sel:7)::ConnectHandler()",
                                 "\tWrong type of message"}));

  OObserver unset;
  // Selector -1 marks the entry as not set. The output shows the selector as an unsigned 32-bit
  // number, so it appears as 4294967295.
  unset.SetNotify({testkit::kOwnOID, -1});
  scriptedEntry = [&](const void* message) { result = unset.ConnectHandler(message, StatusOk); };
  out->Clear();
  delivery = Deliver([](const void* m) { scriptedEntry(m); }, ConnectOrderBytes(0, kPeerControl),
                     kServiceManager);
  EXPECT_EQ(result, StatusNoSuchEntry);
  EXPECT_TRUE(delivery.replies.empty());
  EXPECT_EQ(out->Lines(), (Lines{"Error ! OObserver(OID:0x1000 ,Sel:4294967295)::ConnectHandler()",
                                 "\tNotifyEntry is not set yet."}));
}

TEST_F(ObserverControlTest, SetNotifyIsRefusedWhileConnected) {
  Connect();
  out->Clear();
  // The subject was given the old entry when the connection was made and would go on sending
  // there, so the entry must not change while a record exists.
  EXPECT_EQ(observer->SetNotify({0x1000, 1}), StatusAlreadyConnected);
  EXPECT_EQ(out->Text(),
            "Error ! OObserver(OID:0x1000 ,Sel:7)::SetNotify()\n"
            "\tCannot set entry after connection is established.\n");
  EXPECT_EQ(observer->NotifyEntry(), kOwnNotify);
}

TEST_F(ObserverControlTest, ObserverAndSubjectInOneObjectConnectWithoutTheKernel) {
  auto delivery = Order(0, kOwnControl);
  ExpectAnswered(delivery, 0);
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::SendForReply).empty());
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::Call).empty());
  // The one Reply answers the order; the answer to the control message stays inside the object and
  // does not pass through the kernel.
  EXPECT_EQ(kernel.CallsTo(KernelSlot::Reply).size(), 1u);
  ASSERT_EQ(observer->SubjectCount(), 1u);
  EXPECT_EQ(observer->Subjects().front().subject, kOwnReady);
  EXPECT_EQ(observer->Subjects().front().protocol, ProtocolRegion);
  ASSERT_EQ(subject->ObserverCount(), 1u);
  EXPECT_EQ(subject->Observers().front()->observer, kOwnNotify);
  EXPECT_EQ(subject->Observers().front()->protocol, ProtocolRegion);
  EXPECT_TRUE(selfCalls.empty());
  EXPECT_TRUE(out->Lines().empty());

  // A disconnect that names the control entry finds no record: the record holds the ready entry.
  ExpectAnswered(Order(1, kOwnControl), 0);
  EXPECT_EQ(observer->SubjectCount(), 1u);
  EXPECT_EQ(subject->ObserverCount(), 1u);
  EXPECT_TRUE(selfCalls.empty());
}

// With the subject's ready entry on the control entry, a disconnect order can name the entry
// the subject answered with and still reach ControlHandler.
class SameObjectControlTest : public ObserverControlTest {
 protected:
  void SetUp() override {
    ObserverControlTest::SetUp();
    subject->SetReadyEntry(kOwnControl);
  }
};

TEST_F(SameObjectControlTest, DisconnectRemovesBothRecordsThroughASameObjectCall) {
  Order(0, kOwnControl);
  ASSERT_EQ(observer->SubjectCount(), 1u);
  kernel.ClearRecord();
  ExpectAnswered(Order(1, kOwnControl), 0);
  EXPECT_EQ(observer->SubjectCount(), 0u);
  EXPECT_EQ(subject->ObserverCount(), 0u);
  EXPECT_TRUE(kernel.CallsTo(KernelSlot::SendForReply).empty());
  EXPECT_TRUE(selfCalls.empty());
  EXPECT_TRUE(out->Lines().empty());
}

TEST_F(SameObjectControlTest, ConnectingTwiceGivesTwoRecordsAndDisconnectRemovesTheNewer) {
  Order(0, kOwnControl);
  // Taken while there is a single record, so it is certainly the first. The pointer stays good
  // when a second record is added and lets the last check tell which of the two was removed.
  const OObserverInfo* older = subject->Observers().front();
  Order(0, kOwnControl);
  EXPECT_EQ(observer->SubjectCount(), 2u);
  ASSERT_EQ(subject->ObserverCount(), 2u);
  Order(1, kOwnControl);
  EXPECT_EQ(observer->SubjectCount(), 1u);
  ASSERT_EQ(subject->ObserverCount(), 1u);
  EXPECT_EQ(subject->Observers().front(), older);
}

TEST_F(ObserverControlTest, LongConnectionNameIsCutTo127Characters) {
  answers.push_back(ControlReplyBytes(0, kPeerReady, 4));
  Order(0, kPeerControl, std::string(200, 'n'));
  ASSERT_EQ(controls.size(), 1u);
  // 28 bytes before the name, 127 characters and the NUL make 156. Reading the name below as a C
  // string also shows that the NUL is there.
  EXPECT_EQ(controls[0].size(), 156u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(controls[0].data() + 28)),
            std::string(127, 'n'));
  EXPECT_EQ(observer->SubjectCount(), 1u);
}

TEST_F(ObserverControlTest, OrderFromAnyoneButTheServiceManagerOrdersNothing) {
  kernel.AddObject("OServiceManager", 0x30);
  auto delivery = Deliver(&ConnectEntry, ConnectOrderBytes(0, kPeerControl), 0x3000);
  ExpectAnswered(delivery, 0);
  EXPECT_TRUE(controls.empty());
  // Queued only now: the order from 0x3000 must not reach the peer, so the answer is meant for the
  // one from 0x30, the object registered as OServiceManager.
  answers.push_back(ControlReplyBytes(0, kPeerReady, 4));
  Deliver(&ConnectEntry, ConnectOrderBytes(0, kPeerControl), 0x30);
  EXPECT_EQ(controls.size(), 1u);
  EXPECT_EQ(observer->SubjectCount(), 1u);
}

}  // namespace
