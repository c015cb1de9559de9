// Same-object calls: the call table of outcomes, nesting, and the record's life.
#include "comm/self_call.h"

#include <gtest/gtest.h>

#include <cstring>

#include "comm/comm_test_support.h"
#include "runtime/kernel.h"
#include "testkit/scripted_kernel.h"

namespace {

using commtest::kScriptedSelector;
using commtest::scriptedEntry;

// Each test sets scriptedEntry to play the handler, and must leave no record behind in selfCalls.
class SelfCallTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The handlers capture locals of the test body by reference, so none may stay installed after
    // it.
    scriptedEntry = nullptr;
    EXPECT_TRUE(selfCalls.empty());
  }
};

// One call whose handler answers `answers` times with `replySize` bytes, collected into a
// buffer of `bufferSize` bytes.
struct CallCase {
  const char* name;
  int32_t selector;
  int answers;
  uint32_t replySize;
  uint32_t bufferSize;
  OStatus sendResult;
  OStatus secondAnswerResult;  // only when answers is 2
  OStatus receiveResult;
};

// Each case passes one 4-byte message through SendToSelf and, if that succeeds, collects the
// answer. The handler echoes the message in the first 4 bytes of its reply, which ties the
// collected bytes to this call.
TEST_F(SelfCallTest, OutcomesOfOneCall) {
  const CallCase cases[] = {
      {"unknown selector", 8, 1, 4, 4, StatusReplyFailed, StatusOk, StatusOk},
      {"no answer", kScriptedSelector, 0, 4, 4, StatusRefused, StatusOk, StatusOk},
      {"double answer", kScriptedSelector, 2, 4, 4, StatusOk, StatusRefused, StatusOk},
      {"answer of 0 bytes", kScriptedSelector, 1, 0, 0, StatusOk, StatusOk, StatusOk},
      {"exact buffer", kScriptedSelector, 1, 20, 20, StatusOk, StatusOk, StatusOk},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    OStatus second = StatusOk;
    scriptedEntry = [&](const void* message) {
      uint8_t reply[20];
      std::memcpy(reply, message, 4);
      std::memset(reply + 4, 0x5a, sizeof reply - 4);
      if (c.answers >= 1) {
        EXPECT_EQ(ReplyToSelf(reply, c.replySize), StatusOk);
      }
      // The first answer moved the only record to the front, where it is also the back; it is
      // found already answered, hence StatusRefused.
      if (c.answers >= 2) second = ReplyToSelf(reply, c.replySize);
    };
    const uint32_t message = 0x01020304;
    SelfCallRecord placeholder;
    SelfCallRecord* record = &placeholder;  // SendToSelf must overwrite it
    EXPECT_EQ(SendToSelf(c.selector, &message, 4, &record), c.sendResult);
    // Both failing cases, no such entry and no answer, must null the caller's pointer and leave
    // nothing to collect.
    if (c.sendResult != StatusOk) {
      EXPECT_EQ(record, nullptr);
      EXPECT_TRUE(selfCalls.empty());
      continue;
    }
    EXPECT_EQ(second, c.secondAnswerResult);
    uint8_t buffer[20] = {};
    // 99 matches no case's reply size, so the check below proves that the size was written, even
    // when it is 0.
    uint32_t replySize = 99;
    EXPECT_EQ(ReceiveFromSelf(record, buffer, c.bufferSize, &replySize), c.receiveResult);
    EXPECT_EQ(replySize, c.replySize);
    if (c.replySize >= 4) {
      EXPECT_EQ(std::memcmp(buffer, &message, 4), 0);
    }
  }
}

// The reply holds the bytes 1 to 20. A 16-byte buffer is refused and the record kept, so the same
// pointer then works with 20 bytes.
TEST_F(SelfCallTest, SmallBufferKeepsTheAnswerForALargerOne) {
  scriptedEntry = [](const void*) {
    uint8_t reply[20];
    for (int i = 0; i < 20; ++i) reply[i] = static_cast<uint8_t>(i + 1);
    ReplyToSelf(reply, sizeof reply);
  };
  SelfCallRecord* record = nullptr;
  ASSERT_EQ(SendToSelf(kScriptedSelector, nullptr, 0, &record), StatusOk);
  uint8_t small[16] = {};
  EXPECT_EQ(ReceiveFromSelf(record, small, sizeof small, nullptr), StatusBufferTooSmall);
  // The size is checked before copying, so not even the first 16 bytes arrive.
  EXPECT_EQ(small[0], 0);
  uint8_t large[20] = {};
  EXPECT_EQ(ReceiveFromSelf(record, large, sizeof large, nullptr), StatusOk);
  EXPECT_EQ(large[19], 20);
  // The successful receive took the record off the list, so the old pointer is looked up, not
  // found and never read.
  EXPECT_EQ(ReceiveFromSelf(record, large, sizeof large, nullptr), StatusNoSuchEntry);
}

