// The kernel's core on the direct road, in one process: each object's link has a real
// doorbell, so that rings open, and keeps every piece of the road mapped here, so that the
// test plays each host. It writes records as the sender's host does, takes them and raises
// status words as the receiver's host does, and counts on the busy page as both do.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/kernel/core.h"
#include "host/link/busy_page.h"
#include "host/link/doorbell.h"
#include "host/link/tap_ring.h"

namespace zemra::kernel {
namespace {

constexpr int32_t kSelector = 4;

class RoadLink final : public ObjectLink {
 public:
  RoadLink() : bell_(link::Doorbell::Create().value()) {}

  void Deliver(const link::DeliverWords& words, std::span<const uint8_t>) override {
    delivered.push_back(words);
  }
  void Respond(int32_t, const uint32_t (&)[6], std::span<const uint8_t>, int) override {}
  void Unload() override {}
  void Direct(const link::DirectWords& words, int fd) override {
    told.push_back(words);
    const size_t size = words.what == link::DirectWhat::StatusPage ? link::kDirectStatusBytes
                        : words.what == link::DirectWhat::BusyPage
                            ? link::kBusyPageBytes
                            : link::kRingControlBytes + size_t{words.capacity};
    if (fd < 0) return;
    Result<link::SharedMemory> mapped = link::SharedMemory::Map(fd, size);
    if (mapped.ok()) pieces[{words.what, words.peer}] = std::move(mapped).value();
  }
  int BellFd() const override { return bell_.MemoryFd(); }

  uint8_t* Piece(link::DirectWhat what, OID peer = kNoOID) {
    auto it = pieces.find({what, peer});
    return it == pieces.end() ? nullptr : it->second.data();
  }

  std::vector<link::DeliverWords> delivered;
  std::vector<link::DirectWords> told;
  std::map<std::pair<link::DirectWhat, OID>, link::SharedMemory> pieces;

 private:
  link::Doorbell bell_;
};

template <typename T>
std::atomic_ref<T> Word(T& word) {
  return std::atomic_ref<T>(word);
}

// What the sinks heard of each message, by its receiver.
class HeardSink final : public MessageSink {
 public:
  struct Heard {
    OID sender;
    OID receiver;
    int32_t selector;
    bool direct;
    bool stepGoesOn;
  };
  void OnMessage(const TappedMessage& m) override {
    heard.push_back({m.sender, m.receiver, m.selector, m.direct, m.stepGoesOn});
  }
  void OnReply(const TappedReply&) override {}
  std::vector<Heard> To(OID receiver) const {
    std::vector<Heard> to;
    for (const Heard& h : heard) {
      if (h.receiver == receiver) to.push_back(h);
    }
    return to;
  }
  std::vector<Heard> heard;
};

CoreOptions WithSink(MessageSink* sink) {
  CoreOptions options;
  if (sink != nullptr) options.sinks.push_back(sink);
  return options;
}

class DirectCore {
 public:
  explicit DirectCore(MessageSink* sink = nullptr) : core_(WithSink(sink)) {}

  OID Add(const std::string& name) {
    auto owned = std::make_unique<RoadLink>();
    RoadLink* road = owned.get();
    const OID oid = core_.Add(name, false, link::kRightNone, std::move(owned));
    links_[oid] = road;
    Ask<link::Op::FinishStartup>(oid);
    return oid;
  }

  template <link::Op op>
  void Ask(OID who, const typename link::OpTraits<op>::Args& args = {}) {
    link::FrameHeader header{
        static_cast<uint32_t>(link::FrameKind::Request), static_cast<uint32_t>(op), 0, 0, {}};
    link::StoreWords(header.args, args);
    const uint8_t payload[4] = {1, 2, 3, 4};
    core_.OnFrame(who, link::MakeFrame(header, payload, sizeof payload));
    core_.Dispatch();
  }
  void Send(OID from, OID to, uint32_t pairSeq = 0) {
    Ask<link::Op::Send>(from, {to, kSelector, pairSeq});
  }
  void EndEntry(OID who) {
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::EntryDone), 0, 0, 0, {}};
    core_.OnFrame(who, link::MakeFrame(header, nullptr, 0));
    core_.Dispatch();
  }
  // Ends what every object runs, and what that hands it next, until nothing runs.
  void EndAll() {
    for (bool ran = true; ran;) {
      ran = false;
      for (const auto& [oid, road] : links_) {
        const CoreObject* object = core_.Get(oid);
        if (object != nullptr && object->handling) {
          EndEntry(oid);
          ran = true;
        }
      }
    }
  }
  // The first Send opens the ring (and the receiver's status page) and is number 1.
  void OpenRing(OID from, OID to) {
    Send(from, to);
    ASSERT_NE(Ring(from, to), nullptr);
    EndAll();
  }
  // The first Call opens the ring, the reply ring back and both status pages.
  void OpenCallRoad(OID from, OID to) {
    Ask<link::Op::Call>(from, {to, kSelector, 64});
    ASSERT_NE(Ring(from, to), nullptr);
    EndAll();
  }
  // The object runs a message of the kernel's, and goes on running it.
  void Handling(OID who) {
    ASSERT_EQ(core_.Post(who, kSelector, std::vector<uint8_t>{0}), kKernelOk);
    core_.Dispatch();
  }
  // A step begins in a held run, as the kernel's loop begins one (kernel_control.cpp).
  void Step(uint64_t step) {
    core_.StepOneMessage(step);
    core_.Hold(false);
    core_.Dispatch();
  }
  // N objects, the first with a ring open to the second.
  template <size_t N>
  std::array<OID, N> AddWithRing() {
    std::array<OID, N> oids;
    for (size_t i = 0; i < N; ++i) oids[i] = Add("object" + std::to_string(i));
    OpenRing(oids[0], oids[1]);
    return oids;
  }

