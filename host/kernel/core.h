// The kernel's core: objects and their names, rights, queues and reply slots, the graph of
// who waits on whom, timers, shared memory regions and the clock. It knows no process: it is
// driven by the frames an object sends (OnFrame) and by what the process layer tells it of
// an object's end, and it reaches objects only through their ObjectLink. It hands every
// delivered message and reply to the message sinks and every view event to the views.
//
// A Call, step by step:
//   1. the caller's Request arrives; a reply slot is made and the message queued; the caller
//      is blocked on the slot (no Response yet);
//   2. Dispatch() delivers it when the target is free;
//   3. the target's Reply resolves the slot, or its EntryDone / end fails it;
//   4. the caller is woken with the reply or the error (through wakeups_, so that under
//      virtual time only one object runs at a time).
// A direct Call (host/objhost/direct_call.h) takes these steps between the two hosts, through
// the ring to the target and the reply ring back; the kernel keeps the end of either side
// (CloseReplies: the caller fails at once when its target dies) and the waiting-cycle check,
// which reads the hosts' waiting words beside its own slots (WouldCloseCycle). In virtual time
// the kernel keeps the steps themselves, a slot and all, and only the bytes go by the rings
// (core_turns.cpp).
//
// The order in which one receiver is handed its messages: those of one sender in the order
// they were sent (FIFO per sender); across senders, the order in which they arrive in real
// time, and the kernel's own order in virtual time, where only one object runs at a time and
// the kernel decides whose turn comes next, so that a virtual run is the same every time.
// The direct road (core_direct.cpp, host/link/direct_ring.h) keeps it: the receiver's host
// runs one sender's messages in the sender's numbering across both roads, and of what waits
// from several senders the one that came first (a direct record by its stamp, a Deliver by
// when its host took it). In virtual time the kernel keeps the order itself, the same on both
// roads and on every run (core_turns.cpp): a record takes its place in its receiver's queue
// where its sender's Send would have taken it by the kernel's road (before the next frame its
// sender sent after it, among its records in the order written), and runs when the kernel
// gives it the turn, exactly as a Deliver would: every message, whichever road it took, goes in
// the order of `seq`. No host starts a record by itself then. The sinks hear each receiver's
// messages in the order it ran them, on both roads (in real time by the tap's rule, tap_ring.h).
//
// Not thread-safe: one loop drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/kernel/away_clock.h"
#include "host/kernel/busy_counter.h"
#include "host/kernel/ends_counter.h"
#include "host/kernel/kernel.h"
#include "host/kernel/message_tap.h"
#include "host/kernel/object_link.h"
#include "host/kernel/region_table.h"
#include "host/link/direct_ring.h"
#include "host/link/frames.h"
#include "host/link/operations.h"
#include "host/link/ring_peek.h"
#include "host/link/shared_memory.h"
#include "host/link/tap_ring.h"
#include "host/view/view_event.h"

