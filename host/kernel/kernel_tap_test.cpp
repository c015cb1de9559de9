// The tap of the direct road (host/link/tap_ring.h): with message sinks attached, messages go
// through the direct rings and still reach every sink, complete and in each sender's order;
// a tap that fills waits for the kernel, a tap that lies is dropped alone, and a step of the
// run's control runs exactly one message, of either road. The kernel's own mapping of each
// tap ring is found in this process's memory map.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include "host/kernel/core.h"
#include "host/kernel/kernel_test_support.h"
#include "host/kernel/run_control.h"
#include "host/link/doorbell.h"
#include "host/link/tap_ring.h"

namespace zemra::kernel {
namespace {

link::RingControl& Control(uint8_t* ring) {
  return *reinterpret_cast<link::RingControl*>(ring);
}

// What a sink was handed of one message, copied.
struct Seen {
  std::string sender;
  std::string receiver;
  int32_t selector;
  std::string text;  // a probe command's payload, without its line end
  uint64_t seq, sentNs, startNs, endNs;
  bool direct;
  bool call;
};

// What a sink was handed of one reply, copied.
struct SeenReply {
  std::string from;
  std::string to;
  int32_t selector;
  uint64_t seq;
  std::string request;  // the answered command's payload, without its line end
  std::vector<uint8_t> bytes;
  size_t messagesBefore;  // how many messages the sink had been handed before it
};

// A probe command's payload, without its line end.
std::string PayloadText(std::span<const uint8_t> command) {
  std::string text;
  if (command.size() > sizeof(probe::CommandHeader)) {
    text.assign(command.begin() + sizeof(probe::CommandHeader), command.end());
    if (!text.empty() && text.back() == '\n') text.pop_back();
  }
  return text;
}

class SeeingSink : public MessageSink {
 public:
  void OnMessage(const TappedMessage& m) override {
    const std::string text = PayloadText(m.bytes);
    const std::lock_guard<std::mutex> lock(mutex);
    seen.push_back({std::string(m.senderName), std::string(m.receiverName), m.selector, text, m.seq,
                    m.sentNs, m.startNs, m.endNs, m.direct,
                    (m.deliverFlags & link::kDeliverWantsReply) != 0});
    direct += m.direct ? 1 : 0;
    ++messages;
  }
  void OnReply(const TappedReply& r) override {
    const std::string request = PayloadText(r.request);
    const std::lock_guard<std::mutex> lock(mutex);
    replies.push_back({std::string(r.fromName), std::string(r.toName), r.selector, r.seq, request,
                       std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()), seen.size()});
  }
  std::vector<Seen> Copy() {
    const std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  std::mutex mutex;  // a test's thread counts while the loop feeds it
  std::vector<Seen> seen;
  std::vector<SeenReply> replies;
  std::atomic<uint64_t> direct = 0;
  std::atomic<uint64_t> messages = 0;
};

std::vector<uint8_t> Print(const std::string& text) {
  return Command(probe::kPrint, 0, 0, 0, probe::Text(text + "\n"));
}

// The numbers of what `sender` sent `receiver` as "<tag> <number>", in the order the sink got
// them, of either road or of the direct one only.
std::vector<uint32_t> NumbersFrom(const std::vector<Seen>& seen, const std::string& sender,
                                  const std::string& receiver, const std::string& tag,
                                  bool directOnly = false) {
  std::vector<uint32_t> numbers;
  for (const Seen& s : seen) {
    if (s.sender != sender || s.receiver != receiver || s.text.rfind(tag + " ", 0) != 0) continue;
    if (!directOnly || s.direct) numbers.push_back(std::stoul(s.text.substr(tag.size() + 1)));
  }
  return numbers;
}

// Every message of the tag reached the sink once, in the order it was sent, whichever road each
// took: the receiver runs one sender's messages in that order across both roads, and the sinks
// hear one receiver's messages in the order it ran them.
void ExpectComplete(const std::vector<Seen>& seen, const std::string& sender,
                    const std::string& receiver, const std::string& tag, uint32_t count) {
  std::vector<uint32_t> expected(count);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(NumbersFrom(seen, sender, receiver, tag), expected) << sender;
  EXPECT_FALSE(NumbersFrom(seen, sender, receiver, tag, true).empty()) << sender;
}

// Two senders at once, through their rings to one receiver (and now and then through the
// kernel): the sink and the trace get every message, named, numbered once, its times in order,
// and each sender's in the order it sent them.
TEST_F(KernelTest, TheSinksAndTheTraceSeeEveryDirectMessageInItsSendersOrder) {
  SeeingSink sink;
  KernelOptions options = Options();
  options.sinks = {&sink};
  options.traceFile = TempDir("trace") + "/trace.json";
  Start(options);
  const OID b = Load("probeB");
  struct Sender {
    std::string name;
    uint32_t count;
    uint32_t everyByKernel;
    OID oid = kNoOID;
  };
  std::vector<Sender> senders = {{"probeA", 600, 5}, {"probeC", 900, 0}};
  for (Sender& s : senders) {
    s.oid = Load(s.name);
    ASSERT_EQ(
        Word(Do(s.oid, probe::kSend, b, probe::kCommandSelector, 0, Print("opens " + s.name)), 0),
        kKernelOk);
  }
  kernel->RunUntilIdle();
  for (const Sender& s : senders) {
    ASSERT_EQ(
        kernel->Post(s.oid, probe::kCommandSelector,
                     Command(probe::kOrdered, b, s.count, s.everyByKernel, probe::Text(s.name))),
        kKernelOk);
  }
  kernel->RunUntilIdle();
  const std::vector<Seen> seen = sink.Copy();
  for (const Sender& s : senders) {
    ExpectComplete(seen, s.name, "probeB", s.name, s.count);
    EXPECT_EQ(Lines(console, "probeB: " + s.name + " "), Numbered(s.count)) << s.name;
  }
  EXPECT_GT(sink.direct.load(), senders[1].count / 2);  // they took the direct road
  std::set<uint64_t> numbers;
  for (const Seen& s : seen) {
    EXPECT_LE(s.sentNs, s.startNs) << s.sender << " " << s.text;
    EXPECT_LE(s.startNs, s.endNs) << s.sender << " " << s.text;
    EXPECT_TRUE(numbers.insert(s.seq).second) << "seq " << s.seq << " twice";
  }
  EXPECT_EQ(kernel->Problems(), std::vector<std::string>{});

  kernel.reset();  // the trace is written as the kernel goes
  const Json trace = Json::parse(testkit::ReadWholeFile(options.traceFile), nullptr, false);
  ASSERT_TRUE(trace.is_object());
  std::map<OID, size_t> commandsTo;  // from each sender to B
  for (const Json& event : trace["traceEvents"]) {
    if (event["ph"] != "X" || event["name"] != "type 1000") continue;
    if (event["args"]["receiver"] == b) ++commandsTo[event["args"]["sender"].get<OID>()];
    EXPECT_GE(event["dur"].get<double>(), 0);
  }
  for (const Sender& s : senders) EXPECT_EQ(commandsTo[s.oid], s.count + 1) << s.name;
}

// With a sink attached, Calls go through the direct rings too, and each reaches the sink as a
// Call (it wanted a reply) with its reply just before it: under its number, with the request's
// bytes and the reply's whole, however small the caller's buffer; a Call ended without a reply
// reaches it with none, as on the kernel's road.
TEST_F(KernelTest, DirectCallsReachTheSinksWithTheirRepliesCompleteAndInOrder) {
  SeeingSink sink;
  const auto [a, b] = StartCallRoad(sink, Print("opens"));
  constexpr uint32_t kCalls = 200;
  ASSERT_EQ(Word(Do(a, probe::kOrderedCalls, b, kCalls, 1, probe::Text("c")), 0), kKernelOk);
  std::vector<uint8_t> pattern(40);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i + 1);
  const CallResult cut = Do(a, probe::kCall, b, probe::kCommandSelector, 16,
                            Command(probe::kReplySized, 40, 0, 0, pattern));
  ASSERT_EQ(Word(cut, 0), kKernelOk);
  const CallResult none =
      Do(a, probe::kCall, b, probe::kCommandSelector, 16, Command(probe::kNoReply));
  ASSERT_EQ(Word(none, 0), kKernelPeerGone);
  kernel->RunUntilIdle();
  const std::lock_guard<std::mutex> lock(sink.mutex);
  std::vector<uint32_t> calls;
  std::map<uint64_t, const Seen*> bySeq;
  for (const Seen& m : sink.seen) {
    bySeq[m.seq] = &m;
    if (m.sender != "probeA" || m.receiver != "probeB" || m.text.rfind("c ", 0) != 0) continue;
    EXPECT_TRUE(m.direct) << m.text;
    EXPECT_TRUE(m.call) << m.text;
    calls.push_back(std::stoul(m.text.substr(2)));
  }
  std::vector<uint32_t> expected(kCalls);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(calls, expected);
  std::vector<uint32_t> answered;
  const std::vector<uint8_t> okAnswer(4, 0);
  size_t patternReplies = 0;
  for (const SeenReply& r : sink.replies) {
    if (r.to == "kernel") continue;
    EXPECT_EQ(r.from, "probeB");
    EXPECT_EQ(r.to, "probeA");
    EXPECT_EQ(r.selector, probe::kCommandSelector);
    ASSERT_EQ(bySeq.count(r.seq), 1u) << r.request;
    const Seen& answeredMessage = *bySeq[r.seq];
    // It carries the request it answers. A direct one is fed just before that message; on the
    // kernel's road (the Call that opens the road) the reply is fed as it is given, and the
    // caller's own message may end before the callee's does.
    EXPECT_EQ(answeredMessage.text, r.request);
    if (answeredMessage.direct) {
      ASSERT_LT(r.messagesBefore, sink.seen.size());
      EXPECT_EQ(sink.seen[r.messagesBefore].seq, r.seq) << r.request;
    }
    if (r.request.rfind("c ", 0) == 0) {
      EXPECT_EQ(r.bytes, okAnswer) << r.request;
      answered.push_back(std::stoul(r.request.substr(2)));
    } else if (r.request != "opens") {
      EXPECT_TRUE(answeredMessage.direct);
      EXPECT_EQ(r.bytes, pattern);  // whole, though the caller's buffer took 16
      ++patternReplies;
    }
  }
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(patternReplies, 1u);
  // The Call that ended without a reply: a Call, direct, answered by nobody.
  const auto unanswered = std::count_if(sink.seen.begin(), sink.seen.end(), [&](const Seen& m) {
    return m.sender == "probeA" && m.call && m.direct &&
           std::none_of(sink.replies.begin(), sink.replies.end(),
                        [&](const SeenReply& r) { return r.seq == m.seq; });
  });
  EXPECT_EQ(unanswered, 1);
  EXPECT_EQ(kernel->Problems(), std::vector<std::string>{});
}

// A sink slower than the receivers fills a tap: its host waits for the kernel to drain it
// (it asks for room, the ring's writer arm), and nothing is lost. It waits on the kernel, still
// in its direct entry: held past the watchdog's time, it is not ended for it.
TEST_F(KernelTest, AFullTapMakesItsHostWaitAndLosesNothing) {
  constexpr uint64_t kWatchdogNs = 3'000'000'000;
  class SlowSink final : public SeeingSink {
   public:
    void OnMessage(const TappedMessage& m) override {
      SeeingSink::OnMessage(m);
      if (!m.direct || waited) return;
      waited = true;
      // Held here until the receiver's host waits for room in its tap.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!sawFull && std::chrono::steady_clock::now() < limit) {
        sawFull = std::atomic_ref<uint32_t>(Control(tap).writerWaits).load() != 0;
        std::this_thread::yield();
      }
      if (sawFull) std::this_thread::sleep_for(std::chrono::nanoseconds(kWatchdogNs * 4 / 3));
    }
    uint8_t* tap = nullptr;
    bool waited = false;
    bool sawFull = false;
  } sink;
  KernelOptions options = Options();
  options.sinks = {&sink};
  options.watchdogNs = kWatchdogNs;
  Start(options);
  const OID b = Load("probeB");
  // The hold begins in the first drain that reads a direct record, however late the kernel
  // comes to it: that drain takes at most a tap's worth, so B's writer waits once B has
  // written twice a tap's worth at most. While the kernel is held, a sender's Send that finds
  // its ring full takes the kernel's road, where it waits undelivered, and B runs nothing of
  // that sender's past it; but each sender puts at least a ring's worth into its ring first, and
  // the senders' rings together hold more than two taps: each tap record is longer than the direct
  // record it stands for.
  constexpr uint32_t kSenders = 2 * link::kTapRingCapacity / link::kDirectRingCapacity + 1;
  std::vector<OID> senders;
  for (uint32_t i = 0; i < kSenders; ++i) {
    senders.push_back(Load("s" + std::to_string(i)));
    ASSERT_EQ(
        Word(Do(senders.back(), probe::kSend, b, probe::kCommandSelector, 0, Print("opens")), 0),
        kKernelOk);
  }
  kernel->RunUntilIdle();
  const std::vector<uint8_t*> taps = MappingsNamed("zemra-tap");
  ASSERT_EQ(taps.size(), 1u);
  sink.tap = taps[0];
  // Enough to fill a ring of the shortest of these records. A sender turns to the kernel's
  // road only once its ring holds a ring's worth of the longest ("p8 1170\n"), so what it may
  // send there stays within B's queue, with every sender's credit kept in it on top.
  constexpr uint32_t kHeaderBytes = sizeof(link::DirectRecordHeader) + sizeof(probe::CommandHeader);
  constexpr uint32_t kSends = link::kDirectRingCapacity / link::RingRecordBytes(kHeaderBytes) + 1;
  constexpr uint64_t kRingHoldsAtLeast =
      link::kDirectRingCapacity / link::RingRecordBytes(kHeaderBytes + 8) - 1;
  static_assert(kSenders * (kSends - kRingHoldsAtLeast + kSendCredit) < kMaxQueuedMessages);
  for (size_t i = 0; i < senders.size(); ++i) {
    ASSERT_EQ(
        kernel->Post(senders[i], probe::kCommandSelector,
                     Command(probe::kOrdered, b, kSends, 0, probe::Text("p" + std::to_string(i)))),
        kKernelOk);
  }
  kernel->RunUntilIdle();
  EXPECT_TRUE(sink.sawFull);
  const std::vector<Seen> seen = sink.Copy();
  for (size_t i = 0; i < senders.size(); ++i) {
    const std::string tag = "p" + std::to_string(i);
    ExpectComplete(seen, "s" + std::to_string(i), "probeB", tag, kSends);
    EXPECT_EQ(Lines(console, "probeB: " + tag + " "), Numbered(kSends)) << i;
  }
  EXPECT_TRUE(kernel->Problems().empty());
}

