// The direct Call in virtual time, in one process (core_turns.cpp, steps 5 to 8): the test
// plays both hosts, writing the Call record and its reply into the rings the core handed over
// and sending the frames each host sends. The reply counts where the callee's host wrote it
// among its frames, its caller is woken only once nothing runs, and the clock stands until
// the caller has it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/kernel/core.h"
#include "host/link/doorbell.h"

namespace zemra::kernel {
namespace {

constexpr int32_t kSelector = 4;

class CallLink final : public ObjectLink {
 public:
  CallLink() : bell_(link::Doorbell::Create().value()) {}

  void Deliver(const link::DeliverWords&, std::span<const uint8_t>) override {}
  void Respond(int32_t result, const uint32_t (&words)[6], std::span<const uint8_t>, int) override {
    answers.push_back({result, link::LoadWords<link::DirectReplyWords>(words)});
  }
  void Unload() override {}
  void Direct(const link::DirectWords& words, int fd) override {
    const bool page = words.what == link::DirectWhat::StatusPage;
    const size_t size =
        page ? link::kDirectStatusBytes : link::kRingControlBytes + size_t{words.capacity};
    if (fd < 0 || (!page && words.capacity == 0)) return;
    Result<link::SharedMemory> mapped = link::SharedMemory::Map(fd, size);
    if (mapped.ok()) pieces[{words.what, words.peer}] = std::move(mapped).value();
  }
  int BellFd() const override { return bell_.MemoryFd(); }
  void Turn(const link::TurnWords& words) override { turns.push_back(words); }

  struct Answer {
    int32_t result;
    link::DirectReplyWords words;
  };
  std::vector<Answer> answers;
  std::vector<link::TurnWords> turns;
  std::map<std::pair<link::DirectWhat, OID>, link::SharedMemory> pieces;

 private:
  link::Doorbell bell_;
};

// What the sinks heard, in order: replies, and the answers to requests by operation.
class OrderSink final : public MessageSink {
 public:
  void OnMessage(const TappedMessage&) override {}
  void OnReply(const TappedReply& r) override {
    heard.push_back("reply of " + std::to_string(r.bytes.size()));
  }
  void OnOperation(const TappedOperation& o) override { heard.push_back(std::string(o.operation)); }
  std::vector<std::string> heard;
};

class VirtualCallCore {
 public:
  VirtualCallCore()
      : core_([this] {
          CoreOptions options;
          options.virtualTime = true;
          options.sinks = {&sink};
          return options;
        }()) {}

  OID Add(const std::string& name) {
    auto owned = std::make_unique<CallLink>();
    CallLink* link = owned.get();
    const OID oid = core_.Add(name, false, link::kRightNone, std::move(owned));
    links_[oid] = link;
    Ask<link::Op::FinishStartup>(oid);
    link->answers.clear();
    return oid;
  }
  template <link::Op op>
  void Ask(OID who, const typename link::OpTraits<op>::Args& args = {},
           std::span<const uint8_t> payload = {}) {
    Frame(who, link::FrameKind::Request, op, args, payload);
  }
  template <class Args>
  void Frame(OID who, link::FrameKind kind, link::Op op, const Args& args,
             std::span<const uint8_t> payload = {}) {
    link::FrameHeader header{static_cast<uint32_t>(kind), static_cast<uint32_t>(op), 0, 0, {}};
    link::StoreWords(header.args, args);
    core_.OnFrame(who,
                  link::MakeFrame(header, payload.data(), static_cast<uint32_t>(payload.size())));
    ++framesSent_[who];
    core_.Dispatch();
  }
  void EndEntry(OID who) { Frame(who, link::FrameKind::EntryDone, link::Op{}, link::NoWords{}); }
  // Two requests for the object's own OID and its EntryDone, in one Batch, as a host sends
  // what it held back: the kernel sees all three only after everything the host did before.
  void AskTwiceAndEndInOneBatch(OID who) {
    std::vector<uint8_t> batch;
    for (const link::FrameKind kind :
         {link::FrameKind::Request, link::FrameKind::Request, link::FrameKind::EntryDone}) {
      const bool request = kind == link::FrameKind::Request;
      const link::FrameHeader header{static_cast<uint32_t>(kind),
                                     request ? static_cast<uint32_t>(link::Op::GetOwnOID) : 0u,
                                     0,
                                     0,
                                     {}};
      const std::vector<uint8_t> frame = link::MakeFrame(header, nullptr, 0);
      batch.insert(batch.end(), frame.begin(), frame.end());
      ++framesSent_[who];
    }
    const link::FrameHeader outer{static_cast<uint32_t>(link::FrameKind::Batch), 0, 0, 0, {}};
    core_.OnFrame(who, link::MakeFrame(outer, batch.data(), static_cast<uint32_t>(batch.size())));
    core_.Dispatch();
  }

