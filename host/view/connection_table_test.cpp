// The connection table from the messages of a join, its data and its end, built as the
// communication library lays them out.
#include "host/view/connection_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comm/control_messages.h"
#include "comm/data_messages.h"
#include "comm/protocol.h"
#include "runtime/status.h"
#include "runtime/wire.h"

namespace zemra::view {
namespace {

constexpr OID kManager = 10, kSubject = 20, kObserver = 30;

// Lays the words out one after another and pads with zeros up to size: two words with size 156
// give 8 bytes of words and 148 zeros. Without a size the message is just as long as its words.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t size = 0) {
  std::vector<uint8_t> bytes(std::max(size, 4 * words.size()), 0);
  uint32_t i = 0;
  for (uint32_t w : words) WriteWord(bytes.data(), i++, w);
  return bytes;
}

// Four words make a head of 16 bytes, and the name follows with its terminator:
// "lampPulser.Command" adds 19 bytes, 35 in all.
std::vector<uint8_t> ConnectOrder(OID subject, const char* name) {
  std::vector<uint8_t> bytes = Words({MsgConnect, CommandConnect, subject, 4});
  bytes.insert(bytes.end(), name, name + std::strlen(name) + 1);
  return bytes;
}

template <class Layout>
std::vector<uint8_t> Bytes(const Layout& layout) {
  std::vector<uint8_t> bytes(sizeof layout);
  std::memcpy(bytes.data(), &layout, sizeof layout);
  return bytes;
}

// Only the size entry says how much data there is; no region exists, so the count must come from
// the message itself.
std::vector<uint8_t> RegionNotify(uint32_t regionBytes) {
  ORegionNotifyMessage notify{};
  notify.type = MsgNotify;
  notify.subject = {kSubject, 3};
  notify.dataCount = 1;
  notify.entries[0].size = regionBytes;
  return Bytes(notify);
}

// The data follows a small head inside the message, so usedBytes covers the head and the payload,
// while the head's second word holds the payload alone. That payload is what the table should
// count.
std::vector<uint8_t> InlineNotify(uint32_t inlined) {
  ONotifyMessage notify{};
  notify.type = MsgNotifyV10;
  notify.subject = {kSubject, 3};
  notify.dataCount = 1;
  notify.usedBytes = static_cast<int32_t>(kInlineDataHeadSize + inlined);
  WriteWord(notify.data, 0, InlineData);
  WriteWord(notify.data, 1, inlined);
  return Bytes(notify);
}

// The command is a parameter so that the same layout can say ready or not ready.
template <class Layout>
std::vector<uint8_t> Ready(uint32_t type, uint32_t command) {
  Layout ready{};
  ready.type = type;
  ready.command = command;
  ready.observer = {kObserver, 5};
  return Bytes(ready);
}

class ConnectionTableTest : public ::testing::Test {
 protected:
  // The names follow from the ids, and the table accepts a connect order only from
  // "OServiceManager", so passing kManager as sender is what makes an order count.
  bool Message(OID sender, OID receiver, const std::vector<uint8_t>& bytes, int32_t selector = 4) {
    auto name = [](OID oid) -> std::string_view {
      return oid == kManager ? "OServiceManager" : oid == kSubject ? "lampPulser" : "OVirtualRobot";
    };
    return table.OnMessage(
        {sender, receiver, name(sender), name(receiver), selector, bytes, 1, 0, 0, 0});
  }
  // from is the object that answers, here the subject, and request is the message it answers.
  bool Reply(OID from, OID to, const std::vector<uint8_t>& request,
             const std::vector<uint8_t>& reply) {
    return table.OnReply({from, to, "lampPulser", "OVirtualRobot", 3, 1, request, reply, 0});
  }
  void SetUp() override {
    table.NameObject(kManager, "OServiceManager");
    table.NameObject(kSubject, "lampPulser");
    table.NameObject(kObserver, "OVirtualRobot");
  }
  // EXPECT_EQ does not end the test, so an empty table yields a default row here instead of a read
  // past the end.
  ConnectionFigures Only() {
    const std::vector<ConnectionFigures> figures = table.Figures();
    EXPECT_EQ(figures.size(), 1u);
    return figures.empty() ? ConnectionFigures{} : figures[0];
  }
  ConnectionTable table;
};

TEST_F(ConnectionTableTest, AConnectOrderMakesAnUnjoinedConnectionAndTheSubjectsAnswerJoinsIt) {
  // The order goes from 10 to 30 and names subject 20, so the entry's key is (20, 30).
  EXPECT_TRUE(Message(kManager, kObserver, ConnectOrder(kSubject, "lampPulser.Command")));
  ConnectionFigures c = Only();
  EXPECT_EQ(c.subject, "lampPulser");
  EXPECT_EQ(c.observer, "OVirtualRobot");
  EXPECT_EQ(c.name, "lampPulser.Command");
  EXPECT_FALSE(c.joined);

  const std::vector<uint8_t> add = Words({MsgControl, ControlAddObserver, kObserver, 5}, 156);
  // The request alone changes nothing; only the subject's answer can join the connection.
  EXPECT_FALSE(Message(kObserver, kSubject, add));
  // Refused: still not joined; accepted: joined.
  EXPECT_FALSE(
      Reply(kSubject, kObserver, add, Words({MsgControlReply, StatusFailed, kSubject, 3, 4})));
  EXPECT_FALSE(Only().joined);
  EXPECT_TRUE(Reply(kSubject, kObserver, add, Words({MsgControlReply, StatusOk, kSubject, 3, 4})));
  EXPECT_TRUE(Only().joined);

  // The remove travels from observer to subject, so the table has to swap the ends to find (20,
  // 30) again.
  EXPECT_TRUE(Message(kObserver, kSubject, Words({MsgControl, ControlRemoveObserver}, 156)));
  EXPECT_FALSE(Only().joined);
}

TEST_F(ConnectionTableTest, CountsNotifiesReadiesAndTheBytesCarriedOfBothVersions) {
  Message(kManager, kObserver, ConnectOrder(kSubject, "c"));
  const struct {
    OID from, to;
    std::vector<uint8_t> bytes;
  } messages[] = {
      {kSubject, kObserver, RegionNotify(300)},
      {kObserver, kSubject, Ready<OReadyMessage>(MsgReady, ReadySignal)},
      {kSubject, kObserver, InlineNotify(5)},
      {kObserver, kSubject, Ready<OReadyMessageV10>(MsgReadyV10, ReadySignal)},
      {kObserver, kSubject, Ready<OReadyMessage>(MsgReady, NotReadySignal)},  // not a ready
      {kSubject, kObserver, Words({MsgStatusReply, 0})},                      // neither
  };
  // The results are not checked here, only the sums: the two notifies carry 300 and 5 bytes, which
  // makes 305, and the readies add none. The last two messages must leave every figure as it was.
  for (const auto& m : messages) Message(m.from, m.to, m.bytes);
  const ConnectionFigures c = Only();
  EXPECT_EQ(c.notifies, 2u);
  EXPECT_EQ(c.readies, 2u);
  EXPECT_EQ(c.bytes, 305u);
  EXPECT_TRUE(c.joined);  // data flowed
}

// The cut messages come from the manager to the observer, so the sender's name cannot be the
// reason an order is refused; only its length of 12 bytes can.
TEST_F(ConnectionTableTest, IgnoresShortAndForeignMessages) {
  const std::vector<uint8_t> cases[] = {
      {},                                             // empty
      {6, 0},                                         // half a word
      Words({MsgConnect, CommandConnect, kSubject}),  // an order cut before its name
      {15, 0, 0, 0, 1},                               // a notify cut in its head
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(Message(kManager, kObserver, cases[i])) << i;
  }
  // A connect order only counts from the service manager.
  EXPECT_FALSE(Message(kSubject, kObserver, ConnectOrder(kSubject, "x")));
  // An empty request has no command to read, so even an accepting reply joins nothing.
  EXPECT_FALSE(Reply(kSubject, kObserver, {}, Words({MsgControlReply, StatusOk, kSubject, 3, 4})));
  // Refused input must not leave an empty entry behind either.
  EXPECT_TRUE(table.Figures().empty());
}

TEST_F(ConnectionTableTest, ANameWithoutItsEndStopsAtTheMessagesEnd) {
  // The message is 19 bytes, a head of 16 and three letters, so the name has room for exactly 3
  // characters and no terminator to stop at.
  std::vector<uint8_t> order = Words({MsgConnect, CommandConnect, kSubject, 4});
  order.insert(order.end(), {'a', 'b', 'c'});
  EXPECT_TRUE(Message(kManager, kObserver, order));
  EXPECT_EQ(Only().name, "abc");
}

}  // namespace
}  // namespace zemra::view
