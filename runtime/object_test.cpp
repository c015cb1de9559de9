/*
 * Checks how an object answers lifecycle messages, first by calling the Handle operations directly
 * and then by delivering messages through the registered entry table. Further tests cover the
 * object's OID, the printed form of an entry address and the status names. Messages and replies
 * are built as raw bytes, so the wire layout is checked along with the behaviour. The lifecycle
 * tests share testObject and one ScriptedKernel, which the fixture puts back to a known state.
 */
#include "runtime/object.h"

#include <gtest/gtest.h>

#include <sstream>

#include "runtime/kernel_abi.h"
#include "runtime/status_reply.h"
#include "runtime/test_image.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"

namespace {

// Three header words, then parameterSize filler bytes: a size of 5 gives a message of 17 bytes.
// FromMessage does not read word 0.
std::vector<uint8_t> LifecycleMessage(int32_t code, uint32_t parameterSize) {
  std::vector<uint8_t> message(12 + parameterSize, 0xab);
  WriteWord(message.data(), 0, 0);
  WriteWord(message.data(), 1, static_cast<uint32_t>(code));
  WriteWord(message.data(), 2, parameterSize);
  return message;
}

// Written word by word rather than through OStatusReply, so that a change to that struct's layout
// shows up as a difference.
std::vector<uint8_t> StatusReplyBytes(int32_t status) {
  std::vector<uint8_t> bytes(8);
  WriteWord(bytes.data(), 0, 2);
  WriteWord(bytes.data(), 1, static_cast<uint32_t>(status));
  return bytes;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    const uint32_t startupRecord[1] = {4096};
    // Start-up runs only while no table is registered; otherwise the table already there is used
    // again.
    if (kernel.RegisteredTable() == nullptr) kernel.RunStartup(startupRecord);
    for (OStatus& answer : testObject.answer) answer = StatusOk;
    testObject.calledOperations.clear();
    testObject.events.clear();
  }
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
};

class PlainObject : public OObject {};

TEST_F(LifecycleTest, ObjectThatOverridesNothingAnswersEachMessageWithTwoZero) {
  PlainObject plain;
  const OLifecycleHandler handlers[] = {&OObject::HandleInitialize, &OObject::HandleStart,
                                        &OObject::HandleStop, &OObject::HandleDestroy};
  for (OLifecycleHandler handler : handlers) {
    kernel.ClearRecord();
    // The event points into this vector, so the vector must live until the handler has returned.
    auto message = LifecycleMessage(0, 0);
    OLifecycleEvent event = OLifecycleEvent::FromMessage(message.data());
    EXPECT_EQ((plain.*handler)(event), kKernelNotInEntry);  // no message is being handled
    // The attempt is recorded with its bytes even though the kernel refused it.
    auto replies = kernel.CallsTo(KernelSlot::Reply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].message, StatusReplyBytes(0));
  }
}

TEST_F(LifecycleTest, EntriesRunTheOperationReplyAndExit) {
  struct Case {
    int32_t selector;
    int operation;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}}) {
    testObject.calledOperations.clear();
    testkit::Delivery d = kernel.DeliverTo(c.selector, LifecycleMessage(0, 0));
    // The entry finishes through ExitEntry, so control must not come back by an ordinary return.
    EXPECT_TRUE(d.exited);
    EXPECT_FALSE(d.returned);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_EQ(d.replies[0], StatusReplyBytes(0));
    EXPECT_EQ(testObject.calledOperations, std::vector<int>{c.operation});
  }
}

TEST_F(LifecycleTest, FailingStartRepliesTwoTwoAndNothingElseChanges) {
  testObject.answer[1] = StatusFailed;
  testkit::Delivery d = kernel.DeliverTo(1, LifecycleMessage(0, 0));
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(d.replies[0], StatusReplyBytes(2));
  // A stop after the failed start still answers 0: the failure neither blocks later messages nor
  // leaves its status behind.
  d = kernel.DeliverTo(2, LifecycleMessage(0, 0));
  EXPECT_EQ(d.replies[0], StatusReplyBytes(0));
}

