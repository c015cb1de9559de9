// The statistics and the live checks fed with tapped messages of the real layouts: what they
// count, what they summarise and when they warn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/control_messages.h"
#include "comm/data_messages.h"
#include "comm/protocol.h"
#include "host/stats/connection_checks.h"
#include "host/stats/run_statistics.h"
#include "host/stats/stats_table.h"
#include "runtime/kernel_abi.h"

namespace zemra::stats {
namespace {

constexpr OID kSubject = 0x105;
constexpr OID kObserver = 0x106;
constexpr int32_t kReadySelector = 9;
constexpr int32_t kNotifySelector = 5;
constexpr uint64_t kMs = 1'000'000;
// The connection that the Notify and Ready helpers below speak for; both must lead back to this
// key.
const ConnectionKey kKey{kSubject, kReadySelector, kObserver, kNotifySelector};

// A tapped message and the bytes it points to.
struct Tapped {
  // The message holds a view of this vector. Moving a Tapped keeps the buffer, but a copy's
  // message still views the original's bytes, so the original must outlive it. In the range-for
  // loops below the braced list does so.
  std::vector<uint8_t> bytes;
  kernel::TappedMessage message;
};

// Made in the order the kernel would have queued them.
Tapped Message(OID from, std::string_view fromName, OID to, std::string_view toName,
               int32_t selector, std::vector<uint8_t> bytes, uint64_t sentNs,
               uint64_t handlerNs = 0) {
  // Shared by all tests in the process, so numbers keep rising from one test to the next; the
  // tests rely on their order, not on their values.
  static uint64_t seq = 0;
  Tapped t{std::move(bytes), {}};
  // The view is taken from t.bytes after the move, since the parameter is empty by then. The
  // handler starts at the moment of sending and ends handlerNs later.
  t.message = {from,    to,    fromName, toName, selector,
               t.bytes, ++seq, sentNs,   sentNs, sentNs + handlerNs};
  return t;
}

template <class Layout>
std::vector<uint8_t> Bytes(const Layout& layout, size_t size) {
  // A size beyond the layout leaves zeros at the end, and a smaller one cuts the layout short.
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), &layout, std::min(size, sizeof layout));
  return bytes;
}

Tapped Notify(uint64_t sentNs, std::vector<uint32_t> sizes) {
  ORegionNotifyMessage n{};
  n.type = MsgNotify;
  n.subject = {kSubject, kReadySelector};
  // There must be no more sizes than the message has entries, as the loop below writes without a
  // check.
  n.dataCount = static_cast<int16_t>(sizes.size());
  // The last value is the region's size, which ReadConnectionMessage adds up; the tests do not
  // look at the others.
  for (size_t i = 0; i < sizes.size(); ++i) n.entries[i] = {1, 7, 0, sizes[i]};
  return Message(kSubject, "blinker", kObserver, "robot", kNotifySelector, Bytes(n, n.Length()),
                 sentNs);
}

Tapped Ready(uint64_t sentNs, uint32_t command = ReadySignal) {
  OReadyMessage r{};
  r.type = MsgReady;
  r.command = command;
  r.observer = {kObserver, kNotifySelector};
  // Sent from observer to subject, against the direction of Notify, and received on the subject's
  // ready selector.
  return Message(kObserver, "robot", kSubject, "blinker", kReadySelector, Bytes(r, r.Length()),
                 sentNs);
}

