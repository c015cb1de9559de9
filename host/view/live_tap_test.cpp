// The live tap: messages and replies reach every live view decoded by name, and the connection
// table goes out at the flush, once per change.
#include "host/view/live_tap.h"

#include <gtest/gtest.h>

#include "comm/protocol.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace zemra::view {
namespace {

// Keeps copies in order of arrival, each table with the time it was sent under, so a test can
// check both how often and when the tap sent.
class RecordingLiveView : public LiveSink {
 public:
  void OnEvent(const ViewEvent&) override {}
  void Finish(uint64_t) override {}
  void OnMessageSeen(const MessageSeen& message) override { seen.push_back(message); }
  void OnConnections(uint64_t timeNs, const std::vector<ConnectionFigures>& table) override {
    tables.emplace_back(timeNs, table);
  }
  std::vector<MessageSeen> seen;
  std::vector<std::pair<uint64_t, std::vector<ConnectionFigures>>> tables;
};

// Every message gets the sequence number 1 and one time for all its time fields, so the start time
// that the tap reads is timeNs.
kernel::TappedMessage Tapped(OID sender, std::string_view senderName, OID receiver,
                             std::string_view receiverName, int32_t selector,
                             std::span<const uint8_t> bytes, uint64_t timeNs) {
  return {sender, receiver, senderName, receiverName, selector, bytes, 1, timeNs, timeNs, timeNs};
}

TEST(LiveTap, HandsEveryViewTheDecodedMessagesAndTheTableAtTheFlush) {
  RecordingLiveView a, b;
  LiveTap tap;
  tap.Add(&a);
  tap.Add(&b);
  uint8_t notify[256] = {};
  WriteWord(notify, 0, MsgNotify);
  uint8_t start[12] = {};
  tap.OnMessage(Tapped(kKernelOID, "kernel", 7, "lampPulser", 1, start, 5));
  // The sender of a notify is the connection's subject and the receiver its observer, which the
  // table's row is checked for below.
  tap.OnMessage(Tapped(7, "lampPulser", 8, "OVirtualRobot", 4, notify, 10));
  uint8_t status[8] = {2, 0, 0, 0};
  tap.OnReply({7, kKernelOID, "lampPulser", "kernel", 1, 1, start, status, 12});
  for (const RecordingLiveView* view : {&a, &b}) {
    ASSERT_EQ(view->seen.size(), 3u);
    EXPECT_EQ(view->seen[0].kind, "Start");
    EXPECT_EQ(view->seen[1].kind, "MsgNotify");
    EXPECT_EQ(view->seen[1].sender, "lampPulser");
    EXPECT_EQ(view->seen[1].size, 256u);
    EXPECT_EQ(view->seen[2].kind, "Start reply");
    EXPECT_TRUE(view->seen[2].reply);
    // The times here are 5 to 12 ns, far short of the tenth of a second, so the changed table is
    // only marked dirty.
    EXPECT_TRUE(view->tables.empty());  // not before the flush
  }
  tap.Flush();
  tap.Flush();  // nothing changed since
  for (const RecordingLiveView* view : {&a, &b}) {
    ASSERT_EQ(view->tables.size(), 1u);
    // The reply at 12 ns changed nothing in the table, so it did not move the tap's clock past 10.
    EXPECT_EQ(view->tables[0].first, 10u);  // when the notify changed it
    ASSERT_EQ(view->tables[0].second.size(), 1u);
    EXPECT_EQ(view->tables[0].second[0].subject, "lampPulser");
    EXPECT_EQ(view->tables[0].second[0].observer, "OVirtualRobot");
    EXPECT_EQ(view->tables[0].second[0].notifies, 1u);
  }
}

TEST(LiveTap, WhileMessagesFlowTheTableGoesOutEveryTenthOfASecondWithoutAFlush) {
  RecordingLiveView view;
  LiveTap tap;
  tap.Add(&view);
  uint8_t ready[72] = {};
  WriteWord(ready, 0, MsgReady);
  WriteWord(ready, 1, ReadySignal);
  // Sends 26 messages, at 0, 10, ... 250 ms. The first send is due at 100 ms because the tap
  // counts from 0, the next at 200 ms; the changes after that stay unsent, as nothing flushes.
  for (uint64_t ms = 0; ms <= 250; ms += 10) {
    // A ready runs from observer to subject, so the two objects swap places compared with a
    // notify.
    tap.OnMessage(Tapped(8, "OVirtualRobot", 7, "lampPulser", 5, ready, ms * 1'000'000));
  }
  ASSERT_EQ(view.tables.size(), 2u);  // at 100 and 200 ms
  EXPECT_EQ(view.tables[1].first, 200'000'000u);
  // The messages at 0 to 200 ms make 21, since the one that triggers the send is counted before
  // the figures are taken.
  EXPECT_EQ(view.tables[1].second[0].readies, 21u);
}

}  // namespace
}  // namespace zemra::view