// 8 bytes do not fit in 4, so the first CallSelf discards its answer; TearDown would find the
// record otherwise. The second call runs the entry afresh.
TEST_F(SelfCallTest, CallSelfCancelsWhenTheBufferIsTooSmall) {
  scriptedEntry = [](const void*) {
    uint8_t reply[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ReplyToSelf(reply, sizeof reply);
  };
  uint8_t small[4];
  EXPECT_EQ(CallSelf(kScriptedSelector, nullptr, 0, small, sizeof small), StatusBufferTooSmall);
  uint8_t buffer[8] = {};
  EXPECT_EQ(CallSelf(kScriptedSelector, nullptr, 0, buffer, sizeof buffer), StatusOk);
  EXPECT_EQ(buffer[7], 8);
}

TEST_F(SelfCallTest, AnswerOutsideAnyCallIsRefused) {
  const uint8_t reply[4] = {};
  EXPECT_EQ(ReplyToSelf(reply, sizeof reply), StatusRefused);
}

// Both calls use the address of depth as their message, and depth tells the handler which level it
// is in: 0 for the outer, 1 for the inner. The inner answer is given while the outer call still
// waits, and must not land in the outer record.
TEST_F(SelfCallTest, NestedCallsEachGetTheirOwnAnswer) {
  SelfCallRecord* inner = nullptr;
  int depth = 0;
  scriptedEntry = [&](const void*) {
    EXPECT_TRUE(IsSelfCallMessage(&depth));
    if (depth++ == 0) {
      // The outer handler starts the inner call first, then answers its own.
      ASSERT_EQ(SendToSelf(kScriptedSelector, &depth, sizeof depth, &inner), StatusOk);
      const uint32_t outerAnswer = 0x0a;
      EXPECT_EQ(ReplyToSelf(&outerAnswer, 4), StatusOk);
    } else {
      const uint32_t innerAnswer = 0x0b;
      EXPECT_EQ(ReplyToSelf(&innerAnswer, 4), StatusOk);
    }
  };
  SelfCallRecord* outer = nullptr;
  ASSERT_EQ(SendToSelf(kScriptedSelector, &depth, sizeof depth, &outer), StatusOk);
  // The address is unchanged, but no entry is running with it any more.
  EXPECT_FALSE(IsSelfCallMessage(&depth));
  uint32_t outerAnswer = 0;
  uint32_t innerAnswer = 0;
  // Collected in the opposite order to the answers, since records are found by address and not by
  // their place in the list.
  EXPECT_EQ(ReceiveFromSelf(outer, &outerAnswer, 4, nullptr), StatusOk);
  EXPECT_EQ(ReceiveFromSelf(inner, &innerAnswer, 4, nullptr), StatusOk);
  EXPECT_EQ(outerAnswer, 0x0au);
  EXPECT_EQ(innerAnswer, 0x0bu);
}

// Cancelling inside the entry only marks the record. The late answer releases it and gets
// StatusNoSuchEntry, after which SendToSelf no longer finds it and returns StatusRefused with a
// null record.
TEST_F(SelfCallTest, CancelledPendingCallIsDiscardedByTheLateAnswer) {
  SelfCallRecord* record = nullptr;
  scriptedEntry = [&](const void*) {
    // The record is the caller's from the moment the entry runs.
    EXPECT_EQ(CancelSelfCall(selfCalls.back()), StatusOk);
    EXPECT_EQ(ReplyToSelf(nullptr, 0), StatusNoSuchEntry);
  };
  EXPECT_EQ(SendToSelf(kScriptedSelector, nullptr, 0, &record), StatusRefused);
  EXPECT_EQ(record, nullptr);
  // Without a place for the record the call is turned down before the entry is looked up, so the
  // handler and its expectations do not run again.
  EXPECT_EQ(SendToSelf(kScriptedSelector, nullptr, 0, nullptr), StatusNotCreated);
}

// An entry reached through SendToSelf that ends the kernel's message with ExitEntry never
// returns to its caller: the call's record goes (answered or not, nested or not), and its
// message is no longer taken for this object's own.
TEST_F(SelfCallTest, AnEntryEndingTheMessageInsideACallLeavesNoRecord) {
  // Static, because the lambda given to Deliver captures nothing and still has to reach it.
  static const uint32_t inner = 0x0a0b0c0d;
  static int depth;
  struct Case {
    const char* name;
    bool answerFirst;
    int nesting;
  } cases[] = {{"unanswered", false, 1}, {"answered", true, 1}, {"nested", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    depth = 0;
    scriptedEntry = [&](const void* message) {
      // With nesting 3, the handlers at depth 1 and 2 each start another call and the one at depth
      // 3 answers and exits. That leaves one answered and two waiting records for the hook to
      // release.
      if (++depth < c.nesting) {
        SelfCallRecord* nested = nullptr;
        SendToSelf(kScriptedSelector, &inner, 4, &nested);
        ADD_FAILURE() << "a nested call returned";
      }
      EXPECT_TRUE(IsSelfCallMessage(message));
      if (c.answerFirst) {
        EXPECT_EQ(ReplyToSelf(&inner, 4), StatusOk);
      }
      ExitEntry();
      ADD_FAILURE() << "ExitEntry returned";
    };
    const uint32_t outer = 1;
    testkit::Delivery d = testkit::ScriptedKernel::Get().Deliver(
        [](const void*) {
          SelfCallRecord* record = nullptr;
          SendToSelf(kScriptedSelector, &inner, 4, &record);
          ADD_FAILURE() << "SendToSelf returned";
        },
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&outer), 4));
    // The exit has to end the whole delivery, with all levels of calls gone from both lists.
    EXPECT_TRUE(d.exited);
    EXPECT_TRUE(selfCalls.empty());
    EXPECT_FALSE(IsSelfCallMessage(&inner));
    // Shows that the handler ran once per level, so the empty list is not the result of calls that
    // never started.
    EXPECT_EQ(depth, c.nesting);
  }
}

}  // namespace
