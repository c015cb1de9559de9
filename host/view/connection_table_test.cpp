// The connection table from the messages of a join, its data and its end, built as the
// communication library lays them out.
#include "host/view/connection_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comm/control_messages.h"
#include "comm/protocol.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace zemra::view {
namespace {

constexpr OID kManager = 10, kSubject = 20, kObserver = 30;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t size = 0) {
  std::vector<uint8_t> bytes(std::max(size, 4 * words.size()), 0);
  uint32_t i = 0;
  for (uint32_t w : words) WriteWord(bytes.data(), i++, w);
  return bytes;
}

std::vector<uint8_t> ConnectOrder(OID subject, const char* name) {
  std::vector<uint8_t> bytes = Words({MsgConnect, CommandConnect, subject, 4});
  bytes.insert(bytes.end(), name, name + std::strlen(name) + 1);
  return bytes;
}

class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.NameObject(kManager, "OServiceManager");
    table.NameObject(kSubject, "lampPulser");
    table.NameObject(kObserver, "OVirtualRobot");
  }
  ConnectionFigures Only() {
    const std::vector<ConnectionFigures> figures = table.Figures();
    EXPECT_EQ(figures.size(), 1u);
    return figures.empty() ? ConnectionFigures{} : figures[0];
  }
  ConnectionTable table;
};

TEST_F(ConnectionTableTest, AConnectOrderMakesAnUnjoinedConnectionAndTheSubjectsAnswerJoinsIt) {
  EXPECT_TRUE(table.OnMessage(kManager, kObserver, "OServiceManager",
                              ConnectOrder(kSubject, "lampPulser.Command")));
  ConnectionFigures c = Only();
  EXPECT_EQ(c.subject, "lampPulser");
  EXPECT_EQ(c.observer, "OVirtualRobot");
  EXPECT_EQ(c.name, "lampPulser.Command");
  EXPECT_FALSE(c.joined);

  const std::vector<uint8_t> add = Words({MsgControl, ControlAddObserver, kObserver, 5}, 156);
  EXPECT_FALSE(table.OnMessage(kObserver, kSubject, "OVirtualRobot", add));
  // Refused: still not joined; accepted: joined.
  EXPECT_FALSE(table.OnReply(kSubject, kObserver, add,
                             Words({MsgControlReply, StatusFailed, kSubject, 3, 4})));
  EXPECT_FALSE(Only().joined);
  EXPECT_TRUE(
      table.OnReply(kSubject, kObserver, add, Words({MsgControlReply, StatusOk, kSubject, 3, 4})));
  EXPECT_TRUE(Only().joined);

  EXPECT_TRUE(table.OnMessage(kObserver, kSubject, "OVirtualRobot",
                              Words({MsgControl, ControlRemoveObserver}, 156)));
  EXPECT_FALSE(Only().joined);
}

TEST_F(ConnectionTableTest, CountsNotifiesAndReadiesOfBothVersionsWithTheirBytes) {
  table.OnMessage(kManager, kObserver, "OServiceManager", ConnectOrder(kSubject, "c"));
  const struct {
    OID from, to;
    uint32_t type;
    size_t size;
  } messages[] = {
      {kSubject, kObserver, MsgNotify, 256},    {kObserver, kSubject, MsgReady, 72},
      {kSubject, kObserver, MsgNotifyV10, 100}, {kObserver, kSubject, MsgReadyV10, 20},
      {kSubject, kObserver, MsgStatusReply, 8},  // neither: not counted
  };
  for (const auto& m : messages) table.OnMessage(m.from, m.to, "", Words({m.type}, m.size));
  const ConnectionFigures c = Only();
  EXPECT_EQ(c.notifies, 2u);
  EXPECT_EQ(c.readies, 2u);
  EXPECT_EQ(c.bytes, 256u + 72 + 100 + 20);
  EXPECT_TRUE(c.joined);  // data flowed
}

TEST_F(ConnectionTableTest, IgnoresShortAndForeignMessages) {
  const std::vector<uint8_t> cases[] = {
      {},                                             // empty
      {6, 0},                                         // half a word
      Words({MsgConnect, CommandConnect, kSubject}),  // an order cut before its name
      ConnectOrder(kSubject, "x"),                    // not from the service manager: below
  };
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    EXPECT_FALSE(table.OnMessage(kManager, kObserver, "OServiceManager", cases[i])) << i;
  }
  EXPECT_FALSE(table.OnMessage(kSubject, kObserver, "lampPulser", cases[3]));
  EXPECT_FALSE(
      table.OnReply(kSubject, kObserver, {}, Words({MsgControlReply, StatusOk, kSubject, 3, 4})));
  EXPECT_TRUE(table.Figures().empty());
}

TEST_F(ConnectionTableTest, ANameWithoutItsEndStopsAtTheMessagesEnd) {
  std::vector<uint8_t> order = Words({MsgConnect, CommandConnect, kSubject, 4});
  order.insert(order.end(), {'a', 'b', 'c'});
  EXPECT_TRUE(table.OnMessage(kManager, kObserver, "OServiceManager", order));
  EXPECT_EQ(Only().name, "abc");
}

}  // namespace
}  // namespace zemra::view