TEST(ConnectionMessageTest, ReadsBothProtocolsAndNothingElse) {
  std::optional<ConnectionMessage> notify = ReadConnectionMessage(Notify(0, {40, 60}).message);
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(notify->kind, ConnectionMessage::Kind::Notify);
  EXPECT_EQ(notify->key, kKey);
  EXPECT_EQ(notify->regions, 2u);
  EXPECT_EQ(notify->bytes, 100u);

  std::optional<ConnectionMessage> ready = ReadConnectionMessage(Ready(0).message);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->kind, ConnectionMessage::Kind::Ready);
  // The same key as the notify's, although sender and receiver have changed places.
  EXPECT_EQ(ready->key, kKey);
  EXPECT_EQ(ReadConnectionMessage(Ready(0, NotReadySignal).message)->kind,
            ConnectionMessage::Kind::NotReady);

  // Inline data and a region entry back to back in the other protocol's notify.
  ONotifyMessage v10{};
  v10.type = MsgNotifyV10;
  v10.subject = {kSubject, kReadySelector};
  v10.dataCount = 2;
  // The inline entry is three words long: its kind, the length 4 and four bytes of data. The
  // region entry therefore starts at byte 12, and the walk finds it only if it steps over the
  // inline data correctly.
  const uint32_t words[] = {InlineData, 4, 0x64636261, RegionData, 7, 0};
  std::memcpy(v10.data, words, sizeof words);
  v10.usedBytes = sizeof words;
  std::optional<ConnectionMessage> inlined = ReadConnectionMessage(
      Message(kSubject, "blinker", kObserver, "robot", kNotifySelector, Bytes(v10, v10.Length()), 0)
          .message);
  ASSERT_TRUE(inlined.has_value());
  EXPECT_EQ(inlined->regions, 1u);
  // Just the inline data: the region entry adds no bytes in this protocol.
  EXPECT_EQ(inlined->bytes, 4u);

  // A notify cut short counts only the entries that are there; a log message of type 262's
  // neighbour and a short message are no connection's.
  Tapped cut = Notify(0, {40, 60});
  // The head, one whole entry and four bytes of the second: (36 - 16) / 16 = 1, although dataCount
  // still says 2.
  cut.bytes.resize(16 + 16 + 4);
  // The view keeps its old length after the vector shrinks, so it has to be set again.
  cut.message.bytes = cut.bytes;
  EXPECT_EQ(ReadConnectionMessage(cut.message)->regions, 1u);
  cut.bytes.resize(14);  // not even its head
  cut.message.bytes = cut.bytes;
  EXPECT_FALSE(ReadConnectionMessage(cut.message));
  EXPECT_FALSE(ReadConnectionMessage(
      Message(kSubject, "blinker", 0x102, "OSystemLogger", 4, {12, 0, 0, 0, 0, 0, 0, 0}, 0)
          .message));
  EXPECT_FALSE(ReadConnectionMessage(
      Message(kSubject, "blinker", kObserver, "robot", kNotifySelector, {6, 1, 0, 0}, 0).message));
}