  // The ring from `from` to `to` as the sender's host maps it.
  uint8_t* Ring(OID from, OID to) {
    return links_.at(from)->Piece(link::DirectWhat::OutboundRing, to);
  }
  link::DirectStatus& Status(OID oid) {
    return *reinterpret_cast<link::DirectStatus*>(
        links_.at(oid)->Piece(link::DirectWhat::StatusPage, oid));
  }
  link::BusyPage& Busy(OID oid) {
    return *reinterpret_cast<link::BusyPage*>(links_.at(oid)->Piece(link::DirectWhat::BusyPage));
  }
  const std::vector<link::DeliverWords>& Delivered(OID oid) { return links_.at(oid)->delivered; }
  size_t AllDelivered() const {
    size_t all = 0;
    for (const auto& [oid, road] : links_) all += road->delivered.size();
    return all;
  }

  // The sender's host writes records numbered `numbers` into its ring, each counted first.
  void WriteRecords(OID from, OID to, const std::vector<uint32_t>& numbers) {
    writers_.try_emplace({from, to},
                         link::DirectRingMemory(Mapped(from, to), link::kDirectRingCapacity));
    for (const uint32_t number : numbers) {
      Word(Busy(from).unfinished).fetch_add(1);
      const uint8_t bytes[4] = {9, 9, 9, 9};
      ASSERT_TRUE(
          link::WriteDirect(writers_.at({from, to}), {kSelector, number, 0, 0, 0}, bytes).value());
    }
  }
  // The receiver's host takes the next record out of the ring from `from`, raising its held
  // count first and saying it runs.
  void TakeRecord(OID from, OID to) {
    link::DirectStatus& status = Status(to);
    Word(status.held).fetch_add(1);
    link::RingReader& reader =
        readers_
            .try_emplace({from, to},
                         link::DirectRingMemory(Mapped(from, to), link::kDirectRingCapacity))
            .first->second;
    link::DirectRecord record;
    ASSERT_TRUE(link::PeekDirect(reader, &record).value());
    uint8_t bytes[4];
    link::TakeDirectMessage(reader, record, bytes);
    Word(status.sender).store(from);
    Word(status.selector).store(record.selector);
    Word(status.sinceNs).store(static_cast<uint64_t>(link::MonotonicNs()));
    Word(status.inEntry).store(1u);
  }
  // The receiver's host runs the next record from `from` to its end, tapped as numbered
  // `pairSeq` (a Call or not), and the kernel drains the tap.
  void RunRecord(OID from, OID to, uint32_t pairSeq, bool call) {
    ASSERT_NO_FATAL_FAILURE(TakeRecord(from, to));
    ASSERT_NO_FATAL_FAILURE(TapEnd(from, to, pairSeq, call));
    EndRecord(from, to);
    core_.DrainTaps();
  }
  // The tap record of the record it runs, ended now, as its host writes it before its status
  // page says the entry is over: begun after `delivers` Delivers (by default none that it
  // could wait for), sent `sentEarlierNs` before it began.
  void TapEnd(OID from, OID to, uint32_t pairSeq, bool call, uint64_t delivers = 0,
              uint64_t sentEarlierNs = 0) {
    link::SharedMemory& tap = links_.at(to)->pieces.at({link::DirectWhat::TapRing, kNoOID});
    link::RingWriter& writer =
        tapWriters_.try_emplace(to, link::DirectRingMemory(tap, link::kTapRingCapacity))
            .first->second;
    const uint64_t since = Status(to).sinceNs;
    const uint8_t bytes[4] = {9, 9, 9, 9};
    const auto end = static_cast<uint64_t>(link::MonotonicNs());
    // A Delivers record only where the count moved, as its host writes one (tap_ring.h).
    if (uint64_t& tapped = tapDelivers_[to]; delivers != tapped) {
      ASSERT_TRUE(link::WriteTapDelivers(writer, delivers).value());
      tapped = delivers;
    }
    const link::TapRecordHeader header{
        kSelector, from, pairSeq, sizeof bytes, since - sentEarlierNs, since, end};
    ASSERT_TRUE(link::WriteTap(writer, header, call, bytes).value());
  }
  // The receiver's host runs record `number` from `from` whole, tapped as TapEnd taps it; the
  // kernel drains when the caller says.
  void RunTapped(OID from, OID to, uint32_t number, uint64_t delivers, uint64_t sentEarlierNs = 0) {
    ASSERT_NO_FATAL_FAILURE(WriteRecords(from, to, {number}));
    ASSERT_NO_FATAL_FAILURE(TakeRecord(from, to));
    ASSERT_NO_FATAL_FAILURE(TapEnd(from, to, number, false, delivers, sentEarlierNs));
    EndRecord(from, to);
  }
  // The object waits on a direct Call to `target`, numbered `number`, as its host says; on
  // nobody for kNoOID.
  void WaitsDirectly(OID who, OID target, uint32_t number = 0) {
    Word(Status(who).waiting)
        .store(target == kNoOID ? 0 : link::PackWaiting({target, number, true}));
  }
  // What the kernel told the object's host of the step's records (StepRecords).
  std::vector<link::DirectWords> ToldStepRecords(OID oid) const {
    std::vector<link::DirectWords> told;
    for (const link::DirectWords& words : links_.at(oid)->told) {
      if (words.what == link::DirectWhat::StepRecords) told.push_back(words);
    }
    return told;
  }
  // The receiver's host ends the record it runs (ends_page.h, R3), and then lowers its held
  // count (R4).
  void EndRecord(OID from, OID to, bool lowerHeld = true) {
    link::DirectStatus& status = Status(to);
    Word(status.inEntry).store(0u);
    Word(Busy(from).ended).fetch_add(1);
    Word(Busy(from).unfinished).fetch_sub(1);
    if (lowerHeld) Word(status.held).fetch_sub(1);
  }

