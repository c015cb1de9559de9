/*
 * Drives OpenPrimitive and the virtual robot proxy against a scripted kernel, which records the
 * requests and plays the robot's answers. The tests compare what goes out, sizes and words
 * included, with the status and identifier that come back. Several outputs start at odd values
 * such as 55 or 0xee, so a value that was written can be told from one left alone. Request
 * identifiers come from one shared table, so a test that takes some gives them back before it
 * ends.
 */
#include "platform/virtual_robot_proxy.h"

#include <gtest/gtest.h>

#include "platform/platform_test_support.h"
#include "platform/request_id_table.h"

namespace {

using namespace platform_test;

// Adds the robot object to the base set-up, so the proxy finds it by name unless a test removes
// it.
class VirtualRobotProxyTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    kernel.AddObject("OVirtualRobot", kVirtualRobotOID);
  }
};

// The 132 request bytes are one word plus 128 bytes of text; the 12 reply bytes are three words:
// message word, status, identifier. With {1025, 19, 17} the status is a refusal, so id becomes -1
// although the reply carries 17.
TEST_F(VirtualRobotProxyTest, OpenPrimitiveSendsTheLocatorAndTakesTheIdOnlyOnSuccess) {
  struct Case {
    std::vector<uint8_t> answer;  // empty: nobody writes the reply
    OStatus status;
    int32_t id;
  };
  const Case cases[] = {
      {WordBytes({1025, 0, 17}), StatusOk, 17},
      {WordBytes({1025, 19, 17}), StatusRefused, -1},
      {WordBytes({1025, 6, 3}), StatusUnavailable, -1},
      {{}, StatusUndefined, -1},
  };
  for (const Case& c : cases) {
    // Each case needs an empty record, since exactly one request is expected below; the robot
    // object is then added again.
    kernel.Reset();
    kernel.AddObject("OVirtualRobot", kVirtualRobotOID);
    if (!c.answer.empty()) AnswerWith(kVirtualRobotOID, c.answer);
    int32_t id = 55;
    EXPECT_EQ(ZEMRA::OpenPrimitive("PRM:/r1/c1/c2/c3/l1-LED2:l1", &id), c.status);
    EXPECT_EQ(id, c.id);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kVirtualRobotOID, 4, 132, 12}));
    EXPECT_EQ(Word(requests[0].message, 0), 1024);
    EXPECT_EQ(TextAt(requests[0].message, 4), "PRM:/r1/c1/c2/c3/l1-LED2:l1");
  }
}

// The text field takes 128 bytes with its terminator: 127 characters just fit, 128 do not. A
// refused locator sets id to -1.
TEST_F(VirtualRobotProxyTest, OpenPrimitiveRefusalsSendNothing) {
  const std::string tooLong(128, 'L');
  int32_t id = 55;
  EXPECT_EQ(ZEMRA::OpenPrimitive(nullptr, &id), StatusInvalidArgument);
  EXPECT_EQ(id, -1);
  id = 55;
  EXPECT_EQ(ZEMRA::OpenPrimitive(tooLong.c_str(), &id), StatusInvalidArgument);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(ZEMRA::OpenPrimitive("PRM:/x", nullptr), StatusInvalidArgument);
  EXPECT_TRUE(Requests().empty());

  const std::string longest(127, 'L');
  // No answer is scripted, so StatusUndefined together with one recorded request shows that the
  // locator passed the length check.
  EXPECT_EQ(ZEMRA::OpenPrimitive(longest.c_str(), &id), StatusUndefined);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(TextAt(Requests()[0].message, 4), longest);
}

// Without the object, id keeps 55 instead of turning -1. The failed lookup is not remembered: once
// the object exists, the next call finds it and delivers 9.
TEST_F(VirtualRobotProxyTest, AbsentVirtualRobotLeavesTheIdAndIsLookedUpAgain) {
  kernel.RemoveObject("OVirtualRobot");
  int32_t id = 55;
  EXPECT_EQ(ZEMRA::OpenPrimitive("PRM:/x", &id), StatusUnavailable);
  EXPECT_EQ(id, 55);
  EXPECT_EQ(VirtualRobotProxy().Oid(), kNoOID);
  EXPECT_TRUE(Requests().empty());
  kernel.AddObject("OVirtualRobot", kVirtualRobotOID);
  AnswerWith(kVirtualRobotOID, WordBytes({1025, 0, 9}));
  EXPECT_EQ(ZEMRA::OpenPrimitive("PRM:/x", &id), StatusOk);
  EXPECT_EQ(id, 9);
}

TEST_F(VirtualRobotProxyTest, FailedCallGivesMinusOneAndLogsNothing) {
  // With a logger registered, a log message would be recorded as a second request, which the count
  // below would catch.
  kernel.AddObject("OSystemLogger", kLoggerOID);
  kernel.FailNext(KernelSlot::Call, -7);
  int32_t id = 55;
  EXPECT_EQ(ZEMRA::OpenPrimitive("PRM:/x", &id), StatusFailed);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(Requests().size(), 1u);  // no log message after it
}

TEST_F(VirtualRobotProxyTest, ClosePrimitiveSendsTwelveBytesToSelectorFive) {
  AnswerWith(kVirtualRobotOID, WordBytes({2, 0}));
  EXPECT_EQ(VirtualRobotProxy().ClosePrimitive(17), StatusOk);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kVirtualRobotOID, 5, 12, 8}));
  EXPECT_EQ(requests[0].message, WordBytes({1025, 1, 17}));
}

