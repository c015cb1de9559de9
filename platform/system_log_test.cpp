/*
 * Checks where a log line ends up and what it looks like there, using the simulated kernel's
 * record for sent messages and captured standard output for printed ones. Whether the kernel knows
 * an "OSystemLogger", and under which OID, selects the path a test takes. Several tests log more
 * than once to show what is kept between calls.
 */
#include "platform/system_log.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/platform_test_support.h"

namespace {

using namespace platform_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class SystemLogTest : public PlatformTest {};

TEST_F(SystemLogTest, LoggerPresentGetsOne256ByteMessageWithOwnOidPriorityAndText) {
  kernel.AddObject("OSystemLogger", kLoggerOID);
  EXPECT_EQ(SystemLog(1, "%s : %s %d", "A()", "B", 5), StatusOk);

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args, (std::vector<int64_t>{kLoggerOID, 4, 256, 8}));
  const auto& m = requests[0].message;
  ASSERT_EQ(m.size(), 256u);
  EXPECT_EQ(Word(m, 0), 12);
  EXPECT_EQ(static_cast<OID>(Word(m, 1)), testkit::kOwnOID);
  EXPECT_EQ(Word(m, 2), 1);
  EXPECT_EQ(TextAt(m, 12), "A() : B 5");
  // "A() : B 5" has 9 characters, so its terminator is at byte 21.
  EXPECT_EQ(m[12 + 9], 0);
}

TEST_F(SystemLogTest, LoggerAbsentPrintsLocallyByPriority) {
  kernel.SetOwnOID(0xabcd);
  struct Case {
    int32_t priority;
    const char* printed;
  };
  // -3 is negative yet gets the prefix: the plain forms belong to -1 and -2 alone, not to negative
  // priorities in general.
  const Case cases[] = {
      {1, "[oid:0000abcd,prio:1] A() : B 5\n"},
      {-3, "[oid:0000abcd,prio:-3] A() : B 5\n"},
      {-1, "A() : B 5\n"},
      {-2, "A() : B 5"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    OStatus status = SystemLog(c.priority, "%s : %s %d", "A()", "B", 5);
    EXPECT_EQ(GetCapturedStdout(), c.printed) << c.priority;
    EXPECT_EQ(status, StatusFailed);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SystemLogTest, SystemPrintPrintsTheTextAsItIs) {
  CaptureStdout();
  SystemPrint("%d-%s", 7, "x");
  EXPECT_EQ(GetCapturedStdout(), "7-x");
}

TEST_F(SystemLogTest, LongTextIsCutTo243Characters) {
  kernel.AddObject("OSystemLogger", kLoggerOID);
  const std::string text(300, 'x');
  SystemLog(1, "%s", text.c_str());
  auto requests = Requests();
  const auto& m = requests.at(0).message;
  // 243 characters from byte 12 end at byte 254, which leaves byte 255 for the terminator.
  EXPECT_EQ(TextAt(m, 12), text.substr(0, 243));
  EXPECT_EQ(m[255], 0);

  // The next, shorter text carries nothing of this one behind its terminator.
  SystemLog(1, "ab");
  requests = Requests();
  const auto& next = requests.at(1).message;
  EXPECT_EQ(TextAt(next, 12), "ab");
  // "ab" occupies bytes 12 and 13, so the 242 bytes from 14 on must be zero.
  EXPECT_EQ(std::count(next.begin() + 14, next.end(), 0), 256 - 14);
}

TEST_F(SystemLogTest, LoggerThatLogsPrintsLocallyAndSucceeds) {
  // Registering the logger under the caller's own OID makes the caller the logger.
  kernel.AddObject("OSystemLogger", testkit::kOwnOID);
  CaptureStdout();
  EXPECT_EQ(SystemLog(1, "hello"), StatusOk);
  EXPECT_EQ(GetCapturedStdout(), "[oid:00001000,prio:1] hello\n");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SystemLogTest, LoggerIsLookedUpAgainUntilFoundThenKept) {
  CaptureStdout();
  EXPECT_EQ(SystemLog(1, "first"), StatusFailed);
  GetCapturedStdout();
  kernel.AddObject("OSystemLogger", kLoggerOID);
  EXPECT_EQ(SystemLog(1, "second"), StatusOk);
  EXPECT_EQ(SystemLog(1, "third"), StatusOk);
  // The first call's lookup fails and the second's succeeds; the third call uses the kept OID.
  EXPECT_EQ(kernel.CallsTo(KernelSlot::FindObjectByName).size(), 2u);
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_EQ(TextAt(Requests()[1].message, 12), "third");
}

TEST_F(SystemLogTest, FailedCallFailsAndPrintsNothing) {
  kernel.AddObject("OSystemLogger", kLoggerOID);
  // The lookup still succeeds, so this is the path where the line is neither delivered nor
  // printed.
  kernel.FailNext(KernelSlot::Call, -7);
  CaptureStdout();
  EXPECT_EQ(SystemLog(1, "lost"), StatusFailed);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(SystemLogTest, UnknownOwnOidSendsMinusOneAndAsksAgainNextTime) {
  kernel.AddObject("OSystemLogger", kLoggerOID);
  // Fails a single query. The first message goes out with kNoOID, and since that is not taken as
  // an answer, the second call asks again.
  kernel.FailNext(KernelSlot::GetOwnOID, -3);
  SystemLog(1, "one");
  SystemLog(1, "two");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(static_cast<OID>(Word(requests[0].message, 1)), kNoOID);
  EXPECT_EQ(static_cast<OID>(Word(requests[1].message, 1)), testkit::kOwnOID);
}

}  // namespace