  Core& core() { return core_; }

 private:
  const link::SharedMemory& Mapped(OID from, OID to) {
    return links_.at(from)->pieces.at({link::DirectWhat::OutboundRing, to});
  }

  Core core_;
  std::map<OID, RoadLink*> links_;
  std::map<std::pair<OID, OID>, link::RingWriter> writers_;
  std::map<std::pair<OID, OID>, link::RingReader> readers_;
  std::map<OID, link::RingWriter> tapWriters_;  // by receiver
  std::map<OID, uint64_t> tapDelivers_;         // the last Delivers record, by receiver
};

// With one subject and 50 observers, each with a ring to the other, a look at direct work
// reads each ring once and each status page once, not every ring for every object.
TEST(CoreDirectLook, ALookReadsEachRingAndEachStatusPageOnce) {
  constexpr int kObservers = 50;
  DirectCore h;
  const OID subject = h.Add("subject");
  std::vector<OID> observers;
  for (int i = 0; i < kObservers; ++i) observers.push_back(h.Add("observer" + std::to_string(i)));
  for (const OID observer : observers) {
    ASSERT_NO_FATAL_FAILURE(h.OpenRing(subject, observer));
    ASSERT_NO_FATAL_FAILURE(h.OpenRing(observer, subject));
  }
  constexpr uint64_t kRings = 2 * kObservers;
  constexpr uint64_t kObjects = kObservers + 1;
  struct Look {
    const char* what;
    bool (Core::*look)() const;
  } looks[] = {{"whether direct work is pending", &Core::DirectPending},
               {"whether anything runs", &Core::AnyRunning}};
  for (const Look& l : looks) {
    SCOPED_TRACE(l.what);
    const uint64_t before = h.core().DirectLookReads();
    EXPECT_FALSE((h.core().*l.look)());
    EXPECT_LE(h.core().DirectLookReads() - before, kRings + kObjects);
  }
  // And it still sees a record in the last ring it reads.
  ASSERT_NO_FATAL_FAILURE(h.WriteRecords(observers.back(), subject, {2}));
  EXPECT_TRUE(h.core().DirectPending());
  EXPECT_TRUE(h.core().AnyRunning());
}