  // A calls B on the kernel's road, which opens the ring to B and the reply ring back; B
  // answers; then A runs a message of the kernel's, in which it calls B directly.
  void OpenRoadAndRun(OID a, OID b) {
    const uint8_t request[4] = {1, 2, 3, 4};
    Ask<link::Op::Call>(a, {b, kSelector, 64, 0}, request);
    Frame(b, link::FrameKind::Tell, link::Op::Reply, link::NoWords{}, request);
    EndEntry(b);
    ASSERT_EQ(Link(a).answers.size(), 1u);
    ASSERT_EQ(core_.Post(a, kSelector, std::vector<uint8_t>{0}), kKernelOk);
    core_.Dispatch();
    sink.heard.clear();
    Link(a).answers.clear();
  }
  // A's host writes Call number `callSeq` into its ring to B, numbered `pairSeq` of the pair.
  void WriteCall(OID a, OID b, uint32_t pairSeq, uint32_t callSeq) {
    link::RingWriter& writer = Writer(a, link::DirectWhat::OutboundRing, b);
    const uint8_t bytes[4] = {9, 9, 9, 9};
    ASSERT_TRUE(link::WriteDirectCall(writer, {kSelector, pairSeq, 0, framesSent_[a], callSeq},
                                      {64, callSeq}, bytes)
                    .value());
  }
  // B's host writes the reply to Call `callSeq` into its reply ring to A, after the frames it
  // has sent so far and `framesAhead` more.
  void WriteReply(OID b, OID a, uint32_t callSeq, uint32_t size, uint32_t framesAhead = 0) {
    link::RingWriter& writer = Writer(b, link::DirectWhat::ReplyOutbound, a);
    const std::vector<uint8_t> bytes(size, 7);
    const uint32_t framesBefore = framesSent_[b] + framesAhead;
    ASSERT_TRUE(link::WriteReply(writer, {callSeq, kKernelOk, size, framesBefore}, bytes).value());
  }

  // The object's process ends (its link goes with it).
  void End(OID oid) {
    links_.erase(oid);
    core_.ObjectEnded(oid, {ProcessEnd::Kind::Signalled, 9});
    core_.Dispatch();
  }
  CallLink& Link(OID oid) { return *links_.at(oid); }
  Core& core() { return core_; }
  OrderSink sink;

 private:
  // The writing side of a ring the owner's host writes, kept from write to write.
  link::RingWriter& Writer(OID owner, link::DirectWhat what, OID peer) {
    const uint32_t capacity = what == link::DirectWhat::ReplyOutbound ? link::kReplyRingCapacity
                                                                      : link::kDirectRingCapacity;
    const link::SharedMemory& memory = links_.at(owner)->pieces.at({what, peer});
    return writers_.try_emplace({owner, peer}, link::DirectRingMemory(memory, capacity))
        .first->second;
  }

