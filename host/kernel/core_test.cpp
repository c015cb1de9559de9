// The kernel's core in one process: each object is played by the test through the far end of
// an in-memory channel, speaking the same frames as an object host.
#include "host/kernel/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/link/led_states.h"
#include "host/link/memory_channel.h"

namespace zemra::kernel {
namespace {

struct Frame {
  link::FrameHeader header{};
  std::vector<uint8_t> payload;
};

// What an object holds beyond the message it handles: handed ahead to its host, then queued.
std::vector<const QueuedMessage*> Held(Core& core, OID oid) {
  std::vector<const QueuedMessage*> held;
  for (const QueuedMessage& m : core.Get(oid)->ahead) held.push_back(&m);
  for (const QueuedMessage& m : core.Get(oid)->queue) held.push_back(&m);
  return held;
}

class CoreHarness {
 public:
  // Real time by default: every free object gets its next message, so that several can be in
  // the middle of one. Under virtual time one object runs at a time.
  explicit CoreHarness(bool virtualTime = false, view::ViewSink* view = nullptr)
      : core_(Options(virtualTime, view)) {}
  explicit CoreHarness(CoreOptions options) : core_(std::move(options)) {}

  // An object that has finished start-up.
  OID Add(const std::string& name, link::Rights rights = link::kRightNone) {
    auto [kernelEnd, hostEnd] = link::MakeMemoryChannelPair();
    const OID oid = core_.Add(name, false, rights, MakeChannelLink(kernelEnd.get()));
    ends_[oid] = {std::move(kernelEnd), std::move(hostEnd)};
    Ask<link::Op::FinishStartup>(oid);
    EXPECT_EQ(Answer(oid).value_or(Frame{}).header.result, kKernelOk);
    return oid;
  }

  // The object sends a request; the core handles everything that follows from it.
  template <link::Op op>
  void Ask(OID who, const typename link::OpTraits<op>::Args& args = {},
           const std::vector<uint8_t>& payload = {}) {
    Request<op>(link::FrameKind::Request, who, args, payload);
  }
  // The same as a Tell (frames.h): no answer is due.
  template <link::Op op>
  void Tell(OID who, const typename link::OpTraits<op>::Args& args = {},
            const std::vector<uint8_t>& payload = {}) {
    Request<op>(link::FrameKind::Tell, who, args, payload);
  }
  template <link::Op op>
  void Request(link::FrameKind kind, OID who, const typename link::OpTraits<op>::Args& args,
               const std::vector<uint8_t>& payload) {
    link::FrameHeader header{static_cast<uint32_t>(kind), static_cast<uint32_t>(op), 0, 0, {}};
    link::StoreWords(header.args, args);
    ends_.at(who).host->Send(
        link::MakeFrame(header, payload.data(), static_cast<uint32_t>(payload.size())));
    Pump();
  }
  // The object handles a message of the kernel's, and goes on handling it.
  void Busy(OID who) {
    EXPECT_EQ(core_.Post(who, 4, std::vector<uint8_t>{0}), kKernelOk);
    Pump();
    EXPECT_TRUE(Delivered(who));
  }
  void EndEntry(OID who) {
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::EntryDone), 0, 0, 0, {}};
    ends_.at(who).host->Send(link::MakeFrame(header, nullptr, 0));
    Pump();
  }
  void Call(OID who, OID target) { Ask<link::Op::Call>(who, {target, 4, 64}, {1, 2, 3, 4}); }

  // An object still in start-up (FinishStartup not yet asked).
  OID AddLoading(const std::string& name) {
    auto [kernelEnd, hostEnd] = link::MakeMemoryChannelPair();
    const OID oid = core_.Add(name, false, link::kRightNone, MakeChannelLink(kernelEnd.get()));
    ends_[oid] = {std::move(kernelEnd), std::move(hostEnd)};
    return oid;
  }

  // The next frame the object got, if any.
  std::optional<Frame> Next(OID who) {
    link::Channel& host = *ends_.at(who).host;
    if (!link::Readable(host)) return std::nullopt;
    std::vector<uint8_t> bytes;
    int fd = -1;
    if (!host.Receive(&bytes, &fd)) return std::nullopt;
    if (fd >= 0) close(fd);
    Frame frame;
    const uint8_t* payload = nullptr;
    EXPECT_TRUE(link::ParseFrame(bytes, &frame.header, &payload));
    frame.payload.assign(payload, payload + frame.header.payloadSize);
    return frame;
  }
  // The answer to the object's request: its next frame, which must be a Response.
  std::optional<Frame> Answer(OID who) {
    std::optional<Frame> frame = Next(who);
    if (frame && frame->header.kind != static_cast<uint32_t>(link::FrameKind::Response)) {
      ADD_FAILURE() << "frame kind " << frame->header.kind << " where an answer was due";
      return std::nullopt;
    }
    return frame;
  }
  // A message was delivered to the object.
  bool Delivered(OID who) {
    std::optional<Frame> frame = Next(who);
    return frame && frame->header.kind == static_cast<uint32_t>(link::FrameKind::Deliver);
  }

  void Pump() {
    for (bool moved = true; moved;) {
      core_.FireDueTimers();
      core_.Dispatch();
      moved = false;
      for (auto& [oid, end] : ends_) {
        while (link::Readable(*end.kernel)) {
          std::vector<uint8_t> frame;
          int fd = -1;
          if (!end.kernel->Receive(&frame, &fd)) break;
          core_.OnFrame(oid, frame, fd);
          moved = true;
        }
      }
    }
  }

  void Crash(OID who) {
    core_.ObjectEnded(who, {ProcessEnd::Kind::Signalled, 9});
    Pump();
  }

  Core& core() { return core_; }

 private:
  static CoreOptions Options(bool virtualTime, view::ViewSink* view) {
    CoreOptions options;
    options.virtualTime = virtualTime;
    if (view != nullptr) options.views.push_back(view);
    return options;
  }
  struct Ends {
    std::unique_ptr<link::Channel> kernel;
    std::unique_ptr<link::Channel> host;
  };
  Core core_;
  std::map<OID, Ends> ends_;
};