// Size 148 is a header of five words, 20 bytes, plus eight records of 16 bytes. Record r starts at
// byte 20 + 16 * r, so the first unused one, r = 2, covers bytes 52 to 67.
TEST_F(VirtualRobotProxyTest, PostRecordsCopiesTheGivenRecordsAndFillsTheRest) {
  const OPrimitiveRecord records[2] = {{{11, 12, 13, 14}}, {{21, 22, 23, 24}}};
  for (auto entry : {OVirtualRobotProxy::RecordEntry6, OVirtualRobotProxy::RecordEntry8}) {
    kernel.ClearRecord();
    int32_t id = 0;
    ASSERT_EQ(VirtualRobotProxy().PostRecords(entry, {0x33, 9}, records, 2, &id), StatusOk);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].slot, KernelSlot::Send);
    EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kVirtualRobotOID, entry, 148}));
    const auto& m = requests[0].message;
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 20), WordBytes({1026, 0x33, 9, id, 2}));
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 20, m.begin() + 52),
              WordBytes({11, 12, 13, 14, 21, 22, 23, 24}));
    for (uint32_t r = 2; r < 8; ++r) {
      EXPECT_EQ(std::vector<uint8_t>(m.begin() + 20 + 16 * r, m.begin() + 36 + 16 * r),
                WordBytes({1, 0, 0, 0}));
    }
    EXPECT_EQ(VirtualRobotProxy().ReleaseRequestId(id), StatusOk);
  }
}

TEST_F(VirtualRobotProxyTest, PostRecordsRefusesMoreThanEightRecords) {
  OPrimitiveRecord records[9] = {};
  int32_t id = 5;
  EXPECT_EQ(
      VirtualRobotProxy().PostRecords(OVirtualRobotProxy::RecordEntry7, {1, 1}, records, 9, &id),
      StatusTooLarge);
  EXPECT_TRUE(Requests().empty());
  // A refused post must leave no identifier in use, or repeated refusals would drain the table.
  EXPECT_EQ(requestIdTable.UsedCount(), 0);
}

TEST_F(VirtualRobotProxyTest, IdentifiersRunOutAndComeBackAfterAFailedSend) {
  int32_t id = 5;
  kernel.FailNext(KernelSlot::Send, -7);
  EXPECT_EQ(VirtualRobotProxy().PostData(1, {1, 1}, "ab", 2, &id), StatusFailed);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(requestIdTable.UsedCount(), 0);

  // Takes identifiers until Acquire reports -1, so that the next post finds none left.
  std::vector<int32_t> held;
  while (true) {
    int32_t taken = requestIdTable.Acquire();
    if (taken == -1) break;
    held.push_back(taken);
  }
  EXPECT_EQ(VirtualRobotProxy().PostData(1, {1, 1}, "ab", 2, &id), StatusNoFreeSlot);
  EXPECT_EQ(id, -1);
  for (int32_t taken : held) requestIdTable.Release(taken);
  EXPECT_EQ(requestIdTable.FreeCount(), 32);
}

// Seven header words fill bytes 0 to 27 and the data starts at byte 32, which leaves 192 of the
// 224 bytes for it. An identifier can be released once; the second release is refused.
TEST_F(VirtualRobotProxyTest, PostDataCarriesWordEntryIdentifierAndData) {
  int32_t id = 0;
  ASSERT_EQ(VirtualRobotProxy().PostData(77, {0x33, 9}, "abc", 3, &id), StatusOk);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kVirtualRobotOID, 10, 224}));
  const auto& m = requests[0].message;
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 28),
            WordBytes({1027, 1, 77, 0x33, 9, id, 3}));
  EXPECT_EQ(TextAt(m, 32), "abc");
  EXPECT_EQ(VirtualRobotProxy().ReleaseRequestId(id), StatusOk);
  EXPECT_EQ(VirtualRobotProxy().ReleaseRequestId(id), StatusUnknownRequest);
}

TEST_F(VirtualRobotProxyTest, ExchangeDataCopiesNoMoreThanTheMessagesHold) {
  // Plays the robot: it sets the status word to 0 and returns each data byte plus one, so the
  // answer can be traced to the request.
  kernel.OnRequest(kVirtualRobotOID, [](const testkit::Request& request, std::span<uint8_t> reply) {
    EXPECT_EQ(ReadWord(reply.data(), 2), 0xffffffffu);  // preset
    WriteWord(reply.data(), 1, 0);
    for (size_t i = 32; i < reply.size(); ++i)
      reply[i] = static_cast<uint8_t>(request.bytes[i] + 1);
    return 0;
  });
  std::vector<uint8_t> data(192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // The buffer is larger than the 192 data bytes of a reply; the bytes from 192 on must keep 0xee.
  std::vector<uint8_t> answer(300, 0xee);
  EXPECT_EQ(VirtualRobotProxy().ExchangeData(5, data.data(), 192, answer.data(), 300), StatusOk);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kVirtualRobotOID, 9, 224, 224}));
  EXPECT_EQ(std::vector<uint8_t>(requests[0].message.begin(), requests[0].message.begin() + 28),
            WordBytes({1027, 1, 5, -1, -1, 0, 192}));
  for (size_t i = 0; i < 192; ++i) ASSERT_EQ(answer[i], static_cast<uint8_t>(i + 1)) << i;
  for (size_t i = 192; i < 300; ++i) ASSERT_EQ(answer[i], 0xee) << i;

  kernel.ClearRecord();
  std::vector<uint8_t> tooMuch(193);
  EXPECT_EQ(VirtualRobotProxy().ExchangeData(5, tooMuch.data(), 193, nullptr, 0), StatusTooLarge);
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
