/*
 * Sends raw log messages to the logger through the scripted kernel and compares the replies and
 * the captured standard output with what is expected. The sender passed to DeliverTo is separate
 * from the one written into the message, so a test can make the two differ. The fixture resets the
 * kernel and runs the startup before a test.
 */
#include "host/sysobj/logger/system_logger.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/system_log.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stdout_capture.h"

namespace zemra::sysobj {
namespace {

// The text starts at byte 12, after three words, and is cut at 244 bytes, the rest of the 256. A
// text of that full length leaves no zero behind it.
std::vector<uint8_t> LogMessage(uint32_t type, OID sender, int32_t priority,
                                const std::string& text) {
  std::vector<uint8_t> bytes(256, 0);
  WriteWord(bytes.data(), 0, type);
  WriteWord(bytes.data(), 1, sender);
  WriteWord(bytes.data(), 2, static_cast<uint32_t>(priority));
  std::memcpy(bytes.data() + 12, text.data(), std::min<size_t>(text.size(), 244));
  return bytes;
}

std::vector<uint8_t> Reply(uint32_t status) {
  std::vector<uint8_t> bytes(8);
  WriteWord(bytes.data(), 0, 2);
  WriteWord(bytes.data(), 1, status);
  return bytes;
}

class SystemLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel.Reset();
    const uint32_t record[1] = {4096};
    ASSERT_TRUE(kernel.RunStartup(record));
  }
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
};

TEST_F(SystemLoggerTest, PrintsEachMessageWithItsTrueSenderAndPriority) {
  testkit::StdoutCapture capture;
  // The sender field claims another object; the line names the one that sent it.
  testkit::Delivery d =
      kernel.DeliverTo(kLoggerLogSelector, LogMessage(12, 0x99, 1, "A() : B 5"), 0x60);
  EXPECT_EQ(d.replies.at(0), Reply(0));
  // The line end becomes '?' like the other two control characters and is then stripped from the
  // end, so two '?' remain of three.
  d = kernel.DeliverTo(kLoggerLogSelector, LogMessage(12, 0x60, -2, "bell\a and \x1b[2J\n"), 0x60);
  EXPECT_EQ(d.replies.at(0), Reply(0));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"0x60 [1] A() : B 5", "0x60 [-2] bell? and ?[2J"}));
}

TEST_F(SystemLoggerTest, TextWithoutTerminatorStopsAtItsField) {
  testkit::StdoutCapture capture;
  std::vector<uint8_t> message = LogMessage(12, 0x60, 1, std::string(244, 'x'));
  kernel.DeliverTo(kLoggerLogSelector, message, 0x60);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], "0x60 [1] " + std::string(244, 'x'));
}

TEST_F(SystemLoggerTest, OtherMessageTypesAreRefused) {
  testkit::StdoutCapture capture;
  testkit::Delivery d = kernel.DeliverTo(kLoggerLogSelector, LogMessage(11, 0x60, 1, "x"), 0x60);
  EXPECT_EQ(d.replies.at(0), Reply(StatusWrongMessage));
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace zemra::sysobj