// A sink that holds the kernel lets B's tap gather direct Calls and their replies: B wakes the
// kernel once the tap passes half full (it takes the reader's arm, seen in the ring's words),
// and the next drain feeds what gathered in one go, each Call in order with its reply just
// before it and the bytes of both; once idle the kernel has armed the ring again.
TEST_F(KernelTest, ADrainOfManyRecordsKeepsTheirOrderAndRepliesAndHalfATapWakesTheKernel) {
  class HoldingSink final : public SeeingSink {
   public:
    void OnMessage(const TappedMessage& m) override {
      SeeingSink::OnMessage(m);
      if (!m.direct || tap == nullptr) return;
      link::RingControl& control = Control(tap);
      // Within one drain the tail stands: every record was read before the first was fed.
      tails.push_back(std::atomic_ref<uint64_t>(control.tail).load());
      if (held) return;
      held = true;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!wokenPastHalf && std::chrono::steady_clock::now() < limit) {
        const uint64_t unread = std::atomic_ref<uint64_t>(control.head).load() - tails.back();
        wokenPastHalf = unread > link::kTapRingCapacity / 2 &&
                        std::atomic_ref<uint32_t>(control.readerWaits).load() == 0;
        std::this_thread::yield();
      }
    }
    uint8_t* tap = nullptr;
    bool held = false;
    bool wokenPastHalf = false;
    std::vector<uint64_t> tails;  // at each direct message
  } sink;
  const auto [a, b] = StartCallRoad(sink, Print("opens"));
  kernel->RunUntilIdle();
  const std::vector<uint8_t*> taps = MappingsNamed("zemra-tap");
  ASSERT_EQ(taps.size(), 1u);
  auto armed = [&] { return std::atomic_ref<uint32_t>(Control(taps[0]).readerWaits).load() != 0; };
  EXPECT_TRUE(armed());
  sink.tap = taps[0];
  // Before the first drain the tap may fill (its writer waits there), and then half a tap
  // more must gather while the sink holds the kernel: a Call's two records take more than
  // kLeastCallBytes of the ring.
  constexpr uint32_t kLeastCallBytes = link::RingRecordBytes(sizeof(link::TapRecordHeader)) +
                                       link::RingRecordBytes(sizeof(link::TapReplyHeader));
  constexpr uint32_t kCalls = 2 * link::kTapRingCapacity / kLeastCallBytes;
  ASSERT_EQ(Word(Do(a, probe::kOrderedCalls, b, kCalls, 1, probe::Text("c")), 0), kKernelOk);
  kernel->RunUntilIdle();
  EXPECT_TRUE(sink.wokenPastHalf);
  EXPECT_TRUE(armed());
  size_t largestDrain = 0;
  for (size_t i = 0, run = 0; i < sink.tails.size(); ++i) {
    run = i > 0 && sink.tails[i] == sink.tails[i - 1] ? run + 1 : 1;
    largestDrain = std::max(largestDrain, run);
  }
  // Half a tap holds more than this many of these records.
  EXPECT_GT(largestDrain, link::kTapRingCapacity / 2 / 256);
  const std::lock_guard<std::mutex> lock(sink.mutex);
  std::vector<uint32_t> calls;
  for (size_t i = 0; i < sink.seen.size(); ++i) {
    const Seen& m = sink.seen[i];
    if (m.sender != "probeA" || m.text.rfind("c ", 0) != 0) continue;
    EXPECT_TRUE(m.direct && m.call) << m.text;
    calls.push_back(std::stoul(m.text.substr(2)));
  }
  std::vector<uint32_t> expected(kCalls);
  std::iota(expected.begin(), expected.end(), 0u);
  EXPECT_EQ(calls, expected);
  size_t answered = 0;
  for (const SeenReply& r : sink.replies) {
    if (r.request.rfind("c ", 0) != 0) continue;
    ASSERT_LT(r.messagesBefore, sink.seen.size()) << r.request;
    const Seen& call = sink.seen[r.messagesBefore];
    EXPECT_EQ(call.seq, r.seq) << r.request;
    EXPECT_EQ(call.text, r.request);
    EXPECT_EQ(r.from, "probeB");
    EXPECT_EQ(r.to, "probeA");
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(4, 0)) << r.request;
    ++answered;
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(kernel->Problems(), std::vector<std::string>{});
}