// Keeps what the tap shows of each reply, copied while the tap's views are valid.
class ReplyRecorder : public MessageSink {
 public:
  struct Seen {
    OID from;
    OID to;
    std::string fromName;
    std::string toName;
    std::vector<uint8_t> bytes;
  };
  void OnMessage(const TappedMessage&) override {}
  void OnReply(const TappedReply& reply) override {
    seen.push_back({reply.from, reply.to, std::string(reply.fromName), std::string(reply.toName),
                    std::vector<uint8_t>(reply.bytes.begin(), reply.bytes.end())});
  }
  std::vector<Seen> seen;
};

// Names longer than a string keeps in place, so that a view of a freed name is caught.
TEST(CoreTap, ATappedReplyNamesItsReplierAndItsWaiter) {
  ReplyRecorder recorder;
  CoreOptions options;
  options.sinks = {&recorder};
  CoreHarness h(std::move(options));
  const std::string callerName = "the caller, named at some length";
  const std::string calleeName = "the callee, named at some length too";
  const OID caller = h.Add(callerName);
  const OID callee = h.Add(calleeName);
  ASSERT_EQ(h.core().Post(caller, 4, std::vector<uint8_t>{0}), kKernelOk);
  h.Pump();
  ASSERT_TRUE(h.Delivered(caller));
  h.Call(caller, callee);
  ASSERT_TRUE(h.Delivered(callee));
  h.Tell<link::Op::Reply>(callee, {}, {9, 8});
  EXPECT_FALSE(h.Next(callee).has_value());  // a Reply is one-way
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].from, callee);
  EXPECT_EQ(recorder.seen[0].to, caller);
  EXPECT_EQ(recorder.seen[0].fromName, calleeName);
  EXPECT_EQ(recorder.seen[0].toName, callerName);
  EXPECT_EQ(recorder.seen[0].bytes, (std::vector<uint8_t>{9, 8}));
}

// A subject's report of dropped items reaches the sinks with both ends named; no items is no
// report.
TEST(CoreTap, DroppedItemsReachTheSinksNamedByBothEnds) {
  struct DropRecorder : MessageSink {
    void OnMessage(const TappedMessage&) override {}
    void OnReply(const TappedReply&) override {}
    void OnDropped(const TappedDrop& drop) override {
      seen.push_back(std::string(drop.subjectName) + ":" + std::to_string(drop.subjectSelector) +
                     " -> " + std::string(drop.observerName) + ":" +
                     std::to_string(drop.observerSelector) + " " + std::to_string(drop.count));
    }
    std::vector<std::string> seen;
  } recorder;
  CoreOptions options;
  options.sinks = {&recorder};
  CoreHarness h(std::move(options));
  const OID subject = h.Add("subject");
  const OID observer = h.Add("observer");
  h.Ask<link::Op::DroppedItems>(subject, {5, observer, 12, 3});
  EXPECT_EQ(h.Answer(subject).value_or(Frame{}).header.result, kKernelOk);
  h.Ask<link::Op::DroppedItems>(subject, {5, observer, 12, 0});
  EXPECT_EQ(h.Answer(subject).value_or(Frame{}).header.result, kKernelBadArgument);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"subject:5 -> observer:12 3"}));
}

// Keeps what the tap shows for a replay: each message's regions, each operation's answer.
class ReplayTap : public MessageSink {
 public:
  struct Message {
    OID receiver;
    uint64_t seq;
    std::vector<std::pair<ORegionHandle, size_t>> regions;  // handle, size
  };
  struct Operation {
    OID oid;
    std::string operation;
    int32_t result;
    uint32_t word0;
    uint64_t seq;
  };
  void OnMessage(const TappedMessage& m) override {
    Message seen{m.receiver, m.seq, {}};
    for (const TappedRegion& r : m.regions) seen.regions.emplace_back(r.handle, r.bytes.size());
    messages.push_back(seen);
  }
  void OnReply(const TappedReply&) override {}
  void OnObjectEnded(const TappedEnd& end) override { ends.emplace_back(end.oid, end.expected); }
  bool WantsRegions() const override { return true; }
  void OnOperation(const TappedOperation& o) override {
    operations.push_back({o.oid, std::string(o.operation), o.result, o.words[0], o.seq});
  }
  std::vector<Message> messages;
  std::vector<Operation> operations;
  std::vector<std::pair<OID, bool>> ends;
};