// During a step, a message of the kernel's road numbered N among its sender's direct records
// goes once the record that the ring's reader takes next is numbered after N (the receiver's
// host runs N first then), and waits while that record comes before N.
TEST(CoreDirectStep, ANumberedMessageGoesOnceTheRingsNextRecordComesAfterIt) {
  struct Case {
    const char* what;
    std::vector<uint32_t> records;  // in the ring, before message `number` takes the kernel's road
    bool firstTaken;                // the receiver's host has run the first of them
    bool dropped;                   // its reader dropped the ring
    bool goes;
    uint32_t number = 3;
  } cases[] = {
      {"the ring empty", {}, false, false, true},
      {"only records after it", {4, 5}, false, false, true},
      {"a record before it", {2, 4}, false, false, false},
      {"the record before it run, one after it left", {2, 4}, true, false, true},
      {"the ring dropped by its reader", {2}, false, true, true},
      // The numbers wrap, stepping over 0.
      {"a record before it, across the wrap", {UINT32_MAX, 2}, false, false, false, 1},
      {"only records after it, across the wrap", {1, 2}, false, false, true, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectCore h;
    const auto [a, b] = h.AddWithRing<2>();
    h.core().Hold(true);
    ASSERT_NO_FATAL_FAILURE(h.WriteRecords(a, b, c.records));
    if (c.firstTaken) {
      ASSERT_NO_FATAL_FAILURE(h.TakeRecord(a, b));
      h.EndRecord(a, b);
    }
    if (c.dropped) {
      Word(reinterpret_cast<link::RingControl*>(h.Ring(a, b))->readerClosed).store(1u);
    }
    h.Send(a, b, c.number);
    const size_t before = h.Delivered(b).size();
    h.Step(1);
    ASSERT_EQ(h.Delivered(b).size() - before, c.goes ? 1u : 0u);
    if (c.goes) {
      EXPECT_EQ(h.Delivered(b).back().pairSeq, c.number);
    }
  }
}

// A step begun while a message runs, on either road, lets no other start: the one that runs
// is the step's. One that waits on a reply not yet come does not run, and the step's one
// message starts (here the Call it waits on).
TEST(CoreDirectStep, AStepBegunWhileAMessageRunsStartsNoOther) {
  struct Case {
    const char* what;
    std::function<void(DirectCore& h, OID a, OID b, OID d)> before;  // while the run goes
    std::function<void(DirectCore& h, OID a, OID b, OID d)> held;    // once it is held
    size_t starts;
  } cases[] = {
      {"nothing runs", [](DirectCore&, OID, OID, OID) {}, [](DirectCore&, OID, OID, OID) {}, 1},
      {"a message of the kernel's road runs",
       [](DirectCore& h, OID, OID b, OID) { ASSERT_NO_FATAL_FAILURE(h.Handling(b)); },
       [](DirectCore&, OID, OID, OID) {}, 0},
      {"a direct message runs",
       [](DirectCore& h, OID a, OID b, OID) {
         ASSERT_NO_FATAL_FAILURE(h.WriteRecords(a, b, {2}));
         ASSERT_NO_FATAL_FAILURE(h.TakeRecord(a, b));
       },
       [](DirectCore&, OID, OID, OID) {}, 0},
      {"a message waits on a Call",
       [](DirectCore& h, OID, OID b, OID) { ASSERT_NO_FATAL_FAILURE(h.Handling(b)); },
       [](DirectCore& h, OID, OID b, OID d) {
         h.Ask<link::Op::Call>(b, {d, kSelector, 64});
       },
       1},
      {"a caller's reply has come",
       [](DirectCore& h, OID, OID b, OID d) {
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         h.Ask<link::Op::Call>(b, {d, kSelector, 64});
       },
       [](DirectCore& h, OID, OID, OID d) {
         h.Ask<link::Op::Reply>(d);
         h.EndEntry(d);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectCore h;
    const auto [a, b, e, d] = h.AddWithRing<4>();
    ASSERT_NO_FATAL_FAILURE(c.before(h, a, b, d));
    h.core().Hold(true);
    ASSERT_NO_FATAL_FAILURE(c.held(h, a, b, d));
    ASSERT_EQ(h.core().Post(e, kSelector, std::vector<uint8_t>{0}), kKernelOk);
    const size_t before = h.AllDelivered();
    h.Step(1);
    EXPECT_EQ(h.AllDelivered() - before, c.starts);
    EXPECT_EQ(link::StepTokenUp(&h.Busy(a)), false);
  }
}

// The message that ran as the step began: its end ends the step, and the next step starts
// the next message; should it go on to wait on a Call instead, the token goes up then, and
// one message starts (the first queued), which runs as the next step begins.
TEST(CoreDirectStep, TheMessageThatRanAsTheStepBeganEndsItOrLetsOneStart) {
  struct Case {
    const char* what;
    bool calls;
    size_t startsInStep, startsInNextStep;
  } cases[] = {{"it ends", false, 0, 1}, {"it calls", true, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectCore h;
    const OID b = h.Add("b");
    const OID d = h.Add("d");
    const OID e = h.Add("e");
    ASSERT_NO_FATAL_FAILURE(h.Handling(b));
    h.core().Hold(true);
    ASSERT_EQ(h.core().Post(e, kSelector, std::vector<uint8_t>{0}), kKernelOk);
    size_t before = h.AllDelivered();
    h.Step(1);
    if (c.calls) {
      h.Ask<link::Op::Call>(b, {d, kSelector, 64});
    } else {
      h.EndEntry(b);
    }
    EXPECT_EQ(h.AllDelivered() - before, c.startsInStep);
    before = h.AllDelivered();
    h.Step(2);
    EXPECT_EQ(h.AllDelivered() - before, c.startsInNextStep);
  }
}

// The step's message ends with its receiver's host, on either road: no other starts in that
// step, the sinks hear of it once (from its tap record when its host wrote one before it
// died), and the next step starts the next message.
TEST(CoreDirectStep, AStepsMessageWhoseHostDiesEndsTheStepAndIsHeardOnce) {
  struct Case {
    const char* what;
    bool direct;
    bool takesToken;  // its host took the step's token for it, else it ran as the step began
    bool tapped;      // its host wrote its tap record before it died
  } cases[] = {
      {"a message of the kernel's road", false, false, false},
      {"a direct record that ran as the step began", true, false, false},
      {"a direct record that took the step's token", true, true, false},
      {"a direct record tapped before its host died", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeardSink sink;
    DirectCore h(&sink);
    const auto [a, b, e] = h.AddWithRing<3>();
    if (!c.direct) {
      ASSERT_NO_FATAL_FAILURE(h.Handling(b));
    } else {
      ASSERT_NO_FATAL_FAILURE(h.WriteRecords(a, b, {2}));
      if (!c.takesToken) {
        ASSERT_NO_FATAL_FAILURE(h.TakeRecord(a, b));
      }
    }
    h.core().Hold(true);
    ASSERT_EQ(h.core().Post(e, kSelector, std::vector<uint8_t>{0}), kKernelOk);
    // Its host's link goes with it: what the others were handed is counted.
    size_t before = h.Delivered(e).size();
    if (c.takesToken) {
      // Its host takes the token before the kernel's road looks for it.
      h.core().StepOneMessage(1);
      h.core().Hold(false);
      ASSERT_TRUE(link::TakeStepToken(&h.Busy(b)));
      ASSERT_NO_FATAL_FAILURE(h.TakeRecord(a, b));
      h.core().Dispatch();
    } else {
      h.Step(1);
    }
    if (c.tapped) {
      ASSERT_NO_FATAL_FAILURE(h.TapEnd(a, b, 2, false));
    }
    const size_t heardBefore = sink.To(b).size();
    h.core().ObjectEnded(b, {ProcessEnd::Kind::Signalled, 11});
    h.core().Dispatch();
    EXPECT_EQ(h.Delivered(e).size() - before, 0u);
    EXPECT_FALSE(link::StepTokenUp(&h.Busy(a)));
    const std::vector<HeardSink::Heard> heard = sink.To(b);
    EXPECT_EQ(heard.size() - heardBefore, 1u);
    if (heard.size() > heardBefore) {
      EXPECT_EQ(heard.back().direct, c.direct);
      EXPECT_EQ(heard.back().selector, kSelector);
      EXPECT_EQ(heard.back().sender, c.direct ? a : kKernelOID);
    }
    before = h.Delivered(e).size();
    h.Step(2);
    EXPECT_EQ(h.Delivered(e).size() - before, 1u);
  }
}

// The step's message Calls down a chain of callees: each callee is handed its Call within the
// step, without the token, while no other message starts; the sinks hear each callee's end as
// one the step goes on past, and the step ends with the stepped message itself.
TEST(CoreDirectStep, AStepsCallsAreHandedOutInTheStepWhichEndsWithTheCaller) {
  for (const size_t callees : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(callees) + " callees");
    HeardSink sink;
    DirectCore h(&sink);
    const std::array<OID, 4> oids = {h.Add("caller"), h.Add("b"), h.Add("c"), h.Add("other")};
    const OID other = oids[3];
    h.core().Hold(true);
    ASSERT_EQ(h.core().Post(oids[0], kSelector, std::vector<uint8_t>{0}), kKernelOk);
    ASSERT_EQ(h.core().Post(other, kSelector, std::vector<uint8_t>{0}), kKernelOk);
    h.Step(1);
    ASSERT_EQ(h.Delivered(oids[0]).size(), 1u);
    for (size_t i = 0; i < callees; ++i) {
      h.Ask<link::Op::Call>(oids[i], {oids[i + 1], kSelector, 64});
      EXPECT_EQ(h.Delivered(oids[i + 1]).size(), 1u) << "callee " << i + 1;
    }
    // Back up the chain: each callee replies and ends; the step goes on.
    for (size_t i = callees; i > 0; --i) {
      h.Ask<link::Op::Reply>(oids[i]);
      h.EndEntry(oids[i]);
      ASSERT_FALSE(sink.To(oids[i]).empty());
      EXPECT_TRUE(sink.To(oids[i]).back().stepGoesOn);
    }
    h.EndEntry(oids[0]);
    ASSERT_FALSE(sink.To(oids[0]).empty());
    EXPECT_FALSE(sink.To(oids[0]).back().stepGoesOn);
    // It ended: no other message starts in it, and the next step starts the next.
    h.core().Dispatch();
    EXPECT_EQ(h.Delivered(other).size(), 0u);
    h.Step(2);
    EXPECT_EQ(h.Delivered(other).size(), 1u);
  }
}

// The stepped message Calls B on the kernel's road, numbered after direct records of its own
// that wait in the ring to B: the Call is handed out all the same (B's host runs those first,
// in its sender's order), and their ends go on with the step, as the Call's does; a record
// numbered after the Call ends the step as any message's end does.
TEST(CoreDirectStep, TheRecordsAStepsCallMustRunBehindGoOnWithTheStep) {
  HeardSink sink;
  DirectCore h(&sink);
  const auto [s, b] = h.AddWithRing<2>();
  ASSERT_NO_FATAL_FAILURE(h.WriteRecords(s, b, {2, 3}));
  h.core().Hold(true);
  ASSERT_EQ(h.core().Post(s, kSelector, std::vector<uint8_t>{0}), kKernelOk);
  h.Step(1);
  const size_t before = h.Delivered(b).size();
  h.Ask<link::Op::Call>(s, {b, kSelector, 64, 4});
  ASSERT_EQ(h.Delivered(b).size(), before + 1);
  EXPECT_EQ(h.Delivered(b).back().pairSeq, 4u);
  for (const uint32_t number : {2u, 3u}) {
    ASSERT_NO_FATAL_FAILURE(h.RunRecord(s, b, number, false));
    ASSERT_FALSE(sink.To(b).empty());
    EXPECT_TRUE(sink.To(b).back().stepGoesOn) << "record " << number;
  }
  h.Ask<link::Op::Reply>(b);
  h.EndEntry(b);
  EXPECT_TRUE(sink.To(b).back().stepGoesOn);
  ASSERT_NO_FATAL_FAILURE(h.WriteRecords(s, b, {5}));
  const size_t heard = sink.To(b).size();
  ASSERT_NO_FATAL_FAILURE(h.RunRecord(s, b, 5, false));
  ASSERT_EQ(sink.To(b).size(), heard + 1);
  EXPECT_FALSE(sink.To(b).back().stepGoesOn);
}

// A direct Call under way when the pause came: A runs a message of the kernel's road and waits
// on B directly. The stepped message Calls A: A's message is the step's from then on, and the
// host of the first object down the chain that has not begun the Call it waits on is told,
// once, to run that caller's records up to and with it. Their ends, and that of a direct
// record that runs on the way, go on with the step; the caller's records after the Call do not.
TEST(CoreDirectStep, ADirectCallUnderWayIsLetRunWhenTheStepWaitsOnIt) {
  struct Case {
    const char* what;
    bool third;  // B runs A's Call and waits on C directly, which has not begun B's
  } cases[] = {{"its callee has not begun it", false},
               {"its callee runs it and waits on a third", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeardSink sink;
    DirectCore h(&sink);
    const OID s = h.Add("stepped");
    const OID a = h.Add("a");
    const OID b = h.Add("b");
    const OID pc = h.Add("c");
    ASSERT_NO_FATAL_FAILURE(h.OpenCallRoad(a, b));
    ASSERT_NO_FATAL_FAILURE(h.OpenCallRoad(b, pc));
    ASSERT_NO_FATAL_FAILURE(h.Handling(a));
    ASSERT_NO_FATAL_FAILURE(h.WriteRecords(a, b, {2, 3}));  // a Send, then the Call
    h.WaitsDirectly(a, b, 7);
    if (c.third) {
      ASSERT_NO_FATAL_FAILURE(h.TakeRecord(a, b));
      ASSERT_NO_FATAL_FAILURE(h.WriteRecords(b, pc, {2}));
      h.WaitsDirectly(b, pc, 9);
    }
    const OID caller = c.third ? b : a;
    const OID callee = c.third ? pc : b;
    h.core().Hold(true);
    ASSERT_EQ(h.core().Post(s, kSelector, std::vector<uint8_t>{0}), kKernelOk);
    h.Step(1);
    ASSERT_EQ(h.Delivered(s).size(), 1u);
    h.Ask<link::Op::Call>(s, {a, kSelector, 64});
    h.core().Dispatch();
    const std::vector<link::DirectWords> told = h.ToldStepRecords(callee);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].peer, caller);
    EXPECT_EQ(told[0].number, c.third ? 9u : 7u);
    EXPECT_TRUE(h.ToldStepRecords(c.third ? b : pc).empty());
    if (c.third) {
      ASSERT_NO_FATAL_FAILURE(h.RunRecord(b, pc, 2, true));
      EXPECT_TRUE(sink.To(pc).back().stepGoesOn);
      // B's run of A's Call ends, by its tap record.
      ASSERT_NO_FATAL_FAILURE(h.TapEnd(a, b, 3, true));
      h.EndRecord(a, b);
      h.core().DrainTaps();
    } else {
      ASSERT_NO_FATAL_FAILURE(h.RunRecord(a, b, 2, false));
      EXPECT_TRUE(sink.To(b).back().stepGoesOn);
      ASSERT_NO_FATAL_FAILURE(h.RunRecord(a, b, 3, true));
    }
    ASSERT_FALSE(sink.To(b).empty());
    EXPECT_TRUE(sink.To(b).back().stepGoesOn);
    h.WaitsDirectly(a, kNoOID);
    h.EndEntry(a);  // A's message, and then the stepped message's Call
    EXPECT_TRUE(sink.To(a).back().stepGoesOn);
    ASSERT_EQ(h.Delivered(a).size(), 2u);
    h.Ask<link::Op::Reply>(a);
    h.EndEntry(a);
    EXPECT_TRUE(sink.To(a).back().stepGoesOn);
    h.EndEntry(s);
    EXPECT_FALSE(sink.To(s).back().stepGoesOn);
    // A record that the caller's host wrote after its Call is none of the step's.
    ASSERT_NO_FATAL_FAILURE(h.WriteRecords(caller, callee, {c.third ? 3u : 4u}));
    ASSERT_NO_FATAL_FAILURE(h.RunRecord(caller, callee, c.third ? 3u : 4u, false));
    EXPECT_FALSE(sink.To(callee).back().stepGoesOn);
  }
}

// The sinks hear one receiver's messages in the order it ran them, on both roads, however the
// kernel's drains of its tap fall among the ends of its Delivers: a record that ran after a
// Deliver goes once that Deliver's end is read, and one receiver's records keep their order
// whatever their senders' stamps. B's rings from A and from C opened with B's first two
// Delivers; here B's host runs what each row says, and the kernel reads it as the row says.
TEST(CoreDirectTap, TheSinksHearAReceiversMessagesInTheOrderItRanThem) {
  struct Case {
    const char* what;
    std::function<void(DirectCore& h, OID a, OID b, OID c, OID e)> steps;
    std::vector<std::string> heard;  // B's after the opening Send: "kernel", or a record's sender
  } cases[] = {
      {"a record after a Deliver, drained on a wake-up before the Deliver's end is read",
       [](DirectCore& h, OID a, OID b, OID, OID) {
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 2, 3));
         h.core().DrainTaps();
         h.EndEntry(b);
       },
       {"kernel", "a"}},
      {"a record after a Deliver, drained as another host's message ends",
       [](DirectCore& h, OID a, OID b, OID, OID e) {
         ASSERT_NO_FATAL_FAILURE(h.Handling(e));
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 2, 3));
         h.EndEntry(e);
         h.EndEntry(b);
       },
       {"kernel", "a"}},
      {"a record after a Deliver, drained as that Deliver's end is read",
       [](DirectCore& h, OID a, OID b, OID, OID) {
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 2, 3));
         h.EndEntry(b);
       },
       {"kernel", "a"}},
      {"a record before a Deliver",
       [](DirectCore& h, OID a, OID b, OID, OID) {
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 2, 2));
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         h.core().DrainTaps();
         h.EndEntry(b);
       },
       {"a", "kernel"}},
      {"a record between two Delivers, the second handed ahead",
       [](DirectCore& h, OID a, OID b, OID, OID) {
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         ASSERT_EQ(h.core().Get(b)->ahead.size(), 1u);
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 2, 3));
         h.core().DrainTaps();
         h.EndEntry(b);
         h.EndEntry(b);
       },
       {"kernel", "a", "kernel"}},
      {"records after Delivers whose ends went with their host",
       [](DirectCore& h, OID a, OID b, OID, OID) {
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         ASSERT_NO_FATAL_FAILURE(h.Handling(b));
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 2, 3));
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 3, 4));
         h.core().DrainTaps();
         h.core().ObjectEnded(b, {ProcessEnd::Kind::Signalled, 11});
       },
       {"kernel", "a", "a"}},
      {"a later record sent before an earlier one, from another sender, in one drain",
       [](DirectCore& h, OID a, OID b, OID c, OID) {
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(c, b, 2, 2));
         ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, 2, 2, 1'000'000));
         h.core().DrainTaps();
       },
       {"c", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeardSink sink;
    DirectCore h(&sink);
    const auto [a, b, c2, e] = h.AddWithRing<4>();
    ASSERT_NO_FATAL_FAILURE(h.OpenRing(c2, b));
    const size_t opened = sink.To(b).size();
    ASSERT_NO_FATAL_FAILURE(c.steps(h, a, b, c2, e));
    std::vector<std::string> heard;
    const std::vector<HeardSink::Heard> all = sink.To(b);
    for (size_t i = opened; i < all.size(); ++i) {
      const HeardSink::Heard& m = all[i];
      EXPECT_EQ(m.direct, m.sender != kKernelOID) << i;
      heard.push_back(m.sender == kKernelOID ? "kernel" : m.sender == a ? "a" : "c");
    }
    EXPECT_EQ(heard, c.heard);
    for (const std::string& line : h.core().Problems()) {
      EXPECT_EQ(line.find("the tap of"), std::string::npos) << line;
    }
  }
}