namespace zemra::kernel {

inline constexpr OID kFirstObjectOID = 0x100;
inline constexpr uint64_t kMaxSlotId = 0x7fffffff;
// Per-object limits on what others can make the kernel hold for it.
inline constexpr size_t kMaxQueuedMessages = 4096;  // room kept for send credit included
inline constexpr uint32_t kSendCredit = 64;         // Sends one way earned by one Send in turn
// In real time a busy object's host may hold this many more messages, each at most this
// large, so that it runs them one after the other without waiting for the kernel in between.
// Small enough that the link's ring never fills and the kernel never blocks on a send.
inline constexpr size_t kDeliverAhead = 8;
inline constexpr size_t kAheadBytes = 4096;
inline constexpr size_t kMaxTimersPerObject = link::kMaxTimersPerObject;
inline constexpr size_t kMaxReplyHandlesPerObject = 1024;  // announced, not yet received
// What the kernel itself holds.
inline constexpr link::Rights kKernelRights = link::kRightLifecycle;

enum class StepPart : uint8_t { None, Stepped, Needed };

struct QueuedMessage {
  uint64_t seq = 0;  // arrival order over the whole kernel
  OID sender = 0;
  int32_t selector = 0;
  std::vector<uint8_t> bytes;
  uint64_t replySlot = 0;  // 0: no reply expected
  uint64_t sentNs = 0;
  bool timer = false;                 // one of the receiver's own timers
  std::vector<TappedRegion> regions;  // for the tap, taken when it is delivered
  // For the tap: as its Deliver carried them (frames.h).
  uint32_t deliverFlags = 0;
  uint32_t pairSeq = 0;  // the sender's number for it, to its Deliver (frames.h)
  // Virtual time: a direct record, handed over by a Turn (core_turns.cpp) rather than a
  // Deliver; skip: one the receiver takes out without running it.
  bool turn = false;
  bool skip = false;
  // Its part in a step (core_step.cpp): the step's own message, or one the step waits on.
  StepPart step = StepPart::None;
};

// One reply that somebody expects. The waiter is an object, or kKernelOID for the kernel.
struct ReplySlot {
  enum class State { Pending, Replied, Failed };
  OID target;
  OID waiter;
  bool call;  // a Call (waits from the start) rather than a SendForReply handle
  uint32_t capacity;
  State state = State::Pending;
  int32_t error = 0;
  std::vector<uint8_t> data;
  // Virtual time: a direct Call's (core_turns.cpp), numbered callSeq by its caller; inRing:
  // its reply waits in the reply ring, replySize bytes, rather than in data.
  bool direct = false;
  uint32_t callSeq = 0;
  bool inRing = false;
  uint32_t replySize = 0;
  // Its waiter runs a message of the step under way, which waits on it (core_step.cpp).
  bool forStep = false;
};

enum class ObjectPhase { Loading, Ready, Unloading, Dead };

struct CoreObject {
  OID oid;
  std::string name;
  bool system;
  link::Rights rights;
  std::unique_ptr<ObjectLink> link;  // null once the object can no longer be reached
  ObjectPhase phase = ObjectPhase::Loading;

  bool handling = false;
  QueuedMessage current;
  // Real time only: messages handed to its host already, to run after the current one.
  std::deque<QueuedMessage> ahead;
  bool replied = false;
  // When the handler of the current message began to run: its delivery, moved on to the
  // handler's first request when that came later (the object was stalled meanwhile).
  uint64_t startNs = 0;
  bool heardSinceDelivery = false;

  uint64_t blockedOn = 0;  // reply slot of a Call or ReceiveReply in progress
  uint32_t blockedCapacity = 0;