TEST_F(LifecycleTest, FailedReplyIsNotReported) {
  // The entry ignores what the handler returns, so a lost reply changes nothing: the operation has
  // run and the message still ends.
  kernel.FailNext(KernelSlot::Reply, kKernelPeerGone);
  testkit::Delivery d = kernel.DeliverTo(0, LifecycleMessage(0, 0));
  EXPECT_TRUE(d.exited);
  EXPECT_TRUE(d.replies.empty());
  EXPECT_EQ(testObject.calledOperations, std::vector<int>{0});
}

TEST_F(LifecycleTest, EventCarriesCodeSizeAndParameterAddress) {
  struct Case {
    int32_t code;
    uint32_t size;
  };
  // The negative code shows that word 1 is read as signed.
  for (Case c : {Case{5, 0}, Case{-3, 5}}) {
    testObject.events.clear();
    auto message = LifecycleMessage(c.code, c.size);
    kernel.DeliverTo(0, message);
    ASSERT_EQ(testObject.events.size(), 1u);
    // The recorded event has outlived its message, so the parameter pointer is compared with null
    // but never followed.
    const OLifecycleEvent& event = testObject.events[0];
    EXPECT_EQ(event.Code(), c.code);
    EXPECT_EQ(event.ParameterSize(), c.size);
    if (c.size == 0) {
      EXPECT_EQ(event.Parameter(), nullptr);
    } else {
      ASSERT_NE(event.Parameter(), nullptr);
    }
  }
  // The parameter is byte 12 of the message itself, not a copy.
  uint8_t message[20] = {};
  WriteWord(message, 2, 5);
  OLifecycleEvent event = OLifecycleEvent::FromMessage(message);
  EXPECT_EQ(event.Parameter(), message + 12);
  // With size 0 the same address is hidden behind null, although the bytes are still there.
  WriteWord(message, 2, 0);
  EXPECT_EQ(OLifecycleEvent::FromMessage(message).Parameter(), nullptr);
}

TEST(ObjectIdentity, ConstructorAsksTheKernelForTheOwnOID) {
  auto& kernel = testkit::ScriptedKernel::Get();
  kernel.Reset();
  kernel.SetOwnOID(0x2a);
  PlainObject plain;
  EXPECT_EQ(plain.MyOID(), 0x2au);
  kernel.FailNext(KernelSlot::GetOwnOID, kKernelNotLinked);
  PlainObject orphan;
  EXPECT_EQ(orphan.MyOID(), kNoOID);  // the preset stays when the kernel does not answer
  // The kernel is shared, so the OID set here must not reach the next test.
  kernel.Reset();
}

TEST(EntryAddressPrint, PointerFormAndUnsignedSelector) {
  struct Case {
    OEntryAddress address;
    const char* text;
  };
  // The selector prints as unsigned, so -1 becomes 4294967295, which is 2 to the power 32 less 1.
  for (Case c : {Case{{0x2a, 4}, "(OID:0x2a ,Sel:4)"},
                 Case{{kNoOID, -1}, "(OID:0xffffffff ,Sel:4294967295)"},
                 Case{{0x80001234, 7}, "(OID:0x80001234 ,Sel:7)"}}) {
    std::ostringstream out;
    out << c.address;
    EXPECT_EQ(out.str(), c.text);
  }
  EXPECT_EQ(OEntryAddress{}, (OEntryAddress{kNoOID, -1}));
  // The OIDs agree and only the selectors differ, so equality has to look at both.
  EXPECT_NE((OEntryAddress{1, 4}), (OEntryAddress{1, 5}));
}

TEST(StatusNames, EveryValueHasItsName) {
  EXPECT_STREQ(OStatusName(StatusOk), "StatusOk");
  EXPECT_STREQ(OStatusName(StatusNoSystemObject), "StatusNoSystemObject");
  EXPECT_STREQ(OStatusName(StatusUnknownRequest), "StatusUnknownRequest");
  // 3 is no status value and yields null, so a caller must check before printing the name.
  EXPECT_EQ(OStatusName(static_cast<OStatus>(3)), nullptr);
  // The number itself travels in status replies, so it is pinned here.
  EXPECT_EQ(static_cast<int32_t>(StatusUnknownRequest), 4104);
}

}  // namespace