TEST(CoreTap, AMessageHandsOverTheRegionsItNamesThatItsReceiverMayMap) {
  ReplayTap tap;
  CoreOptions options;
  options.sinks = {&tap};
  CoreHarness h(std::move(options));
  const OID owner = h.Add("owner");
  const OID receiver = h.Add("receiver");
  uint32_t handles[3];
  for (uint32_t& handle : handles) {
    h.Ask<link::Op::NewSharedMemoryRegion>(owner, {16, 2});
    const Frame made = h.Answer(owner).value_or(Frame{});
    ASSERT_EQ(made.header.result, kKernelOk);
    handle = made.header.args[0];
  }
  h.Ask<link::Op::AllowToAttachMemoryRegion>(owner, {handles[0], 1, 0, 0});
  ASSERT_EQ(h.Answer(owner).value_or(Frame{}).header.result, kKernelOk);
  // The receiver's own region, a region it may not map and no region at all go unrecorded.
  h.Ask<link::Op::NewSharedMemoryRegion>(receiver, {8, 2});
  const uint32_t own = h.Answer(receiver).value_or(Frame{}).header.args[0];
  ASSERT_EQ(h.core().Post(owner, 4, std::vector<uint8_t>{0}), kKernelOk);
  h.Pump();
  ASSERT_TRUE(h.Delivered(owner));
  std::vector<uint8_t> words(16);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t word = std::vector<uint32_t>{handles[0], handles[1], own, 0x7777}[i];
    std::memcpy(words.data() + 4 * i, &word, 4);
  }
  words.push_back(0);  // a short tail is no word
  h.Ask<link::Op::Send>(owner, {receiver, 5}, words);
  ASSERT_EQ(h.Answer(owner).value_or(Frame{}).header.result, kKernelOk);
  ASSERT_TRUE(h.Delivered(receiver));
  h.Ask<link::Op::GetOwnOID>(receiver);
  ASSERT_EQ(h.Answer(receiver).value_or(Frame{}).header.result, kKernelOk);
  h.EndEntry(receiver);
  h.EndEntry(owner);

  ASSERT_EQ(tap.messages.size(), 2u);
  const ReplayTap::Message& handed = tap.messages[0];
  EXPECT_EQ(handed.receiver, receiver);
  EXPECT_EQ(handed.regions, (std::vector<std::pair<ORegionHandle, size_t>>{{handles[0], 16}}));
  EXPECT_TRUE(tap.messages[1].regions.empty());

  // Every answer, with its first word: the handles made, the OID asked for, and the message
  // being handled when it was asked.
  std::vector<std::string> names;
  for (const ReplayTap::Operation& o : tap.operations) names.push_back(o.operation);
  EXPECT_EQ(names, (std::vector<std::string>{"FinishStartup", "FinishStartup",
                                             "NewSharedMemoryRegion", "NewSharedMemoryRegion",
                                             "NewSharedMemoryRegion", "AllowToAttachMemoryRegion",
                                             "NewSharedMemoryRegion", "Send", "GetOwnOID"}));
  EXPECT_EQ(tap.operations[2].word0, handles[0]);
  EXPECT_EQ(tap.operations[2].seq, 0u);
  const ReplayTap::Operation& ownOid = tap.operations.back();
  EXPECT_EQ(ownOid.oid, receiver);
  EXPECT_EQ(ownOid.word0, receiver);
  EXPECT_EQ(ownOid.seq, handed.seq);

  // A refusal is an answer as well; an end that nobody asked for is a crash.
  h.Ask<link::Op::HostNow>(receiver);
  EXPECT_EQ(h.Answer(receiver).value_or(Frame{}).header.result, kKernelAccessDenied);
  EXPECT_EQ(tap.operations.back().operation, "HostNow");
  EXPECT_EQ(tap.operations.back().result, kKernelAccessDenied);
  h.Crash(receiver);
  EXPECT_EQ(tap.ends, (std::vector<std::pair<OID, bool>>{{receiver, false}}));
}

// The Deliver names the true sender and whether it waits for a reply, so that the object host
// answers GetMessageSender and Reply itself; a Reply that it would have refused is dropped by
// the core without an answer and resolves nothing.
TEST(CoreFrames, ADeliverSaysWhoSentAndWhetherAReplyIsDueAndARefusedReplyIsDropped) {
  struct Case {
    const char* what;
    bool call;    // a Call from the sender, else a Send
    int replies;  // Replies asked before the entry ends
  } cases[] = {{"a call replied once", true, 1},
               {"a call replied twice", true, 2},
               {"a send replied", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplyRecorder recorder;
    CoreOptions options;
    options.sinks = {&recorder};
    CoreHarness h(std::move(options));
    const OID sender = h.Add("sender");
    const OID receiver = h.Add("receiver");
    h.Busy(sender);
    if (c.call) {
      h.Call(sender, receiver);
    } else {
      h.Ask<link::Op::Send>(sender, {receiver, 4}, {1});
      EXPECT_EQ(h.Answer(sender).value_or(Frame{}).header.result, kKernelOk);
    }
    std::optional<Frame> deliver = h.Next(receiver);
    ASSERT_TRUE(deliver.has_value());
    ASSERT_EQ(deliver->header.kind, static_cast<uint32_t>(link::FrameKind::Deliver));
    const auto words = link::LoadWords<link::DeliverWords>(deliver->header.args);
    EXPECT_EQ(words.selector, 4);
    EXPECT_EQ(words.sender, sender);
    EXPECT_EQ(words.flags, c.call ? link::kDeliverWantsReply : 0u);
    for (int i = 0; i < c.replies; ++i) {
      h.Tell<link::Op::Reply>(receiver, {}, {static_cast<uint8_t>(7 + i)});
      EXPECT_FALSE(h.Next(receiver).has_value()) << "reply " << i << " answered";
    }
    h.EndEntry(receiver);
    ASSERT_EQ(recorder.seen.size(), c.call ? 1u : 0u);
    if (c.call) {
      std::optional<Frame> answer = h.Answer(sender);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->header.result, kKernelOk);
      EXPECT_EQ(answer->payload, std::vector<uint8_t>{7});  // the first reply, not the second
    }
    EXPECT_TRUE(h.core().Problems().empty());
  }
}

// Send credit: a Send in turn earns further Sends one way to its target, each taken without an
// answer while credit lasts; a one-way Send that no credit covers is dropped, and so is one
// to a target that has gone or to a lifecycle selector. Room for the credit is kept in the
// target's queue: another sender meets the queue's limit that much earlier.
TEST(CoreSendCredit, ASendEarnsOneWaySendsThatTheTargetsQueueKeepsRoomFor) {
  struct Case {
    const char* what;
    bool earn;         // a Send in turn first
    int32_t selector;  // of the one-way Sends
    bool targetEnds;   // the target ends between the two
    uint32_t oneWay;   // one-way Sends sent
    size_t queued;     // messages in the target's queue afterwards, the first included
  } cases[] = {
      {"credit spent", true, 4, false, kSendCredit, 1 + kSendCredit},
      {"beyond the credit", true, 4, false, kSendCredit + 3, 1 + kSendCredit},
      {"no credit earned", false, 4, false, 3, 0},
      {"a lifecycle selector", true, 2, false, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHarness h;
    const OID sender = h.Add("sender");
    const OID busy = h.Add("busy");
    ASSERT_EQ(h.core().Post(busy, 4, std::vector<uint8_t>{0}), kKernelOk);
    h.Pump();
    ASSERT_TRUE(h.Delivered(busy));  // busy handles it for the whole case: its queue only grows
    h.Busy(sender);
    if (c.earn) {
      h.Ask<link::Op::Send>(sender, {busy, 4}, {1});
      std::optional<Frame> answer = h.Answer(sender);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->header.result, kKernelOk);
      EXPECT_EQ(link::LoadWords<link::SendWords>(answer->header.args).credit, kSendCredit);
    }
    for (uint32_t i = 0; i < c.oneWay; ++i) {
      h.Tell<link::Op::Send>(sender, {busy, c.selector}, {2});
    }
    EXPECT_FALSE(h.Next(sender).has_value());  // nothing answered a Tell
    EXPECT_EQ(Held(h.core(), busy).size(), c.queued);
    EXPECT_EQ(h.core().Get(busy)->reserved,
              c.earn ? kSendCredit - std::min(c.oneWay, kSendCredit) : 0u)
        << "room kept for the credit left";
  }
}