  std::deque<QueuedMessage> queue;
  bool tableRegistered = false;
  std::vector<int32_t> selectors;
  bool exitExpected = false;  // it asked to exit, or was told to unload
  // The kernel has ended its process: nothing more it sent counts, not even the rest of the
  // batch that held the request at which it was ended.
  bool endedByKernel = false;
  // Where the kernel tells this object of every other object's end, once it asked.
  std::optional<int32_t> endsSelector;
  std::set<link::Op> refused;      // operations already reported as refused
  std::set<link::Op> toldRefused;  // operations told one way and refused, already reported
  bool refusedLifecycle = false;   // a message of it to a lifecycle selector was reported
  // Messages delivered to it at the instant of virtual time instantNs.
  uint64_t instantNs = 0;
  uint64_t instantMessages = 0;
  std::map<link::Op, uint32_t> asked;  // requests per operation, while faults are set
  // For the tap: the operation being answered.
  std::optional<link::Op> answering;
  uint32_t answeringArgs[6] = {};
  std::vector<uint8_t> answeringPayload;  // kept only while something taps
  // Send credit (core_send_credit.cpp): what it may still send one way, by target, and the
  // room kept in its own queue for what others may.
  std::map<OID, uint32_t> credits;
  uint32_t reserved = 0;
  // The direct road (core_direct.cpp): rings its Sends and Calls made and the kernel holds
  // (reply rings included), and its status page (null before its first ring). The kernel
  // keeps the page's descriptor, to hand read-only copies to the object's direct callers.
  uint32_t directRings = 0;
  bool hasBusyPage = false;  // handed over (busy_counter.h)
  // The number of the last wait on the kernel's road that the kernel took from its waiting
  // word (direct_ring.h): a word of that number or below is over, only not yet cleared.
  uint32_t kernelWaitSeen = 0;
  link::SharedMemory statusMemory;
  const link::DirectStatus* directStatus = nullptr;
  // The rings into it that closed as it unloaded or ended, kept until its end to count what
  // they still hold (ForgetRecordsOf).
  std::vector<link::SharedMemory> closedInbound;
  // Virtual time: the frames of its host handled so far, by which its records are placed
  // (core_turns.cpp).
  uint32_t framesTaken = 0;
  // Its tap ring (core_direct_tap.cpp), made with its status page while sinks are attached;
  // no reader before, nor once the kernel dropped it.
  link::SharedMemory tapMemory;
  std::unique_ptr<link::RingReader> tapReader;
  std::set<OID> directPeers;    // every sender that was given a ring to it
  uint64_t lastTapEndNs = 0;    // CLOCK_MONOTONIC, the end of the last direct message tapped
  uint64_t lastTapStartNs = 0;  // and its start, which its status page said while it ran
  uint64_t lastTapDelivers = 0;  // as its last Delivers record said (tap_ring.h)
  // Its Delivers, as the kernel sent them and heard them end: a tap record waits for the end
  // of those its host began before it (tap_ring.h).
  uint64_t deliversSent = 0;
  uint64_t deliversEnded = 0;
  // A reply record drained ahead of the record of the Call it answers, which comes next; its
  // bytes are kept here while that record is left for a later drain.
  std::optional<link::TapReplyHeader> tapReply;
  std::vector<uint8_t> tapReplyBytes;
};

// What a receiver's status page says it runs of a direct message.
struct DirectEntry {
  int32_t selector;
  OID sender;
  uint64_t sinceNs;  // CLOCK_MONOTONIC
};
std::optional<DirectEntry> InDirectEntry(const CoreObject& object);

// How an object's process ended, as the process layer saw it.
struct ProcessEnd {
  // Ended: the kernel ended it and has said why already.
  enum class Kind { Exited, Signalled, Ended };
  Kind kind = Kind::Exited;
  int code = 0;  // the exit status or the signal
};

struct CoreOptions {
  bool virtualTime = false;
  std::function<void(const std::string& line)> report;  // problem lines
  std::vector<view::ViewSink*> views;                   // not owned
  std::vector<MessageSink*> sinks;                      // not owned
  std::string consoleInput;  // what the console read trap hands out, byte by byte
  // Virtual time only: more messages than this delivered at one instant mean that objects
  // keep each other busy and the clock would never move again. Counted, not timed, so that
  // the verdict is the same on every machine.
  uint64_t instantMessageLimit = kDefaultInstantMessageLimit;
  std::vector<FaultPoint> faults;
  uint32_t regionsPerObject = kMaxRegionsPerObject;
  // False: no direct ring opens, every message takes the kernel's road (for the tests that
  // hold both roads to the same run).
  bool directRoad = true;
  // Ends the object's process at once; its end comes back through ObjectEnded (Kind::Ended).
  std::function<void(OID oid)> endObject;
};

class Core {
 public:
  explicit Core(CoreOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A new object, Loading until it finishes start-up.
  OID Add(const std::string& name, bool system, link::Rights rights,
          std::unique_ptr<ObjectLink> link);
  // The object can no longer be reached (its channel closed); its end comes through ObjectEnded.
  void LinkLost(OID oid);

  // A frame from the object. fd came with it (the core closes it).
  void OnFrame(OID oid, std::span<const uint8_t> frame, int fd = -1);
  // Every rule for an object's end (see core_end.cpp).
  void ObjectEnded(OID oid, const ProcessEnd& end);
  // Tells the object to run its static destructors and end.
  void Unload(OID oid);
  // The view events the object published to show later go (the kernel ends it).
  void DropAhead(OID oid);

  // Delivers what can be delivered: wakes blocked callers, hands free objects their next
  // message (one object at a time under virtual time).
  void Dispatch();
  void FireDueTimers();
  std::optional<uint64_t> NextWake() const;
  // No object is busy and no message waits.
  bool Quiet() const;
  // Some object runs (starts up, unloads, or handles a message without waiting on a reply).
  bool AnyRunning() const;
  // Virtual time: the object that holds the turn (one runs at a time), or kNoOID.
  OID TurnHolder() const;
  // Some host holds direct messages, unread or running, by a look at every ring and status
  // page that no record ended during (ends_page.h).
  bool DirectPending() const;
  // Direct messages end without a word to the kernel, unless it watches (ends_page.h):
  // LookAtDirect(true) watches from then on and says how to wait for them; (false) watches
  // no more. Pending: some are, and no host promises a wake-up; Woken: some are, and the host
  // that ends the last of them wakes the kernel.
  enum class DirectWait { None, Pending, Woken };
  DirectWait LookAtDirect(bool watch);
  // REQUIRES: Quiet(). Records counted and never ended that no receiver's end took off (a
  // ring its receiver dropped) are forgotten, so that the next wait for the end of direct
  // messages is woken.
  void SettleDirect();
  // The rings and status pages that the looks at direct work have read so far: a look reads
  // each once.
  uint64_t DirectLookReads() const { return directLookReads_; }
  // Some direct ring is open: only then can messages end without the kernel hearing.
  bool DirectOpen() const { return !direct_.empty() || !replies_.empty(); }
  // The object waits on a direct Call's reply that has not come yet (its status page says so):
  // it does not run.
  bool WaitsDirectly(const CoreObject& object) const;
  // The object's host waits for room in its tap, which only the kernel's drain makes: it is
  // still in its direct entry, but waits on the kernel.
  bool WaitsForTapRoom(const CoreObject& object) const;
  // The object is not ended and waits on no reply.
  bool Runs(const CoreObject& object) const;
  // The first object that runs (starts up, unloads, or handles a message), or kNoOID.
  OID FirstRunning() const;
  // Feeds the sinks what the tap rings hold (core_direct_tap.cpp): the loop calls it on each
  // of its wake-ups, the core before it feeds a sink anything of its own.
  void DrainTaps();
  // A step to the next message (ends_page.h), numbered `step` (0: none under way): exactly
  // one message starts on either road, and the first end heard takes the token back. A new
  // number is a new step, with a token of its own.
  void StepOneMessage(uint64_t step);

  // The kernel as a sender. A Call's slot, or 0 with *error set.
  uint64_t KernelCall(OID target, int32_t selector, std::span<const uint8_t> message,
                      uint32_t capacity, int32_t* error);
  bool SlotPending(uint64_t slotId) const;
  // The answer of a slot that is no longer pending; the slot goes.
  CallResult TakeSlot(uint64_t slotId);
  int32_t Post(OID target, int32_t selector, std::span<const uint8_t> message);

  uint64_t NowNs() const;
  // Virtual time only: the clock moves to `ns` (never back).
  void AdvanceTo(uint64_t ns);
  // While held, no message or reply is handed out and the clock stands, in real time too;
  // what runs goes on until it returns or waits.
  void Hold(bool held);
  bool Held() const { return held_; }

  // Hands each message sink to `feed` in turn, as time away from the objects (away_clock.h).
  template <class Feed>
  void FeedSinks(Feed feed) {
    if (options_.sinks.empty()) return;  // no look at the clock on a run that nothing taps
    away_.Away([&] {
      for (MessageSink* sink : options_.sinks) feed(*sink);
    });
  }
  // What the kernel does for its sinks, views and writers, the process layer's too, is counted
  // here; the watchdog settles it.
  AwayClock& away() { return away_; }
  // The object whose frame the core handles now (kNoOID between frames): it waits for the
  // answer.
  OID Serving() const { return serving_; }

  void Report(const std::string& line);
  void Publish(view::ViewEvent event);
  // Hands the views' held-back events out, when anything was published since the last time.
  void FlushViews();

  CoreObject* Get(OID oid);
  const CoreObject* Get(OID oid) const;
  std::optional<OID> Find(const std::string& name) const;
  // An object's name, also after its end; "kernel" for the kernel.
  // The view stays valid while the core lives: ended objects keep their records.
  std::string_view NameOf(OID oid) const;
  const std::vector<OID>& Order() const { return order_; }
  const std::vector<RecordEntry>& Record() const { return record_; }
  const std::vector<std::string>& Problems() const { return problems_; }
  bool Failed() const { return failed_; }
  // Virtual time stood still: more messages than the limit at one instant (reported once).
  bool Stalled() const { return stalled_; }
  size_t LiveRegions() const { return regions_.LiveRegions(); }
  const CoreOptions& options() const { return options_; }

 private:
  struct Timer {
    OID oid;
    int32_t selector;
    uint32_t cookie;
  };
  struct Request {
    const link::FrameHeader& header;
    std::span<const uint8_t> payload;
  };

  // core_dispatch.cpp: a frame, or each of a Batch; rights, then one handler per operation.
  void OnOneFrame(OID oid, const link::FrameHeader& header, std::span<const uint8_t> payload);
  void OnRequest(CoreObject& object, const link::FrameHeader& header,
                 std::span<const uint8_t> payload);
  bool Permitted(CoreObject& object, const link::OperationInfo& operation);
  // A fault set for this request: the object is ended instead of answered.
  bool Faulted(CoreObject& object, const link::OperationInfo& operation);
#define ZEMRA_CORE_HANDLER(name, number, Args, Answer, rights) \
  void On##name(CoreObject& object, const link::Args& a, std::span<const uint8_t> payload);
  ZEMRA_LINK_OPERATIONS(ZEMRA_CORE_HANDLER)
#undef ZEMRA_CORE_HANDLER

  // The answer to the object's request; fd (or -1) is passed on and closed.
  template <class Words = link::NoWords>
  void Respond(CoreObject& object, int32_t result, const Words& words = {},
               std::span<const uint8_t> payload = {}, int fd = -1) {
    uint32_t raw[6];
    link::StoreWords(raw, words);
    RespondWords(object, result, raw, payload, fd);
  }
  void RespondWords(CoreObject& object, int32_t result, const uint32_t (&words)[6],
                    std::span<const uint8_t> payload, int fd);

  // core_messages.cpp
  void Note(CoreObject& object, const std::string& what, std::vector<int64_t> args = {});
  int32_t CheckTarget(OID target) const;
  // CheckTarget for a message from an object: a lifecycle selector is the kernel's to
  // deliver (refused with one line), unless the target serves requests on it.
  int32_t CheckMessage(CoreObject& sender, OID target, int32_t selector);
  bool WouldCloseCycle(OID waiter, OID target) const;
  // Whom the object waits on now, and the waiting word it was read from when that was a
  // direct Call (0 for a wait the kernel holds itself).
  struct WaitEdge {
    OID target;
    uint64_t directWord;
  };
  std::optional<WaitEdge> WaitsOn(const CoreObject& object) const;
  // Takes the number of the wait on the kernel's road that the object's request begins.
  void TakeKernelWait(CoreObject& object);
  uint64_t Enqueue(OID sender, OID target, int32_t selector, std::span<const uint8_t> bytes,
                   bool wantReply, bool call, uint32_t capacity);
  void Deliver(CoreObject& object, QueuedMessage message);
  // The object may be handed its next queued message while it handles one.
  bool TakesAhead(const CoreObject& object) const;
  // The object's handler of `message` begins (its Deliver was sent).
  void Begin(CoreObject& object, QueuedMessage message);
  // inRing: the reply is `data` as it lies in a direct Call's reply ring, which its caller
  // reads itself (virtual time).
  void Resolve(CoreObject& replier, uint64_t slotId, std::span<const uint8_t> data,
               bool inRing = false);
  void Fail(uint64_t slotId, int32_t error);
  void Wake(uint64_t slotId);
  void OnEntryDone(CoreObject& object);
  // The object's current message is over: it goes to the message sinks.
  void EndMessage(CoreObject& object);
  // core_tap.cpp: what the tap needs beyond the messages themselves.
  // The regions a message hands its receiver, as they are when it is handed over.
  void SnapshotRegions(const CoreObject& receiver, QueuedMessage& message);
  void TapAnswer(CoreObject& object, int32_t result, const uint32_t (&words)[6],
                 std::span<const uint8_t> payload);
  // Counts a delivery at the current instant of virtual time; reports a standstill.
  void CountInstant(CoreObject& receiver);

  // core_send_credit.cpp
  // The credit that a Send just taken from `sender` earns for further Sends to `target`.
  uint32_t GrantCredit(CoreObject& sender, CoreObject& target);
  // A Send that came one way; taken when a credit covers it, dropped when none does.
  void SendOneWay(CoreObject& sender, const link::TargetArgs& a, std::span<const uint8_t> payload);
  // The object goes: the credit it holds, and the credit held at it.
  void DropCredit(CoreObject& object);

  // core_direct.cpp
  // After a Send from `sender` that was taken in turn: the ring from it to `target`, made and
  // handed to both when the road may open. True when it was.
  bool OpenDirect(CoreObject& sender, CoreObject& target, int32_t selector);
  // After a Call from `caller` taken in turn: the ring to `target` if there is none, and the
  // reply ring from it. True when the ring to it was made now (the Call is number 1).
  bool OpenDirectCall(CoreObject& caller, CoreObject& target, int32_t selector);
  bool RoadMayOpen(const CoreObject& sender, const CoreObject& target, int32_t selector) const;
  bool EnsureStatusPage(CoreObject& object);
  bool OpenRing(CoreObject& sender, CoreObject& target);
  // The object ends or begins to unload: its rings close.
  void CloseDirect(CoreObject& object);
  // The object ends: the reply rings it reads or writes close.
  void CloseReplies(CoreObject& object);
  // The reply ring from `callee` to `caller` holds a reply not yet read.
  bool ReplyUnread(OID caller, OID callee) const;
  // The look at direct work (ends_page.h, K2): every ring once, then every status page.
  // A ring into an object that `counts` (a reply ring: back to one) holds records.
  bool RingsHold(const std::function<bool(const CoreObject&)>& counts) const;
  // The object's status page says it holds direct work: records taken and not yet ended, a
  // wait on a direct reply, or its tap not yet drained.
  bool PageBusy(const CoreObject& object) const;
  // Some object that `counts` holds direct work, by its rings and then its page.
  bool DirectWorkSeen(const std::function<bool(const CoreObject&)>& counts) const;
  mutable uint64_t directLookReads_ = 0;
  // Its host is gone: the records it was counted for and will never end come off the busy
  // page's count, those its closed rings still hold and the one it was running.
  void ForgetRecordsOf(CoreObject& object);
  // core_turns.cpp: its host has taken records out of the rings and not yet ended them.
  bool DirectHeld(const CoreObject& object) const;
  // The number the message just queued at `target` carries from `sender`'s words.
  void NumberQueued(OID target, uint32_t pairSeq);
  // core_direct_tap.cpp
  // Sinks are attached and the hosts tap their direct messages for them: in real time only,
  // as in virtual time the kernel hands out every record and taps it itself.
  bool HostsTap() const {
    return !options_.sinks.empty() && !options_.virtualTime;
  }
  // The receiver's tap ring, made and handed to its host; false when it cannot be.
  bool OpenTap(CoreObject& receiver);
  // Its host ended inside a direct entry (real time): that message ends here, as one of the
  // kernel's road does whose receiver is gone: the step hears its end and the sinks get it,
  // from its status page's words, unless its tap record came before.
  void EndDirectEntry(CoreObject& object);
  // The host's tap holds records not yet drained.
  bool TapPending(const CoreObject& object) const;
  // Reads every record the object's tap holds into tapBatch_, checked; drops a tap that lies.
  void ReadTap(CoreObject& object);
  void DropTap(CoreObject& object, const std::string& why);
  // Its tap over: the drain reads it no more.
  void EndTap(CoreObject& object);
  // Why a reply record cannot be what it says (it must come from its host's own object, to a
  // sender with a ring to it, and not after another reply), or nullopt.
  std::optional<std::string> TapReplyLies(const CoreObject& object,
                                          const link::TapReplyHeader& reply) const;
  // The name of a sender with a ring to the object, looked up once a drain; nullopt for any
  // other.
  std::optional<std::string_view> TapSenderName(const CoreObject& object, OID sender);
  // A time of a host (CLOCK_MONOTONIC) on the run's clock, as NowNs() counts it; RunNsAt takes
  // the start of the run on that clock and NowNs(), read once for many times.
  uint64_t RunNsOf(uint64_t monotonicNs) const;
  uint64_t RunStartMonotonicNs() const;
  uint64_t RunNsAt(uint64_t monotonicNs, uint64_t startNs, uint64_t nowNs) const;
  // One drain's records, their bytes (and their replies') in tapDrainBytes_: the storage of
  // both is kept from drain to drain, so that a drain allocates nothing once it has grown.
  struct TapBatchEntry {
    OID receiver;
    std::string_view senderName;
    std::string_view receiverName;
    link::TapRecord record;
    bool replied = false;  // a Call's reply, fed just before it
    link::TapReplyHeader reply{};
    uint32_t replyAt = 0;
    uint32_t replyCount = 0;
    bool stepGoesOn = false;  // a record the step needs (StepOwnsRecord)
  };
  std::vector<TapBatchEntry> tapBatch_;
  std::vector<uint8_t> tapDrainBytes_;
  std::vector<std::pair<uint64_t, uint32_t>> tapOrder_;       // sentNs, then place in the batch
  std::vector<std::pair<OID, std::string_view>> tapSenders_;  // of the receiver drained
  std::vector<OID> tapWake_;  // hosts that wait for room, woken once the batch is fed
  std::vector<CoreObject*> tapped_;  // the objects whose tap ring is open, by OID
  bool tapBytes_ = false;
  bool draining_ = false;
  // The step under way (StepOneMessage), and whether an end was heard in it: the token
  // stays down from then on; and whether its token has gone up.
  uint64_t step_ = 0;
  bool stepEnded_ = false;
  bool stepOffered_ = false;
  // The ends page's held word and the step token, from held_ and the step (core_step.cpp).
  void PublishRoad();
  // Puts the step's token up, once a step, when no message runs: true when it did.
  bool OfferStepToken();
  // Some object runs a message, on either road, and waits on no reply.
  bool MessageRuns() const;
  // The kernel's road during a step: true when this message may start (the token taken).
  bool TakeStepTurn();
  // A message numbered among its sender's direct records waits, during a step, while the
  // record that ring's reader takes next is numbered before it: that one must run first, and
  // needs a step of its own.
  bool StepMayHand(const CoreObject& receiver, const QueuedMessage& message) const;
  void StepEndHeard();
  // The object runs a message of the step under way: the one that took the step's token, or
  // one that message waits on.
  bool OnStepSide(const CoreObject& object) const;
  // The object just began to wait on its blockedOn slot: the wait is the step's when it is.
  void MarkStepWait(const CoreObject& waiter);
  // The free object at the end of a waiting chain that begins at a wait of the step, with
  // its next message ready to be handed out; null when there is none. What runs on the way
  // is the step's from then on, and a direct Call at its end is let run (LetStepRecordsRun).
  CoreObject* StepNeeds();
  // Hands out the message that StepNeeds finds: true when there was one.
  bool HandStepNeeds();
  // Real time: the direct records of one sender to one receiver that the step needs: those
  // numbered before a message of the kernel's road handed out in it (the receiver runs them
  // first), the one that was running when the step came to wait on it, and those up to and
  // with a direct Call that the step waits on.
  struct StepRecords {
    uint32_t before = 0;
    uint64_t runningSinceNs = 0;
    uint32_t callSeq = 0;
    bool callOpen = false;
  };
  std::map<std::pair<OID, OID>, StepRecords> stepRecords_;  // by (sender, receiver)
  // The step waits on the message the object runs: its end goes on with the step.
  void StepWaitsOnRunning(CoreObject& object);
  // `caller` waits on a direct Call to `callee`, which has not begun it: the callee's host
  // runs the caller's records up to and with that Call while the run is held.
  void LetStepRecordsRun(const CoreObject& caller, CoreObject& callee, uint32_t callSeq);
  // Whether the end of the direct record of `sender` to `receiver` (numbered pairSeq, begun at
  // startNs, a Call or not) is one the step goes on past; a Call let run is over with it.
  bool StepOwnsRecord(OID sender, OID receiver, std::optional<uint32_t> pairSeq, uint64_t startNs,
                      bool call);
  void WakeDirectHosts();
  struct DirectRing {
    link::SharedMemory memory;  // the kernel's own mapping
    // core_turns.cpp: the kernel's look at it, and the record it saw and has not yet queued.
    std::unique_ptr<link::RingPeek> peek;
    std::optional<link::DirectRecord> seen;
    bool bad = false;
  };
  std::map<std::pair<OID, OID>, DirectRing> direct_;   // by (sender, receiver)
  std::map<std::pair<OID, OID>, DirectRing> replies_;  // by (caller, callee)
  // core_turns.cpp
  // Virtual time: the records of `writer` that its host wrote before its frame number
  // framesTaken + 1 (all of them: every one) go into their receivers' queues, in the order
  // written.
  void QueueRecords(CoreObject& writer, bool all);
  // Before a frame of the host of `object` is handled.
  void BeforeFrame(CoreObject& object);
  // What the rings of objects that do not run hold, queued (the writers lie).
  void QueueStrayRecords();
  bool SeeRecord(DirectRing& ring);
  // The slot of the Call record from `writer` to `receiver`, or 0 when the record is a lie
  // (its writer has a direct Call unanswered already) and is taken out unrun.
  uint64_t DirectCallSlot(const CoreObject& writer, OID receiver, const link::DirectRecord& record);
  // The reply of the direct Call that `callee` runs, when its host wrote it before its frame
  // number framesTaken + 1 (all: at all), resolves the Call's slot.
  void LookForReply(CoreObject& callee, bool all);
  void HandTurn(CoreObject& receiver, const QueuedMessage& message, uint32_t flags);
  std::vector<uint8_t> peekScratch_;
  EndsCounter ends_;
  BusyCounter busy_;
  // False while a Tell is handled: its answer goes nowhere.
  bool answering_ = true;

  CoreOptions options_;
  std::map<OID, std::unique_ptr<CoreObject>> objects_;
  std::vector<OID> order_;
  std::vector<RecordEntry> record_;
  std::vector<std::string> problems_;
  bool failed_ = false;

  RegionTable regions_;
  std::map<uint64_t, ReplySlot> slots_;
  uint64_t nextSlot_ = 1;
  std::deque<uint64_t> wakeups_;
  std::map<std::pair<uint64_t, uint64_t>, Timer> timers_;
  // View events published to show later, keyed as timers are (due, order set): each shows at
  // its time, before the timers due then that were set after it.
  struct AheadEvent {
    OID oid;
    view::ViewEvent event;
  };
  std::map<std::pair<uint64_t, uint64_t>, AheadEvent> ahead_;
  size_t AheadOf(OID oid) const;
  uint64_t seq_ = 0;
  OID nextOid_ = kFirstObjectOID;
  uint64_t virtualNow_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  size_t consoleInputAt_ = 0;
  bool unflushed_ = false;
  uint64_t lastPublishedNs_ = 0;
  uint64_t instantNs_ = 0;
  uint64_t instantMessages_ = 0;
  bool stalled_ = false;
  bool held_ = false;
  uint64_t heldSinceNs_ = 0;  // the real clock, before heldNs_ is taken off
  uint64_t heldNs_ = 0;       // real time spent held
  AwayClock away_;
  OID serving_ = kNoOID;
};

inline std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

}  // namespace zemra::kernel
