// How the trace and the problem lines name a message: by who sent it, whom it went to, the
// selector and the type word.
#include "host/kernel/message_names.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/link/host_services.h"
#include "runtime/wire.h"

namespace zemra::kernel {
namespace {

// Runs a table of messages through MessageName and compares each name with the expected text.
// Words builds the raw message from 32-bit words, so the type word under test is the first one and
// an empty list gives a message with no type at all. Rows that differ only in receiver, sender,
// selector or type pin down which of these decides the name.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  uint32_t i = 0;
  // The index handed to WriteWord counts words, not bytes, and so rises by one while the buffer
  // holds four bytes for each word.
  for (uint32_t word : words) WriteWord(bytes.data(), i++, word);
  return bytes;
}

TEST(MessageNamesTest, NamesFollowTheReceiverTheSenderTheSelectorAndTheType) {
  struct Case {
    const char* receiver;
    bool fromKernel;
    int32_t selector;
    std::vector<uint8_t> message;
    const char* expected;
  };
  // Several rows guard the order of the checks in MessageNameIn. Selector 2 with no bytes is still
  // FsClose, because a request is looked up before the message is called empty. Kernel selector 4
  // to FileSystemManager is past the lifecycle steps and barred from the file requests, so type
  // 1000 falls through to "type 1000".
  const Case cases[] = {
      {"OServiceManager", false, 4, Words({9, 0x100, 4}), "RegisterServiceEntry"},
      {"OServiceManager", false, 4, Words({12}), "MsgControl"},  // not a registration
      {"OServiceManager", false, 5, Words({4, 0x100}), "CleanUpServiceEntriesOf"},
      {"OServiceManager", false, 5, Words({9}), "type 9"},
      {"OServiceManager", false, 6, Words({0}), "Connect"},
      {"OServiceManager", false, 7, Words({0}), "Disconnect"},
      {"OServiceManager", true, 8, Words({kTimerMessageType, 1, 0, 0}), "Timer"},
      {"OServiceManager", true, 9, Words({kObjectEndedMessageType, 0x101}), "ObjectEnded"},
      {"OServiceManager", true, 1, Words({1, 1, 0}), "Start"},
      {"OVirtualRobot", false, 4, Words({1024}), "OpenPrimitive"},
      {"OVirtualRobot", false, 5, Words({1024}), "type 1024"},
      {"OVirtualRobot", false, 12, Words({262}), "MsgNotify"},
      {"lampPulser", false, 4, Words({1024}), "type 1024"},
      {"lampPulser", false, 4, Words({9}), "type 9"},
      {"OPowerManager", false, 7, Words({1031, 1}), "SetPowerSwitch"},
      {"OSystemLogger", false, 4, Words({12, 0, 1}), "LogMessage"},
      {"OSystemLogger", true, 2, Words({2, 2, 0}), "Stop"},
      {"lampPulser", false, 4, Words({12}), "MsgControl"},
      {"FileSystemManager", false, 1, Words({1}), "FsOpen"},
      {"FileSystemManager", false, 2, Words({}), "FsClose"},
      {"FileSystemManager", false, 3, Words({3}), "FsRead"},
      {"FileSystemManager", false, 4, Words({4}), "FsWrite"},
      {"FileSystemManager", false, 5, Words({5}), "FsStat"},
      {"FileSystemManager", false, 6, Words({6}), "FsSeek"},
      {"FileSystemManager", false, 7, Words({7}), "type 7"},
      {"FileSystemManager", true, 1, Words({1, 1, 0}), "Start"},
      {"FileSystemManager", true, 4, Words({1000}), "type 1000"},
      {"FileSystemManager", true, 7, Words({kObjectEndedMessageType, 0x101}), "ObjectEnded"},
      {"probe", true, 0, Words({}), "Initialize"},
      {"probe", false, 0, Words({}), "empty"},
      {"probe", false, 5, Words({kTimerMessageType}), "type 28673"},  // only the kernel's
      {"probe", false, 5, Words({kObjectEndedMessageType}), "type 28674"},
      {"probe", false, 4, Words({261}), "MsgReady"},
      {"probe", false, 4, Words({0xffff'ffff}), "type 4294967295"},  // the longest
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the test, so one run reports each failing row; the streamed
    // receiver, sender and selector tell which row it was.
    EXPECT_EQ(MessageName(c.receiver, c.fromKernel, c.selector, c.message), c.expected)
        << c.receiver << (c.fromKernel ? " from the kernel" : "") << " selector " << c.selector;
  }
}

}  // namespace
}  // namespace zemra::kernel