TEST(CoreSendCredit, CreditDiesWithItsTargetAndCountsAgainstTheQueuesLimit) {
  CoreHarness h;
  const OID sender = h.Add("sender");
  const OID other = h.Add("other");
  const OID busy = h.Add("busy");
  h.Busy(busy);
  for (OID who : {sender, other}) {
    h.Busy(who);
  }
  h.Ask<link::Op::Send>(sender, {busy, 4}, {1});
  ASSERT_EQ(h.Answer(sender).value_or(Frame{}).header.result, kKernelOk);
  // The other sender fills what is left: the room kept for the credit is not its.
  size_t taken = 0;
  for (;; ++taken) {
    h.Ask<link::Op::Send>(other, {busy, 4}, {3});
    std::optional<Frame> answer = h.Answer(other);
    ASSERT_TRUE(answer.has_value());
    if (answer->header.result != kKernelOk) {
      EXPECT_EQ(answer->header.result, kKernelLimit);
      break;
    }
    const uint32_t credit = link::LoadWords<link::SendWords>(answer->header.args).credit;
    ASSERT_LE(credit, kSendCredit);
    ASSERT_LT(taken, kMaxQueuedMessages);
  }
  EXPECT_EQ(h.core().Get(busy)->queue.size() + h.core().Get(busy)->reserved, kMaxQueuedMessages);
  // The first sender's credit is still good to the last Send.
  for (uint32_t i = 0; i < kSendCredit; ++i) {
    h.Tell<link::Op::Send>(sender, {busy, 4}, {2});
  }
  const size_t full = Held(h.core(), busy).size();
  h.core().Unload(busy);
  h.Tell<link::Op::Send>(sender, {busy, 4}, {2});
  EXPECT_FALSE(h.Next(sender).has_value());
  EXPECT_EQ(Held(h.core(), busy).size(), full) << "a one-way Send to an unloading target";
  EXPECT_TRUE(h.core().Problems().empty());
}

// A Batch is its frames in order, each as if it had come alone; one that overruns the batch
// (a piece of a header too), or a batch inside it, ends the batch with an error instead.
TEST(CoreFrames, ABatchIsItsFramesInOrderAndAMalformedOneEndsWithAnError) {
  auto frame = [](link::FrameKind kind, link::Op op, std::vector<uint32_t> args,
                  std::vector<uint8_t> payload) {
    link::FrameHeader header{static_cast<uint32_t>(kind), static_cast<uint32_t>(op), 0, 0, {}};
    for (size_t i = 0; i < args.size(); ++i) header.args[i] = args[i];
    return link::MakeFrame(header, payload.data(), static_cast<uint32_t>(payload.size()));
  };
  auto batch = [](std::vector<std::vector<uint8_t>> frames, int overrun) {
    std::vector<uint8_t> inner;
    for (const auto& f : frames) inner.insert(inner.end(), f.begin(), f.end());
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Batch), 0, 0, 0, {}};
    std::vector<uint8_t> bytes =
        link::MakeFrame(header, inner.data(), static_cast<uint32_t>(inner.size()));
    if (overrun != 0)
      bytes[sizeof header + 12] += static_cast<uint8_t>(overrun);  // first inner size
    return bytes;
  };
  CoreHarness h;
  const OID a = h.Add("a");
  const OID b = h.Add("b");
  ASSERT_EQ(h.core().Post(a, 4, std::vector<uint8_t>{0}), kKernelOk);
  ASSERT_EQ(h.core().Post(b, 4, std::vector<uint8_t>{0}), kKernelOk);
  h.Pump();
  ASSERT_TRUE(h.Delivered(a));
  ASSERT_TRUE(h.Delivered(b));            // b stays busy: a's messages wait in its queue, in order
  h.Ask<link::Op::Send>(a, {b, 4}, {1});  // earns credit
  ASSERT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelOk);
  h.core().OnFrame(a, batch({frame(link::FrameKind::Tell, link::Op::Send, {b, 4}, {2}),
                             frame(link::FrameKind::Tell, link::Op::Send, {b, 4}, {3}),
                             frame(link::FrameKind::Request, link::Op::GetOwnOID, {}, {})},
                            0));
  std::optional<Frame> own = h.Answer(a);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(link::LoadWords<link::OidWords>(own->header.args).oid, a);
  EXPECT_FALSE(h.Next(a).has_value());  // one answer: the Tells got none
  std::vector<uint8_t> firsts;
  for (const QueuedMessage* m : Held(h.core(), b)) firsts.push_back(m->bytes.at(0));
  EXPECT_EQ(firsts, (std::vector<uint8_t>{1, 2, 3}));

  h.core().OnFrame(a, batch({frame(link::FrameKind::Tell, link::Op::Send, {b, 4}, {4})}, 9));
  EXPECT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelBadArgument);
  h.core().OnFrame(
      a, batch({batch({frame(link::FrameKind::Tell, link::Op::Send, {b, 4}, {5})}, 0)}, 0));
  EXPECT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelBadArgument);
  std::vector<uint8_t> torn = batch({}, 0);  // a batch that holds part of a header only
  torn.insert(torn.end(), {1, 2, 3});
  torn[12] = 3;
  h.core().OnFrame(a, torn);
  EXPECT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelBadArgument);
  EXPECT_EQ(Held(h.core(), b).size(), 3u) << "nothing of a refused batch";
}