// Reply records scribbled into a tap (probe A is 0x100, B 0x101), then a Send's record from A
// when `thenSend`.
std::function<void(uint8_t*)> Replies(std::vector<link::TapReplyHeader> replies,
                                      bool thenSend = false) {
  return [=](uint8_t* tap) {
    link::RingWriter writer({tap, tap + link::kRingControlBytes, link::kTapRingCapacity});
    for (const link::TapReplyHeader& reply : replies) {
      ASSERT_TRUE(link::WriteTapReply(writer, reply, {}).ok());
    }
    const link::TapRecordHeader send{probe::kCommandSelector, 0x100, 2, 0, 1, 2, 3};
    if (thenSend) {
      ASSERT_TRUE(link::WriteTap(writer, send, false, {}).ok());
    }
  };
}
constexpr int32_t kCommand = probe::kCommandSelector;

// A tap whose ring, records or replies lie is dropped with one line: its host's direct messages
// still run, but go unseen; another receiver's tap goes on, and new senders to the liar take the
// kernel's road, which the sinks see.
TEST_F(KernelTest, ATapThatLiesIsDroppedAloneWithOneLine) {
  struct Case {
    const char* what;
    std::function<void(uint8_t* tap)> scribble;
    const char* why;
  } cases[] = {
      {"a head that splits a record",
       [](uint8_t* tap) {
         auto& control = Control(tap);
         std::atomic_ref<uint64_t>(control.head)
             .store(std::atomic_ref<uint64_t>(control.tail) + 12);
       },
       "bad ring: the head lies outside the ring"},
      {"a record from a sender without a ring to it",
       [](uint8_t* tap) {
         link::RingWriter writer({tap, tap + link::kRingControlBytes, link::kTapRingCapacity});
         const link::TapRecordHeader lie{probe::kCommandSelector, 0x7777, 2, 0, 1, 2, 3};
         ASSERT_TRUE(link::WriteTap(writer, lie, false, {}).ok());
       },
       "a sender without a ring to it"},
      {"a reply from another object", Replies({{kCommand, 0x7777, 0x100, 0, 2}}),
       "a reply from another object"},
      {"a reply to an object without a ring", Replies({{kCommand, 0x101, 0x7777, 0, 2}}),
       "a reply to an object without a ring"},
      {"two replies for one Call",
       Replies({{kCommand, 0x101, 0x100, 0, 2}, {kCommand, 0x101, 0x100, 0, 2}}),
       "a reply without its Call"},
      {"a reply before a Send", Replies({{kCommand, 0x101, 0x100, 0, 2}}, true),
       "a reply that is not its Call's"},
      {"a record whose length is not its own",
       [](uint8_t* tap) {
         link::RingWriter writer({tap, tap + link::kRingControlBytes, link::kTapRingCapacity});
         const link::TapRecordHeader lie{probe::kCommandSelector, 0x100, 2, 500, 1, 2, 3};
         ASSERT_TRUE(link::WriteTap(writer, lie, false, {}).ok());
       },
       "a length that is not its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeeingSink sink;
    KernelOptions options = Options();
    options.sinks = {&sink};
    Start(options);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    const OID c2 = Load("probeC");
    const OID d = Load("probeD");
    // B's tap is still empty: no direct message has run there yet.
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Print("opens")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    const std::vector<uint8_t*> taps = MappingsNamed("zemra-tap");
    ASSERT_EQ(taps.size(), 1u);
    c.scribble(taps[0]);
    EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);  // the kernel drains as it taps this
    ASSERT_EQ(Word(Do(a, probe::kSend, c2, probe::kCommandSelector, 0, Print("opens")), 0),
              kKernelOk);
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 3, 0, Print("a to b")), 0), kKernelOk);
    ASSERT_EQ(Word(Do(a, probe::kRepeatSend, c2, 3, 0, Print("a to c")), 0), kKernelOk);
    ASSERT_EQ(Word(Do(d, probe::kRepeatSend, b, 3, 0, Print("d to b")), 0), kKernelOk);
    kernel->RunUntilIdle();
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: a to b"), 3);
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: d to b"), 3);
    const std::vector<Seen> seen = sink.Copy();
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.text == "a to b"; }),
        0);
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.text == "a to c"; }),
        3);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const Seen& s) { return s.text == "d to b" && !s.direct; }),
              3);
    ASSERT_EQ(kernel->Problems().size(), 1u);
    EXPECT_EQ(kernel->Problems()[0], std::string("zemra: the tap of \"probeB\" is dropped (") +
                                         c.why + "): what its rings bring goes unseen");
    EXPECT_GE(sink.direct.load(), 3u);  // A's to C
    for (const OID oid : {a, b, c2, d}) EXPECT_EQ(Word(Do(oid, probe::kEcho), 0), kKernelOk);
    kernel.reset();
    console.clear();
  }
}