TEST(SummariseWaitsTest, LatencyAndNotReadyFromSendTimes) {
  struct Event {
    char kind;  // 'R' ready, 'N' notify
    uint64_t ns;
  };
  struct Case {
    const char* name;
    std::vector<Event> sent;  // in the order sent
    uint64_t now;
    uint64_t samples, p50, p99, max, longestNotReady;
  };
  // In the case with later answers the latencies are 5, 3 and 90, sorted 3, 5, 90: p50 is the
  // second and p99 the third. The waits run from 5 to 100, from 103 to 200 and from 290 to the
  // snapshot at 290, that is 95, 97 and 0, so the longest is 97.
  const Case cases[] = {
      {"nothing", {}, 100, 0, 0, 0, 0, 0},
      // Virtual time: each answer at the instant of its ready, the next ready 10 later.
      {"answered at once", {{'R', 0}, {'N', 0}, {'R', 10}, {'N', 10}}, 10, 2, 0, 0, 0, 10},
      {"answers come later",
       {{'R', 0}, {'N', 5}, {'R', 100}, {'N', 103}, {'R', 200}, {'N', 290}},
       290,
       3,
       5,
       90,
       90,
       97},
      // A second ready before the notify: the wait ran from the first.
      {"two readies, one notify", {{'R', 0}, {'R', 4}, {'N', 10}}, 10, 1, 10, 10, 10, 0},
      // A notify of data buffered before any ready answers nothing.
      {"notify first", {{'N', 0}, {'R', 30}, {'N', 30}}, 30, 1, 0, 0, 0, 30},
      // The last notify is still waiting for its ready at the snapshot.
      {"open wait", {{'R', 0}, {'N', 0}}, 7000, 1, 0, 0, 0, 7000},
  };
  for (const Case& c : cases) {
    // The expected values are the same for both orders, which holds only because SummariseWaits
    // sorts its input.
    for (bool reversed : {false, true}) {
      std::vector<SentAt> readies, notifies;
      // The sequence number comes from the place in the case, so a ready and a notify at the same
      // nanosecond keep their order even when the lists are reversed.
      for (size_t i = 0; i < c.sent.size(); ++i) {
        (c.sent[i].kind == 'R' ? readies : notifies).push_back({i + 1, c.sent[i].ns});
      }
      // The tap may hand them out in another order than they were sent.
      if (reversed) {
        std::reverse(readies.begin(), readies.end());
        std::reverse(notifies.begin(), notifies.end());
      }
      ConnectionStats out;
      SummariseWaits(readies, notifies, c.now, &out);
      const std::string name = std::string(c.name) + (reversed ? ", reversed" : "");
      EXPECT_EQ(out.readyToNotify.samples, c.samples) << name;
      EXPECT_EQ(out.readyToNotify.p50Ns, c.p50) << name;
      EXPECT_EQ(out.readyToNotify.p99Ns, c.p99) << name;
      EXPECT_EQ(out.readyToNotify.maxNs, c.max) << name;
      EXPECT_EQ(out.longestNotReadyNs, c.longestNotReady) << name;
    }
  }
}

TEST(SummariseWaitsTest, PercentilesAreNearestRank) {
  std::vector<SentAt> readies, notifies;
  for (uint64_t i = 0; i < 200; ++i) {
    readies.push_back({2 * i, i * 1000});
    // Latencies stay below the 1000 ns between readies, so each notify answers exactly one ready.
    notifies.push_back({2 * i + 1, i * 1000 + (i + 1)});  // latencies 1 to 200
  }
  ConnectionStats out;
  // The snapshot time of 0 lies before the last notify, so that open wait counts as zero and does
  // not wrap. For 200 samples the ranks are (10000 + 99) / 100 = 100 and (19800 + 99) / 100 = 198,
  // and the sample at rank n is n.
  SummariseWaits(readies, notifies, 0, &out);
  EXPECT_EQ(out.readyToNotify.p50Ns, 100u);
  EXPECT_EQ(out.readyToNotify.p99Ns, 198u);
  EXPECT_EQ(out.readyToNotify.maxNs, 200u);
}