// An object ended at a request of a batch is heard no more: what follows that request in the
// batch, or comes after it, is not taken, although its process may not have gone yet.
TEST(CoreFrames, NothingAfterTheRequestAtWhichAFaultEndsAnObjectCounts) {
  std::vector<OID> ended;
  CoreOptions options;
  options.faults = {{"a", "GetOwnOID", 1}};
  options.endObject = [&](OID oid) { ended.push_back(oid); };
  CoreHarness h(std::move(options));
  const OID a = h.Add("a");
  const OID b = h.Add("b");
  h.Busy(b);  // what a sends waits in b's queue, where the test can see it
  h.Ask<link::Op::Send>(a, {b, 4}, {1});  // earns credit for one-way Sends
  ASSERT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelOk);
  auto frame = [](link::FrameKind kind, link::Op op, std::vector<uint32_t> args,
                  std::vector<uint8_t> payload) {
    link::FrameHeader header{static_cast<uint32_t>(kind), static_cast<uint32_t>(op), 0, 0, {}};
    for (size_t i = 0; i < args.size(); ++i) header.args[i] = args[i];
    return link::MakeFrame(header, payload.data(), static_cast<uint32_t>(payload.size()));
  };
  std::vector<uint8_t> inner;
  for (const auto& f : {frame(link::FrameKind::Request, link::Op::GetOwnOID, {}, {}),
                        frame(link::FrameKind::Tell, link::Op::Send, {b, 4}, {2})}) {
    inner.insert(inner.end(), f.begin(), f.end());
  }
  const link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Batch), 0, 0, 0, {}};
  h.core().OnFrame(a, link::MakeFrame(header, inner.data(), static_cast<uint32_t>(inner.size())));
  h.core().OnFrame(a, frame(link::FrameKind::Request, link::Op::Send, {b, 4}, {3}));
  EXPECT_EQ(ended, std::vector<OID>{a});
  EXPECT_FALSE(h.Next(a).has_value()) << "an ended object is not answered";
  std::vector<uint8_t> firsts;
  for (const QueuedMessage* m : Held(h.core(), b)) firsts.push_back(m->bytes.at(0));
  EXPECT_EQ(firsts, std::vector<uint8_t>{1}) << "only what a sent before it was ended";
}

// In real time a busy object that runs is handed up to kDeliverAhead small messages; none
// while it waits on a call, none too large, none in virtual time. Each EntryDone moves on to
// the next, whose Reply answers its own caller; an end fails the callers of all it held.
TEST(CoreDeliverAhead, ABusyObjectThatRunsIsHandedItsNextSmallMessages) {
  struct Case {
    const char* what;
    bool virtualTime;
    bool blocked;
    size_t bytes;
    size_t ahead;
  } cases[] = {
      {"real time", false, false, 4, kDeliverAhead},
      {"waiting on a call", false, true, 4, 0},
      {"large messages", false, false, kAheadBytes + 1, 0},
      {"virtual time", true, false, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHarness h(c.virtualTime);
    const OID busy = h.Add("busy");
    const OID other = h.Add("other");
    h.Busy(busy);
    if (c.blocked) {
      h.Call(busy, other);
      ASSERT_TRUE(h.Delivered(other));
    }
    std::vector<uint64_t> slots;
    for (uint8_t i = 1; i <= kDeliverAhead + 2; ++i) {
      std::vector<uint8_t> bytes(c.bytes, i);
      int32_t error = 0;
      slots.push_back(h.core().KernelCall(busy, 4, bytes, 16, &error));
      ASSERT_EQ(error, kKernelOk);
    }
    h.Pump();
    size_t handed = 0;
    while (h.Delivered(busy)) ++handed;
    EXPECT_EQ(handed, c.ahead);
    EXPECT_EQ(h.core().Get(busy)->ahead.size(), c.ahead);
    if (c.ahead == 0) continue;
    h.EndEntry(busy);  // the first message; the first handed ahead runs now
    h.Tell<link::Op::Reply>(busy, {}, {42});
    h.EndEntry(busy);
    EXPECT_FALSE(h.core().SlotPending(slots[0]));
    EXPECT_EQ(h.core().TakeSlot(slots[0]).reply, std::vector<uint8_t>{42});
    h.Crash(busy);
    for (size_t i = 1; i < slots.size(); ++i) {
      EXPECT_FALSE(h.core().SlotPending(slots[i])) << i;
      EXPECT_EQ(h.core().TakeSlot(slots[i]).result, kKernelPeerGone) << i;
    }
  }
}

// Each row: who calls whom, in order, each call made while handling the call before it (the
// first from a message of the kernel's). The call that would close a cycle fails with -8 at
// once; every call before it is still waiting.
TEST(CoreWaitingCycles, TheCallThatClosesACycleFailsAtOnceAndTheOthersStillWait) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> calls;  // (caller, callee) by index
    int closing;                             // index of the call that closes a cycle, or -1
  } cases[] = {
      {"two objects", {{0, 1}, {1, 0}}, 1},
      {"a ring of three", {{0, 1}, {1, 2}, {2, 0}}, 2},
      {"a ring of five", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}, 4},
      {"a chain of four", {{0, 1}, {1, 2}, {2, 3}}, -1},
      {"a cycle at the chain's end", {{0, 1}, {1, 2}, {2, 3}, {3, 1}}, 3},
      {"a call of its own", {{0, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHarness h;
    std::vector<OID> objects;
    for (int i = 0; i < 5; ++i) objects.push_back(h.Add("o" + std::to_string(i)));
    ASSERT_EQ(h.core().Post(objects[c.calls[0].first], 4, std::vector<uint8_t>{0}), kKernelOk);
    h.Pump();
    ASSERT_TRUE(h.Delivered(objects[c.calls[0].first]));
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const OID caller = objects[c.calls[i].first];
      const OID callee = objects[c.calls[i].second];
      h.Call(caller, callee);
      if (static_cast<int>(i) == c.closing) {
        std::optional<Frame> answer = h.Answer(caller);
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(answer->header.result, kKernelWouldDeadlock) << i;
        break;
      }
      EXPECT_TRUE(h.Delivered(callee)) << i;
    }
    const size_t waiting = c.closing < 0 ? c.calls.size() : static_cast<size_t>(c.closing);
    for (size_t i = 0; i < waiting; ++i) {
      EXPECT_FALSE(h.Next(objects[c.calls[i].first]).has_value()) << "call " << i << " answered";
    }
    EXPECT_TRUE(h.core().Problems().empty());
  }
}