// A host that moves its tap's head a ring ahead of the tail as fast as the kernel moves the
// tail (every place of the ring holding one same well-formed record, of one moment) holds the
// kernel in no drain: each takes at most a ring's worth, and between two the kernel serves the
// others. The head stops once the kernel answered, or at many rings' worth, which the kernel
// must not wait for.
TEST_F(KernelTest, ATapThatNeverEmptiesHoldsNoDrainLongerThanARing) {
  SeeingSink sink;  // wants the bytes
  KernelOptions options = Options();
  options.sinks = {&sink};
  Start(options);
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Print("opens")), 0), kKernelOk);
  kernel->RunUntilIdle();
  const std::vector<uint8_t*> taps = MappingsNamed("zemra-tap");
  ASSERT_EQ(taps.size(), 1u);
  link::RingControl& control = Control(taps[0]);
  ASSERT_EQ(std::atomic_ref<uint64_t>(control.head).load(), 0u);
  constexpr uint32_t kRecordBytes = 64;
  static_assert(link::kTapRingCapacity % kRecordBytes == 0);
  const uint64_t t = static_cast<uint64_t>(link::MonotonicNs());
  const link::TapRecordHeader header{probe::kCommandSelector, a, 2, 16, t, t, t};
  const link::RingRecordHeader record{sizeof header + 16, link::kTapSendTag};
  static_assert(sizeof record + sizeof header + 16 == kRecordBytes);
  uint8_t* data = taps[0] + link::kRingControlBytes;
  for (uint32_t at = 0; at < link::kTapRingCapacity; at += kRecordBytes) {
    std::memset(data + at, 0, kRecordBytes);
    std::memcpy(data + at, &record, sizeof record);
    std::memcpy(data + at + sizeof record, &header, sizeof header);
  }
  constexpr uint64_t kBound = 64 * uint64_t{link::kTapRingCapacity};
  std::atomic<bool> answered = false;
  std::atomic<uint64_t> head = 0;
  std::atomic<uint64_t> looks = 0;
  std::thread flood([&] {
    while (!answered && head < kBound) {
      ++looks;
      head = std::atomic_ref<uint64_t>(control.tail).load() + link::kTapRingCapacity;
      std::atomic_ref<uint64_t>(control.head).store(head, std::memory_order_release);
    }
  });
  while (looks < 1000) std::this_thread::yield();  // the writer runs beside this thread
  const bool echoed = Word(Do(b, probe::kEcho), 0) == kKernelOk;
  const uint64_t headByThen = head;
  answered = true;
  flood.join();
  EXPECT_TRUE(echoed);
  EXPECT_LT(headByThen, kBound) << "the kernel answered only once the head stood";
  kernel->RunUntilIdle();
  EXPECT_EQ(kernel->Problems(), std::vector<std::string>{});
}