TEST(RunStatisticsTest, CountsEveryMessageOfAConnectionAndOfEachObject) {
  RunStatistics stats;
  // Three messages go to the blinker and two to the robot. The last one is a not-ready signal,
  // which must count as a message but not as a ready.
  for (Tapped t : {Ready(0), Notify(0, {96, 96}), Ready(4096 * kMs), Notify(4096 * kMs, {96}),
                   Ready(8192 * kMs, NotReadySignal)}) {
    stats.OnMessage(t.message);
  }
  // Belongs to no connection, so it changes just the object totals. It is the one message here
  // with handler time, 3 ms.
  Tapped timer = Message(kKernelOID, "kernel", kObserver, "robot", 6, {1, 0, 0, 0}, 10, 3 * kMs);
  stats.OnMessage(timer.message);
  // Two reports for the same connection, of 2 items and then 1, must add up to 3.
  stats.OnDropped(
      {kSubject, "blinker", kReadySelector, kObserver, "robot", kNotifySelector, 2, 9000 * kMs});
  stats.OnDropped(
      {kSubject, "blinker", kReadySelector, kObserver, "robot", kNotifySelector, 1, 9100 * kMs});
  const StatsSnapshot s = stats.Snapshot(10'000 * kMs);
  ASSERT_EQ(s.connections.size(), 1u);
  const ConnectionStats& c = s.connections[0];
  EXPECT_EQ(c.subjectName, "blinker");
  EXPECT_EQ(c.observerName, "robot");
  EXPECT_EQ(c.notifies, 2u);
  EXPECT_EQ(c.readies, 2u);  // the not-ready signal is none
  EXPECT_EQ(c.regions, 3u);
  // Three regions of 96 bytes over the two notifies.
  EXPECT_EQ(c.bytes, 288u);
  EXPECT_EQ(c.dropped, 3u);
  // The not-ready signal at 8192 ms does not end the wait, which runs from the notify at 4096 ms
  // to the snapshot: 5904 ms.
  EXPECT_EQ(c.longestNotReadyNs, 10'000 * kMs - 4096 * kMs);
  ASSERT_EQ(s.objects.size(), 3u);  // kernel, blinker, robot by OID
  EXPECT_EQ(s.objects[0].name, "kernel");
  EXPECT_EQ(s.objects[0].messagesOut, 1u);
  EXPECT_EQ(s.objects[1].name, "blinker");
  EXPECT_EQ(s.objects[1].messagesIn, 3u);
  EXPECT_EQ(s.objects[1].messagesOut, 2u);
  // The two notifies and the kernel's message.
  EXPECT_EQ(s.objects[2].messagesIn, 3u);
  EXPECT_EQ(s.objects[2].handlerNs, 3 * kMs);

  const std::string table = FormatStatsTable(s);
  EXPECT_NE(table.find("blinker:9 -> robot:5"), std::string::npos) << table;
  EXPECT_NE(table.find("checks: 0 not joined, 0 stalled, 0 dropping"), std::string::npos) << table;
}

struct Warned {
  uint64_t timeNs;
  std::string line;
};

class ConnectionChecksTest : public ::testing::Test {
 protected:
  ConnectionChecks Checks(std::vector<ServicePair> pairs = {}) {
    // The callback holds this fixture and the counts live in stats_, so the checks must not
    // outlive the test. Several checks made in one test add to the same counts.
    return ConnectionChecks(
        std::move(pairs), kDefaultStallNs,
        [this](uint64_t t, const std::string& l) {
          warned_.push_back({t, l});
        },
        stats_.checks());
  }
  // The service manager's connect order for subject, answered by the observer with status.
  static void Join(ConnectionChecks& checks, const std::string& subject, int32_t status,
                   uint64_t timeNs) {
    // Filled with zeros and one byte longer than the name, so the name is terminated.
    std::vector<uint8_t> order(kConnectOrderNameOffset + subject.size() + 1, 0);
    const uint32_t head[] = {MsgConnect, CommandConnect, kSubject, 2};
    std::memcpy(order.data(), head, sizeof head);
    std::memcpy(order.data() + kConnectOrderNameOffset, subject.c_str(), subject.size());
    // OnReply reads the second word as the status: 0 means the observer accepted, anything else
    // that it refused.
    const uint32_t answer[] = {2, static_cast<uint32_t>(status)};
    const auto* reply = reinterpret_cast<const uint8_t*>(answer);
    // The reply views the local order and answer, which is enough because OnReply copies the name
    // it needs and keeps no view.
    checks.OnReply({kObserver, 0x101, "robot", "OServiceManager", 3, 1, order,
                    std::span<const uint8_t>(reply, sizeof answer), timeNs});
  }

  RunStatistics stats_;
  std::vector<Warned> warned_;
};

TEST_F(ConnectionChecksTest, AnObserverNotReadyPastTheThresholdIsStalledOnceAWait) {
  ConnectionChecks checks = Checks();
  // The first wait, from 0 to 4900 ms, is answered just inside the threshold; the second stays
  // open.
  for (Tapped t : {Ready(0), Notify(0, {96}), Ready(4900 * kMs), Notify(4900 * kMs, {96})}) {
    checks.OnMessage(t.message);
  }
  EXPECT_TRUE(warned_.empty());
  // Unrelated to the connection, but it moves the clock to 5001 ms after the last notify, which is
  // past the threshold.
  Tapped tick = Message(kKernelOID, "kernel", kObserver, "robot", 6, {1, 0, 0, 0}, 9901 * kMs);
  checks.OnMessage(tick.message);
  // Still the same wait, so the later time must not bring a second warning.
  tick.message.endNs = 9950 * kMs;
  checks.OnMessage(tick.message);
  ASSERT_EQ(warned_.size(), 1u);
  EXPECT_EQ(warned_[0].timeNs, 9901 * kMs);
  EXPECT_EQ(warned_[0].line,
            "warning: robot stalled: not ready for blinker since 4.900s, more than 5.000s");
  // Ready again, then a new wait that stalls too.
  for (Tapped t : {Ready(12'000 * kMs), Notify(12'000 * kMs, {96})}) checks.OnMessage(t.message);
  // Another 5001 ms after the last notify. The ready sent just before that notify had closed the
  // reported wait, so the new one may be said too.
  checks.Finish(17'001 * kMs);
  EXPECT_EQ(warned_.size(), 2u);
  EXPECT_EQ(stats_.checks()->stalled, 2u);
}

TEST_F(ConnectionChecksTest, AConnectionOfAnEndedObjectStallsNoMore) {
  ConnectionChecks checks = Checks();
  for (Tapped t : {Ready(0), Notify(0, {96})}) checks.OnMessage(t.message);
  // The end of the observer, told to a third object: OnMessage goes by the OID in the second word,
  // not by the receiver.
  const uint32_t ended[] = {0x7002, kObserver};
  Tapped told = Message(kKernelOID, "kernel", 0x101, "OServiceManager", 8,
                        {reinterpret_cast<const uint8_t*>(ended),
                         reinterpret_cast<const uint8_t*>(ended) + sizeof ended},
                        100 * kMs);
  checks.OnMessage(told.message);
  // Far past the threshold, so the open wait would be reported here had the end not removed it.
  checks.Finish(60'000 * kMs);
  EXPECT_TRUE(warned_.empty());
}

TEST_F(ConnectionChecksTest, PairsThatDidNotJoinAreSaidAtTheThresholdOrAtTheEnd) {
  // Two of these join, one is refused and one gets no reply at all; the last two must be warned
  // about in the order of this list.
  const std::vector<ServicePair> pairs = {
      {"A.S", "B.O"}, {"C.S", "D.O"}, {"E.S", "F.O"}, {"G.S", "H.O"}};
  {
    ConnectionChecks checks = Checks(pairs);
    Join(checks, "A.S", 0, 10 * kMs);
    Join(checks, "C.S", 19, 10 * kMs);  // refused: not joined
    // Earlier than the replies before it: events need not come in the order of their times.
    Join(checks, "G.S", 0, 4 * kMs);
    EXPECT_TRUE(warned_.empty());
    // Exactly at the threshold, which is enough for a pair to count as not joined, whereas a stall
    // needs one nanosecond more.
    Tapped tick = Message(kKernelOID, "kernel", kObserver, "robot", 6, {1, 0, 0, 0}, 5000 * kMs);
    checks.OnMessage(tick.message);
    // Says nothing further, because the pairs have already been judged.
    checks.Finish(60'000 * kMs);
  }
  ASSERT_EQ(warned_.size(), 2u);
  EXPECT_EQ(warned_[0].line, "warning: C.S -> D.O not joined after 5.000s");
  EXPECT_EQ(warned_[1].line, "warning: E.S -> F.O not joined after 5.000s");
  EXPECT_EQ(stats_.checks()->unjoined, 2u);

  warned_.clear();
  ConnectionChecks shortRun = Checks({{"A.S", "B.O"}});
  // The run ends before the threshold, so the verdict comes at the end and its text names no
  // waiting time.
  shortRun.Finish(1000 * kMs);
  ASSERT_EQ(warned_.size(), 1u);
  EXPECT_EQ(warned_[0].timeNs, 1000 * kMs);
  EXPECT_EQ(warned_[0].line, "warning: A.S -> B.O never joined");
}

// With no message to look at the clock, the checks name their next moment, and woken then they
// say what is due at it: a pair not joined at the threshold, a wait at one nanosecond past it.
TEST_F(ConnectionChecksTest, EachCheckIsDueAtItsOwnMomentAndSaidWhenWokenThere) {
  ConnectionChecks checks = Checks({{"A.S", "B.O"}, {"C.S", "D.O"}});
  EXPECT_EQ(checks.DueNs(), kDefaultStallNs);
  Join(checks, "A.S", 0, 10 * kMs);
  for (Tapped t : {Ready(0), Notify(4900 * kMs, {96})}) checks.OnMessage(t.message);
  // The open wait would stall at 9,900,000,001 ns, but the unjoined pair comes due earlier, at 5
  // s, and DueNs gives the nearer moment.
  EXPECT_EQ(checks.DueNs(), kDefaultStallNs) << "C.S has not joined";
  checks.OnClock(kDefaultStallNs);
  ASSERT_EQ(warned_.size(), 1u);
  EXPECT_EQ(warned_[0].timeNs, kDefaultStallNs);
  EXPECT_EQ(warned_[0].line, "warning: C.S -> D.O not joined after 5.000s");

  const uint64_t stalls = 4900 * kMs + kDefaultStallNs + 1;
  EXPECT_EQ(checks.DueNs(), stalls);
  // Exactly 5 s after the notify, which is not yet more than the threshold.
  checks.OnClock(stalls - 1);  // woken early: nothing yet
  EXPECT_EQ(warned_.size(), 1u);
  checks.OnClock(stalls);
  ASSERT_EQ(warned_.size(), 2u);
  EXPECT_EQ(warned_[1].timeNs, stalls);
  EXPECT_EQ(warned_[1].line,
            "warning: robot stalled: not ready for blinker since 4.900s, more than 5.000s");
  // The pairs have been judged and the wait is marked as said, so nothing is left to wake for.
  EXPECT_EQ(checks.DueNs(), std::nullopt) << "each said once";

  // A wait answered in time is due no more.
  for (Tapped t : {Ready(12'000 * kMs), Notify(12'000 * kMs, {96})}) checks.OnMessage(t.message);
  // The new ready and notify have opened a fresh wait, so there is a due time again.
  EXPECT_EQ(checks.DueNs(), 12'000 * kMs + kDefaultStallNs + 1);
  checks.OnMessage(Ready(13'000 * kMs).message);
  // The ready at 13 s is later than the notify, which closes the wait before it falls due.
  EXPECT_EQ(checks.DueNs(), std::nullopt);
  EXPECT_EQ(warned_.size(), 2u);
}

TEST_F(ConnectionChecksTest, ASubjectDroppingItemsIsSaidOnceAConnection) {
  ConnectionChecks checks = Checks();
  const kernel::TappedDrop drop{kSubject,        "blinker", kReadySelector, kObserver, "robot",
                                kNotifySelector, 1,         700 * kMs};
  checks.OnDropped(drop);
  // The same key again, so this one is neither said nor counted.
  checks.OnDropped(drop);
  kernel::TappedDrop other = drop;
  // Another entry of the same observer makes it a different connection, which gets its own warning
  // with the same text.
  other.observerSelector = 6;
  checks.OnDropped(other);
  ASSERT_EQ(warned_.size(), 2u);
  EXPECT_EQ(warned_[0].line, "warning: blinker drops items for robot: its buffer is full");
  EXPECT_EQ(warned_[0].timeNs, 700 * kMs);
  EXPECT_EQ(stats_.checks()->dropping, 2u);
}

}  // namespace
}  // namespace zemra::stats