// A SendForReply handle waited on with ReceiveReply counts as waiting on its target.
TEST(CoreWaitingCycles, ReceiveReplyWaitsCountAsWaiting) {
  enum Second { kCallBack, kReceiveBack, kThroughAThird };
  for (Second second : {kCallBack, kReceiveBack, kThroughAThird}) {
    SCOPED_TRACE(second);
    CoreHarness h;
    const OID a = h.Add("a");
    const OID b = h.Add("b");
    const OID c = h.Add("c");
    ASSERT_EQ(h.core().Post(a, 4, std::vector<uint8_t>{0}), kKernelOk);
    h.Pump();
    ASSERT_TRUE(h.Delivered(a));
    h.Ask<link::Op::SendForReply>(a, {b, 4}, {7});
    std::optional<Frame> handle = h.Answer(a);
    ASSERT_TRUE(handle.has_value());
    ASSERT_EQ(handle->header.result, kKernelOk);
    const auto words = link::LoadWords<link::ReplyHandleWords>(handle->header.args);
    h.Ask<link::Op::ReceiveReply>(a, {words.handleWord0, words.handleWord1, 64});
    EXPECT_FALSE(h.Next(a).has_value());  // a waits on b
    ASSERT_TRUE(h.Delivered(b));
    OID closer = b;
    if (second == kCallBack) {
      h.Call(b, a);
    } else if (second == kReceiveBack) {
      h.Ask<link::Op::SendForReply>(b, {a, 4}, {8});
      std::optional<Frame> back = h.Answer(b);
      ASSERT_TRUE(back.has_value());
      const auto backWords = link::LoadWords<link::ReplyHandleWords>(back->header.args);
      h.Ask<link::Op::ReceiveReply>(b, {backWords.handleWord0, backWords.handleWord1, 64});
    } else {
      h.Call(b, c);
      ASSERT_TRUE(h.Delivered(c));
      h.Call(c, a);
      closer = c;
    }
    std::optional<Frame> refused = h.Answer(closer);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->header.result, kKernelWouldDeadlock);
  }
}

// A Call whose callee or caller ends at each step: the other side is answered at once (or
// left alone), nothing is answered twice, and the ended object's regions are reclaimed.
TEST(CoreObjectEnds, AnObjectEndingAtEachStepOfACallLeavesTheOtherSound) {
  enum Step { kQueued, kHandling, kReplied, kCallerWhileWaiting, kCallerAfterAnswer };
  struct Case {
    const char* what;
    Step step;
    int32_t callerResult;  // what the caller is answered, when it is the one left
  } cases[] = {
      {"callee ends before the message is delivered", kQueued, kKernelPeerGone},
      {"callee ends while handling it", kHandling, kKernelPeerGone},
      {"callee ends after replying", kReplied, kKernelOk},
      {"caller ends while it waits", kCallerWhileWaiting, 0},
      {"caller ends after its answer", kCallerAfterAnswer, kKernelOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHarness h;
    const OID caller = h.Add("caller");
    const OID callee = h.Add("callee");
    const OID busy = h.Add("busy");
    // The ended object holds a region; it must go with it.
    const OID ender =
        (c.step == kCallerWhileWaiting || c.step == kCallerAfterAnswer) ? caller : callee;
    h.Ask<link::Op::NewSharedMemoryRegion>(ender, {4096, 2});
    ASSERT_EQ(h.Answer(ender).value_or(Frame{}).header.result, kKernelOk);
    ASSERT_EQ(h.core().LiveRegions(), 1u);

    ASSERT_EQ(h.core().Post(caller, 4, std::vector<uint8_t>{0}), kKernelOk);
    if (c.step == kQueued) {
      // The callee is kept busy by a call of its own, so the caller's message waits.
      ASSERT_EQ(h.core().Post(callee, 4, std::vector<uint8_t>{0}), kKernelOk);
    }
    h.Pump();
    ASSERT_TRUE(h.Delivered(caller));
    if (c.step == kQueued) {
      ASSERT_TRUE(h.Delivered(callee));
      h.Call(callee, busy);
      ASSERT_TRUE(h.Delivered(busy));
    }
    h.Call(caller, callee);
    if (c.step == kQueued) {
      EXPECT_FALSE(h.Next(callee).has_value());  // still waiting on busy
      h.Crash(callee);
    } else {
      ASSERT_TRUE(h.Delivered(callee));
      if (c.step == kHandling) h.Crash(callee);
      if (c.step == kCallerWhileWaiting) h.Crash(caller);
      if (c.step == kReplied || c.step == kCallerWhileWaiting || c.step == kCallerAfterAnswer) {
        h.Tell<link::Op::Reply>(callee, {}, {9, 9});
        // A reply to a caller that has gone is taken and dropped; a Reply is one-way.
        EXPECT_FALSE(h.Next(callee).has_value());
        h.EndEntry(callee);
      }
      if (c.step == kReplied) h.Crash(callee);
    }
    if (c.step != kCallerWhileWaiting) {
      std::optional<Frame> answer = h.Answer(caller);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->header.result, c.callerResult);
      if (c.callerResult == kKernelOk) {
        EXPECT_EQ(answer->payload, (std::vector<uint8_t>{9, 9}));
      }
      EXPECT_FALSE(h.Next(caller).has_value());  // answered once
    }
    if (c.step == kCallerAfterAnswer) h.Crash(caller);
    EXPECT_EQ(h.core().LiveRegions(), 0u);
    EXPECT_EQ(h.core().Get(ender), nullptr);
    ASSERT_EQ(h.core().Problems().size(), 1u);
    EXPECT_EQ(h.core().Problems()[0].rfind("zemra: \"" + std::string(h.core().NameOf(ender)) +
                                               "\" crashed with signal 9 (SIGKILL)",
                                           0),
              0u)
        << h.core().Problems()[0];
    // The one left goes on.
    const OID left = ender == caller ? callee : caller;
    h.Ask<link::Op::GetOwnOID>(left);
    EXPECT_EQ(h.Answer(left).value_or(Frame{}).header.result, kKernelOk);
  }
}