// A run that its control holds and steps, with a sink that sees every message.
class SteppedRunTest : public KernelTest {
 protected:
  void StartStepped() {
    KernelOptions options = Options();
    options.control = &control;
    options.sinks = {&control, &sink};
    Start(options);
  }
  // A's ring to B, opened by a message that prints `text`: the kernel's mapping of it.
  void OpenRing(OID a, OID b, const std::string& text) {
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Print(text)), 0), kKernelOk);
    kernel->RunUntilIdle();
    rings = MappingsNamed("zemra-direct");
    ASSERT_EQ(rings.size(), 1u);
  }

  RunControl control;
  SeeingSink sink;
  std::vector<uint8_t*> rings;
};

// Paused with direct messages waiting, a step to the next message runs at least one message
// (a direct one, or one of the sender's that the kernel handed over before them) and holds
// the run again at its end: the receiver's tail stands once more. (A few more may run before
// the hold: those another host began meanwhile, as on the kernel's road.)
TEST_F(SteppedRunTest, AStepToTheNextMessageEndsAtADirectOne) {
  StartStepped();
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  ASSERT_NO_FATAL_FAILURE(OpenRing(a, b, "p"));
  auto tail = [&] { return std::atomic_ref<uint64_t>(Control(rings[0]).tail).load(); };
  constexpr uint32_t kSends = 5000;
  std::atomic<bool> done = false;
  uint64_t messagesBefore = 0, messagesAfter = 0;
  bool heldAgain = false, stoodStill = false;
  // B stands while the pause takes hold, so that records still wait in its ring however fast
  // it drains them on a busy machine; it then ends the record it was in, and starts no other.
  const int receiver = kernel->Pid(b);
  std::thread key([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!link::RingHoldsRecords(rings[0], link::kDirectRingCapacity) &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    kill(receiver, SIGSTOP);
    control.Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop holds the run
    kill(receiver, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // B's record under way ends
    messagesBefore = sink.messages;
    control.StepMessage();
    while (!control.WantHeld() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    heldAgain = control.WantHeld();
    // The loop holds the run soon after: from then on the tail stands (a generous bound, for
    // a busy machine).
    const auto standLimit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stoodStill && std::chrono::steady_clock::now() < standLimit) {
      const uint64_t at = tail();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stoodStill = tail() == at;
    }
    messagesAfter = sink.messages;
    done = true;
    control.Resume();
  });
  ASSERT_EQ(kernel->Post(a, probe::kCommandSelector,
                         Command(probe::kRepeatSend, b, kSends, 0, Print("p"))),
            kKernelOk);
  while (!done) kernel->RunUntilIdle();
  key.join();
  kernel->RunUntilIdle();
  EXPECT_TRUE(heldAgain);
  EXPECT_GT(messagesAfter, messagesBefore);
  EXPECT_GT(sink.direct.load(), 0u);
  EXPECT_TRUE(stoodStill);
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: p"), kSends + 1);
}

// Steps of a paused run, each of which must run exactly one message: the sink's count grows by
// one, and then the run stands (the direct rings' tails stay put for a while; a generous bound
// for a busy machine). Runs the kernel's loop on this thread, the steps on another.
class Stepper {
 public:
  Stepper(std::unique_ptr<Kernel>& kernel, RunControl& control, SeeingSink& sink,
          std::vector<uint8_t*> rings)
      : kernel_(kernel), control_(control), sink_(sink), rings_(std::move(rings)) {}

  // Each step's count of messages, from `steps` steps of the run, paused by the caller.
  std::vector<uint64_t> Run(int steps) {
    std::vector<uint64_t> counts;
    std::atomic<bool> done = false;
    std::thread key([&] {
      Stand();
      for (int i = 0; i < steps; ++i) {
        const uint64_t before = sink_.messages;
        control_.StepMessage();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!control_.WantHeld() && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
        Stand();
        counts.push_back(sink_.messages - before);
      }
      done = true;
      control_.Resume();
    });
    while (!done) kernel_->RunUntilIdle();
    key.join();
    kernel_->RunUntilIdle();
    return counts;
  }

 private:
  uint64_t Tails() const {
    uint64_t sum = 0;
    for (uint8_t* ring : rings_) sum += std::atomic_ref<uint64_t>(Control(ring).tail).load();
    return sum;
  }
  // Until neither the tails nor the sink's count moved over 100 ms, for at most 10 s.
  void Stand() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const uint64_t tails = Tails(), messages = sink_.messages;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Tails() == tails && sink_.messages == messages) return;
      if (std::chrono::steady_clock::now() > limit) return;
    }
  }

  std::unique_ptr<Kernel>& kernel_;
  RunControl& control_;
  SeeingSink& sink_;
  std::vector<uint8_t*> rings_;
};