  Core core_;
  std::map<OID, CallLink*> links_;
  std::map<std::pair<OID, OID>, link::RingWriter> writers_;
  std::map<OID, uint32_t> framesSent_;
};

// B runs A's direct Call by its turn and asks the kernel for its own OID twice (answers the
// sinks hear), the two requests and its end coming in one Batch: where among them its host
// wrote the reply, the sinks hear it, and A is woken (the answer the sinks hear last) only at
// B's end, its reply in the ring. The clock stands until A's entry is over.
TEST(CoreVirtualCall, TheReplyCountsWhereItsHostWroteItAndTheCallerWakesOnceNothingRuns) {
  struct Case {
    const char* what;
    int replyAfter;  // of B's requests; -1: no reply
    std::vector<std::string> heard;
    int32_t result;
  } cases[] = {
      {"a reply first", 0, {"reply of 5", "GetOwnOID", "GetOwnOID", "AwaitDirectReply"}, kKernelOk},
      {"a reply between",
       1,
       {"GetOwnOID", "reply of 5", "GetOwnOID", "AwaitDirectReply"},
       kKernelOk},
      {"a reply last", 2, {"GetOwnOID", "GetOwnOID", "reply of 5", "AwaitDirectReply"}, kKernelOk},
      {"no reply", -1, {"GetOwnOID", "GetOwnOID", "AwaitDirectReply"}, kKernelPeerGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualCallCore road;
    const OID a = road.Add("caller");
    const OID b = road.Add("callee");
    road.OpenRoadAndRun(a, b);
    road.WriteCall(a, b, 2, 1);
    road.Ask<link::Op::AwaitDirectReply>(a, {b, 1});
    ASSERT_EQ(road.Link(b).turns.size(), 1u);  // B runs it by its turn
    EXPECT_EQ(road.Link(b).turns[0].sender, a);
    EXPECT_EQ(road.Link(b).turns[0].pairSeq, 2u);
    if (c.replyAfter >= 0) road.WriteReply(b, a, 1, 5, c.replyAfter);
    EXPECT_FALSE(road.core().Quiet());
    road.AskTwiceAndEndInOneBatch(b);
    EXPECT_EQ(road.sink.heard, c.heard);
    ASSERT_EQ(road.Link(a).answers.size(), 1u);
    EXPECT_EQ(road.Link(a).answers[0].result, c.result);
    if (c.result == kKernelOk) {
      EXPECT_EQ(road.Link(a).answers[0].words.inRing, 1u);
      EXPECT_EQ(road.Link(a).answers[0].words.replySize, 5u);
    }
    EXPECT_FALSE(road.core().Quiet());  // A has its reply to read, in its entry
    road.EndEntry(a);
    EXPECT_TRUE(road.core().Quiet());
  }
}

// A second Call record before the first is answered is a lie: taken out unrun. A request to
// await a Call that was never written fails at once.
TEST(CoreVirtualCall, ACallerAwaitsOnlyTheOneCallItWrote) {
  VirtualCallCore road;
  const OID a = road.Add("caller");
  const OID b = road.Add("callee");
  road.OpenRoadAndRun(a, b);
  road.Ask<link::Op::AwaitDirectReply>(a, {b, 9});
  ASSERT_EQ(road.Link(a).answers.size(), 1u);
  EXPECT_EQ(road.Link(a).answers[0].result, kKernelBadArgument);
  road.WriteCall(a, b, 2, 1);
  road.WriteCall(a, b, 3, 2);
  road.Ask<link::Op::AwaitDirectReply>(a, {b, 1});
  ASSERT_EQ(road.Link(b).turns.size(), 1u);
  EXPECT_EQ(road.Link(b).turns[0].flags, 0u);
  road.WriteReply(b, a, 1, 0);
  road.EndEntry(b);
  ASSERT_EQ(road.Link(a).answers.size(), 2u);
  EXPECT_EQ(road.Link(a).answers[1].result, kKernelOk);
  road.EndEntry(a);
  ASSERT_EQ(road.Link(b).turns.size(), 2u);
  EXPECT_EQ(road.Link(b).turns[1].pairSeq, 3u);
  EXPECT_EQ(road.Link(b).turns[1].flags, link::kTurnSkip);
}

// A callee that ends after its caller wrote the Call and before the kernel queued it (its ring
// closes with it): the Call fails as one to an object that is gone.
TEST(CoreVirtualCall, ACallWhoseCalleeEndedBeforeItWasQueuedFailsAsGone) {
  VirtualCallCore road;
  const OID a = road.Add("caller");
  const OID b = road.Add("callee");
  road.OpenRoadAndRun(a, b);
  road.WriteCall(a, b, 2, 1);
  road.End(b);
  road.Ask<link::Op::AwaitDirectReply>(a, {b, 1});
  ASSERT_EQ(road.Link(a).answers.size(), 1u);
  EXPECT_EQ(road.Link(a).answers[0].result, kKernelPeerGone);
  road.EndEntry(a);
  EXPECT_TRUE(road.core().Quiet());  // nothing of the Call is left to wait
}

// The kernel's loop spins for the host that holds the turn (kernel_loop.cpp): at each step of
// a direct Call that is the one object that runs, never a caller that waits on its reply.
TEST(CoreVirtualCall, TheTurnHolderIsTheObjectThatRunsAtEachStepOfTheCall) {
  VirtualCallCore road;
  const OID a = road.Add("caller");
  const OID b = road.Add("callee");
  road.OpenRoadAndRun(a, b);
  struct Step {
    const char* what;
    std::function<void()> act;
    OID holder;
  } steps[] = {
      {"the caller runs a message", [] {}, a},
      {"the caller awaits its Call",
       [&] {
         road.WriteCall(a, b, 2, 1);
         road.Ask<link::Op::AwaitDirectReply>(a, {b, 1});
       },
       b},
      {"the callee replied and ended",
       [&] {
         road.WriteReply(b, a, 1, 3);
         road.EndEntry(b);
       },
       a},
      {"the caller ended", [&] { road.EndEntry(a); }, kNoOID},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(road.core().TurnHolder(), step.holder);
  }
}

}  // namespace
}  // namespace zemra::kernel