// Under virtual time one object runs at a time; an object that starts up or unloads and
// calls a service (a static constructor that opens a file, a destructor that closes one)
// waits on it and must let it run, or the run stands still.
TEST(CoreVirtualTime, AnObjectThatStartsUpOrUnloadsAndCallsAServiceLetsItRun) {
  for (bool unloading : {false, true}) {
    SCOPED_TRACE(unloading ? "unloading" : "starting up");
    CoreHarness h(/*virtualTime=*/true);
    const OID service = h.Add("service");
    const OID image = unloading ? h.Add("image") : h.AddLoading("image");
    if (unloading) {
      h.core().Unload(image);
      std::optional<Frame> unload = h.Next(image);
      ASSERT_TRUE(unload.has_value());
      EXPECT_EQ(unload->header.kind, static_cast<uint32_t>(link::FrameKind::Unload));
    }
    h.Call(image, service);
    ASSERT_TRUE(h.Delivered(service));
    h.Tell<link::Op::Reply>(service, {}, {5});
    EXPECT_FALSE(h.Next(service).has_value());  // a Reply is one-way
    h.EndEntry(service);
    std::optional<Frame> answer = h.Answer(image);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header.result, kKernelOk);
    EXPECT_EQ(answer->payload, std::vector<uint8_t>{5});
  }
}

class LedTimes : public view::ViewSink {
 public:
  void OnEvent(const view::ViewEvent& event) override {
    if (std::holds_alternative<view::LedChange>(event.what)) times.push_back(event.timeNs);
  }
  void Finish(uint64_t) override {}
  std::vector<uint64_t> times;
};

// What one handler publishes is one moment: when the handler ran, which for an object that
// was stalled after its message was delivered is when it first spoke, not the delivery.
TEST(CoreTime, AHandlersEventsCarryTheTimeItRanEvenAfterAStall) {
  LedTimes leds;
  CoreHarness h(/*virtualTime=*/false, &leds);
  const OID robot = h.Add("robot", link::kRightHostServices);
  ASSERT_EQ(h.core().Post(robot, 4, std::vector<uint8_t>{0}), kKernelOk);
  h.Pump();
  const uint64_t delivered = h.core().NowNs();
  ASSERT_TRUE(h.Delivered(robot));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the object stalls
  for (uint32_t led = 0; led < 3; ++led) {
    h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Led, led, 1, 0}, {'l'});
    EXPECT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(leds.times.size(), 3u);
  EXPECT_GE(leds.times[0], delivered + 30'000'000);
  EXPECT_EQ(leds.times[1], leds.times[0]);
  EXPECT_EQ(leds.times[2], leds.times[0]);
}

class LedStates : public view::ViewSink {
 public:
  void OnEvent(const view::ViewEvent& event) override {
    if (const auto* led = std::get_if<view::LedChange>(&event.what)) {
      states.push_back({led->index, led->value, led->locator});
    }
  }
  void Finish(uint64_t) override {}
  std::vector<link::LedState> states;
};

// A moment's LEDs published at once reach the views one event each, in their order; a
// publication that the kernel cannot read whole reaches them not at all.
TEST(CorePublish, AMomentsLedsReachTheViewsEachInItsOrderOrNoneAtAll) {
  LedStates leds;
  CoreHarness h(/*virtualTime=*/true, &leds);
  const OID robot = h.Add("robot", link::kRightHostServices);
  std::vector<uint8_t> payload;
  link::AppendLedState(&payload, 4, 1, "l5");
  link::AppendLedState(&payload, 0, 0, "l1");
  h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 2, 0, 0}, payload);
  EXPECT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelOk);
  h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 3, 0, 0}, payload);
  EXPECT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelBadArgument);
  payload.pop_back();
  h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 2, 0, 0}, payload);
  EXPECT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelBadArgument);
  EXPECT_EQ(leds.states, (std::vector<link::LedState>{{4, 1, "l5"}, {0, 0, "l1"}}));
}

// A host tells only what it knows the kernel takes, so a refusal of a Tell means the two
// disagree: it cannot hear it, so the kernel says it, once for each object and operation.
TEST(CorePublish, ATellTheKernelRefusesIsReportedOnce) {
  LedStates leds;
  CoreHarness h(/*virtualTime=*/true, &leds);
  const OID robot = h.Add("robot", link::kRightHostServices);
  std::vector<uint8_t> payload;
  link::AppendLedState(&payload, 0, 1, "l1");
  h.Tell<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 1, 0, 0}, payload);
  EXPECT_TRUE(h.core().Problems().empty());
  for (int i = 0; i < 2; ++i) {
    h.Tell<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 2, 0, 0}, payload);
  }
  EXPECT_FALSE(h.Next(robot).has_value()) << "a Tell is not answered";
  EXPECT_EQ(h.core().Problems(),
            std::vector<std::string>{"zemra: \"robot\" told HostPublish one way and the kernel "
                                     "refused it with status " +
                                     std::to_string(kKernelBadArgument)});
  EXPECT_EQ(leds.states.size(), 1u);
}