// A tap whose count of Delivers lies (past those the kernel handed its host, or lower than
// the record's before) is dropped with one line.
TEST(CoreDirectTap, ATapWhoseCountOfDeliversLiesIsDropped) {
  struct Case {
    const char* what;
    std::vector<uint64_t> delivers;  // of B's records in turn
  } cases[] = {
      {"a count past the Delivers handed", {1, 3}},
      {"a count that goes back", {1, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeardSink sink;
    DirectCore h(&sink);
    const auto [a, b] = h.AddWithRing<2>();
    ASSERT_NO_FATAL_FAILURE(h.Handling(b));
    h.EndEntry(b);
    uint32_t number = 2;
    for (const uint64_t delivers : c.delivers) {
      ASSERT_NO_FATAL_FAILURE(h.RunTapped(a, b, number++, delivers));
    }
    h.core().DrainTaps();
    ASSERT_EQ(h.core().Problems().size(), 1u);
    EXPECT_NE(h.core().Problems()[0].find("the tap of \"object1\" is dropped (Delivers "),
              std::string::npos)
        << h.core().Problems()[0];
  }
}

// A receiver's end takes what was counted for it and will never end off the busy page's
// count: what its rings still hold, and the record it was running; nothing of anyone else's,
// nor a record it had ended already.
TEST(CoreDirectEnd, AReceiversEndTakesItsRecordsOffTheCount) {
  struct Case {
    const char* what;
    std::vector<uint32_t> records;
    bool oneRunning;  // its host runs the first
    bool oneEnded;    // its host ended the first, and has not yet lowered its held count
    bool unloads;     // it unloads before it ends
  } cases[] = {
      {"records unread", {2, 3, 4}, false, false, false},
      {"records unread and one running", {2, 3, 4}, true, false, false},
      {"one ended, its held count not yet lowered", {2, 3}, false, true, false},
      {"it unloads first", {2, 3, 4}, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectCore h;
    const auto [a, b, other, otherReceiver] = h.AddWithRing<4>();
    ASSERT_NO_FATAL_FAILURE(h.OpenRing(other, otherReceiver));
    ASSERT_NO_FATAL_FAILURE(h.WriteRecords(other, otherReceiver, {2}));
    ASSERT_NO_FATAL_FAILURE(h.WriteRecords(a, b, c.records));
    if (c.oneRunning || c.oneEnded) {
      ASSERT_NO_FATAL_FAILURE(h.TakeRecord(a, b));
    }
    if (c.oneEnded) h.EndRecord(a, b, false);
    if (c.unloads) h.core().Unload(b);
    h.core().ObjectEnded(
        b, {c.unloads ? ProcessEnd::Kind::Exited : ProcessEnd::Kind::Signalled, c.unloads ? 0 : 9});
    EXPECT_EQ(Word(h.Busy(a).unfinished).load(), 1u);
  }
}

}  // namespace
}  // namespace zemra::kernel