// Two senders fill their rings to two receivers while the run is paused, each sender's entry
// let go by a step of its own; then every step runs exactly one direct message, whichever
// receiver takes the step's token first (in real time), or the one the kernel gives the turn
// (in virtual time, where sinks keep the direct road too).
TEST_F(KernelTest, EachStepRunsExactlyOneMessageOfTwoSendersToTwoReceivers) {
  for (const bool virtualTime : {false, true}) {
    SCOPED_TRACE(virtualTime ? "virtual time" : "real time");
    RunControl control;
    SeeingSink sink;
    KernelOptions options = Options();
    options.virtualTime = virtualTime;
    options.control = &control;
    options.sinks = {&control, &sink};
    Start(options);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    const OID c = Load("probeC");
    const OID d = Load("probeD");
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Print("open")), 0),
              kKernelOk);
    ASSERT_EQ(Word(Do(d, probe::kSend, c, probe::kCommandSelector, 0, Print("open")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    const std::vector<uint8_t*> rings = MappingsNamed("zemra-direct");
    ASSERT_EQ(rings.size(), 2u);
    // Fewer than a ring holds: none of them takes the kernel's road.
    constexpr uint32_t kSends = 200;
    constexpr int kDirectSteps = 20;
    control.Pause();
    ASSERT_EQ(kernel->Post(a, probe::kCommandSelector,
                           Command(probe::kRepeatSend, b, kSends, 0, Print("a to b"))),
              kKernelOk);
    ASSERT_EQ(kernel->Post(d, probe::kCommandSelector,
                           Command(probe::kRepeatSend, c, kSends, 0, Print("d to c"))),
              kKernelOk);
    const uint64_t directBefore = sink.direct;
    Stepper stepper(kernel, control, sink, rings);
    const std::vector<uint64_t> counts = stepper.Run(2 + kDirectSteps);
    EXPECT_EQ(counts, std::vector<uint64_t>(2 + kDirectSteps, 1));
    // Every one of them ran on the direct road, once, the rest after the resume.
    EXPECT_EQ(sink.direct - directBefore, 2 * kSends);
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: a to b"), kSends);
    EXPECT_EQ(std::count(console.begin(), console.end(), "probeC: d to c"), kSends);
    kernel.reset();
    console.clear();
  }
}

// One sender's messages to one receiver on both roads: the one on the kernel's road, number 3,
// waits behind record 2 and is followed by record 4. Once record 2 has run, only a later
// record is left in the ring, and the next step runs number 3: every step runs one, in order.
TEST_F(SteppedRunTest, EachStepRunsOneOfASendersMessagesOnBothRoadsInItsOrder) {
  StartStepped();
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  ASSERT_NO_FATAL_FAILURE(OpenRing(a, b, "open"));
  control.Pause();
  // The second of three by the kernel's road (a SendForReply), the others through the ring.
  ASSERT_EQ(kernel->Post(a, probe::kCommandSelector,
                         Command(probe::kOrdered, b, 3, 2, probe::Text("mix"))),
            kKernelOk);
  Stepper stepper(kernel, control, sink, rings);
  const std::vector<uint64_t> counts = stepper.Run(4);
  EXPECT_EQ(counts, std::vector<uint64_t>(4, 1));
  const std::vector<Seen> seen = sink.Copy();
  EXPECT_EQ(NumbersFrom(seen, "probeA", "probeB", "mix"), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(NumbersFrom(seen, "probeA", "probeB", "mix", true), (std::vector<uint32_t>{0, 2}));
}

// With no direct road at all, a step hands out one message of the kernel's road, though two
// receivers could each take one.
TEST_F(KernelTest, EachStepRunsExactlyOneMessageOfTheKernelsRoad) {
  RunControl control;
  SeeingSink sink;
  KernelOptions options = Options();
  options.control = &control;
  options.sinks = {&control, &sink};
  options.directRoad = false;
  Start(options);
  const OID b = Load("probeB");
  const OID c = Load("probeC");
  constexpr int kEach = 4;
  control.Pause();
  for (int i = 0; i < kEach; ++i) {
    for (const OID oid : {b, c}) {
      ASSERT_EQ(kernel->Post(oid, probe::kCommandSelector, Print("kernel " + std::to_string(i))),
                kKernelOk);
    }
  }
  Stepper stepper(kernel, control, sink, {});
  const std::vector<uint64_t> counts = stepper.Run(2 * kEach);
  EXPECT_EQ(counts, std::vector<uint64_t>(2 * kEach, 1));
  EXPECT_EQ(sink.direct.load(), 0u);
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: kernel 3"), 1);
}

}  // namespace

}  // namespace zemra::kernel