// LEDs published to show later wait for the clock: they make its next wake, show at their
// time (before a timer due then that was set after them, whose message follows), and go
// unshown when their object drops them or ends.
TEST(CorePublish, LedsAheadShowWhenTheClockGetsThereUnlessDropped) {
  LedStates leds;
  CoreHarness h(/*virtualTime=*/true, &leds);
  const OID robot = h.Add("robot", link::kRightHostServices);
  const OID other = h.Add("other", link::kRightHostServices);
  std::vector<uint8_t> on;
  link::AppendLedState(&on, 0, 1, "l1");
  std::vector<uint8_t> off;
  link::AppendLedState(&off, 0, 0, "l1");
  h.Tell<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 1, 500, 0}, on);
  h.Tell<link::Op::HostSetTimer>(robot, {500, 0, 4, 7});
  h.Tell<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 1, 900, 0}, off);
  h.Tell<link::Op::HostPublish>(other, {link::PublishKind::Leds, 1, 700, 0}, off);
  EXPECT_TRUE(leds.states.empty());
  EXPECT_EQ(h.core().NextWake(), 500u);
  h.core().AdvanceTo(499);
  h.Pump();
  EXPECT_TRUE(leds.states.empty());
  h.core().AdvanceTo(500);
  h.core().FireDueTimers();
  EXPECT_EQ(leds.states, (std::vector<link::LedState>{{0, 1, "l1"}}));
  h.Pump();
  EXPECT_TRUE(h.Delivered(robot));  // the timer's message, after the LED
  EXPECT_EQ(h.core().NextWake(), 700u);
  h.Tell<link::Op::HostPublish>(robot, {link::PublishKind::LedsAheadDropped, 0, 0, 0});
  h.Crash(other);
  EXPECT_EQ(h.core().NextWake(), std::nullopt);
  h.core().AdvanceTo(1000);
  h.Pump();
  EXPECT_EQ(leds.states.size(), 1u);
}

// In real time a handler reads the clock after it first spoke (its moment), and says how long
// after its reading its LEDs are to show: they never show before that, however long the
// handler worked between the two.
TEST(CorePublish, LedsAheadInRealTimeNeverShowBeforeTheirTime) {
  LedTimes leds;
  CoreHarness h(/*virtualTime=*/false, &leds);
  const OID robot = h.Add("robot", link::kRightHostServices);
  ASSERT_EQ(h.core().Post(robot, 4, std::vector<uint8_t>{0}), kKernelOk);
  h.Pump();
  ASSERT_TRUE(h.Delivered(robot));
  h.Ask<link::Op::HostNow>(robot);  // its first word: the handler's moment is now
  ASSERT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it works on
  const uint64_t read = h.core().NowNs();                      // the clock as the handler reads it
  constexpr uint64_t kDelay = 1'000'000;
  std::vector<uint8_t> on;
  link::AppendLedState(&on, 0, 1, "l1");
  h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 1, kDelay, 0}, on);
  ASSERT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelOk);
  while (leds.times.empty()) h.core().FireDueTimers();  // 1 ms at the most
  EXPECT_GE(leds.times[0], read + kDelay);
}

// What one object holds ahead is bounded: a publication beyond the bound is refused whole.
TEST(CorePublish, LedsAheadBeyondTheBoundAreRefusedWhole) {
  LedStates leds;
  CoreHarness h(/*virtualTime=*/true, &leds);
  const OID robot = h.Add("robot", link::kRightHostServices);
  std::vector<uint8_t> all;
  for (size_t i = 0; i < link::kMaxLedsAheadPerObject; ++i) link::AppendLedState(&all, 0, 1, "l");
  std::vector<uint8_t> one;
  link::AppendLedState(&one, 0, 0, "l");
  const uint32_t count = link::kMaxLedsAheadPerObject;
  h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Leds, count, 10, 0}, all);
  EXPECT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelOk);
  h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 1, 20, 0}, one);
  EXPECT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelLimit);
  h.Ask<link::Op::HostPublish>(robot, {link::PublishKind::Leds, 1, 0, 0}, one);  // shown now
  EXPECT_EQ(h.Answer(robot).value_or(Frame{}).header.result, kKernelOk);
  h.core().AdvanceTo(20);
  h.Pump();
  EXPECT_EQ(leds.states.size(), link::kMaxLedsAheadPerObject + 1);
  EXPECT_EQ(h.core().NextWake(), std::nullopt);
}

// Rights are checked before any handler: an object without them is refused, told once.
TEST(CoreRights, AnOperationBeyondTheObjectsRightsIsRefusedWithOneLine) {
  CoreHarness h;
  const OID user = h.Add("user");
  const OID system = h.Add("system", link::kRightHostServices);
  for (int round = 0; round < 2; ++round) {
    h.Ask<link::Op::HostNow>(user);
    EXPECT_EQ(h.Answer(user).value_or(Frame{}).header.result, kKernelAccessDenied);
    h.Ask<link::Op::HostNow>(system);
    EXPECT_EQ(h.Answer(system).value_or(Frame{}).header.result, kKernelOk);
    h.Ask<link::Op::HostRegionOwner>(system, {1});
    EXPECT_EQ(h.Answer(system).value_or(Frame{}).header.result, kKernelAccessDenied);
  }
  EXPECT_EQ(h.core().Problems(),
            (std::vector<std::string>{"zemra: \"user\" may not use HostNow: the kernel refused it",
                                      "zemra: \"system\" may not use HostRegionOwner: the kernel "
                                      "refused it"}));
}

// A frame that cannot be read is answered, so that its sender never waits for nothing.
TEST(CoreFrames, AMalformedOrUnknownRequestIsAnsweredWithAnError) {
  CoreHarness h;
  const OID a = h.Add("a");
  h.core().OnFrame(a, std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelBadArgument);
  link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Request), 999, 0, 0, {}};
  h.core().OnFrame(a, link::MakeFrame(header, nullptr, 0));
  EXPECT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelNotSupported);
  std::vector<uint8_t> lying = link::MakeFrame(header, nullptr, 0);
  lying[12] = 4;  // says four payload bytes follow; none do
  h.core().OnFrame(a, lying);
  EXPECT_EQ(h.Answer(a).value_or(Frame{}).header.result, kKernelBadArgument);
}

}  // namespace
}  // namespace zemra::kernel
