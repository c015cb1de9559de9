// The rings of the direct road in one object host, and the choice of what runs next.
#include "host/objhost/direct_road.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "host/link/doorbell.h"
#include "host/link/ends_page.h"
#include "host/link/serial_number.h"
#include "host/link/shared_memory.h"
#include "host/link/stamp_clock.h"
#include "host/objhost/busy_count.h"
#include "host/objhost/direct_call.h"
#include "host/objhost/direct_tap.h"
#include "host/objhost/link_table.h"
#include "runtime/lifecycle_event.h"

namespace zemra::objhost {
namespace {

struct OutRing : link::MappedRingWriter {
  using MappedRingWriter::MappedRingWriter;
  link::SpinBudget roomSpin;
  uint32_t next = 2;  // number 1 was the Send or Call that opened it
};

struct InRing {
  InRing(OID from, link::SharedMemory mapped, uint32_t capacity)
      : peer(from), memory(std::move(mapped)), reader(link::DirectRingMemory(memory, capacity)) {}
  OID peer;
  link::SharedMemory memory;
  link::RingReader reader;
  uint32_t expected = 1;   // the pair number that runs next
  uint64_t lastRunNs = 0;  // when the peer's last message here began
  // The next record, looked at in the ring, its bytes still there.
  std::optional<link::DirectRecordWords> head;
  // The peer's bell, read-only: whether it runs.
  std::optional<link::SharedMemory> writerBell;
  bool dropped = false;
};

std::map<OID, std::unique_ptr<OutRing>> outbound;
std::vector<std::unique_ptr<InRing>> inbound;
std::map<OID, link::Doorbell> bells;   // of the objects this one writes to or replies to
link::DirectStatus* status = nullptr;  // the status page, once the kernel sent it
uint32_t held = 0;                     // what the status page says, written by this host alone
OID self = kNoOID;                     // as the status page's frame named it
uint64_t recordStartNs = 0;            // when the record taken last began
bool stepTaken = false;                // the record taken last was a step's (ends_page.h)
// Records whose entries have ended and whose ends the busy page does not count yet: the held
// count keeps them until it does (ends_page.h, R3 and R4 for a run of records).
uint32_t endsUncounted = 0;
constexpr uint32_t kMaxEndsUncounted = 64;
bool someDropped = false;  // a ring in `inbound` is dropped: it goes at the next Take
// The records of one sender that the step under way needs (host/kernel/core_step.cpp): its
// Call numbered callSeq waits here, and it and what the sender wrote before it run while the
// run is held, without the step's token. Forgotten once the Call ran or the run goes on.
struct StepRecords {
  OID peer = kNoOID;
  uint32_t callSeq = 0;
};
std::optional<StepRecords> stepRecords;
// Its message as it came, for the tap while a sink wants the bytes: its handler may write
// over the buffer it runs in.
std::vector<uint8_t> tappedBytes;

std::optional<link::SharedMemory> MapRing(int fd, uint32_t capacity) {
  Result<link::SharedMemory> memory = link::MapDirectRing(fd, capacity);
  if (!memory.ok()) return std::nullopt;
  return std::move(memory).value();
}

InRing* FindIn(OID peer) {
  for (auto& ring : inbound) {
    if (ring->peer == peer && !ring->dropped) return ring.get();
  }
  return nullptr;
}

void Drop(InRing& ring, const std::string& why) {
  if (!why.empty()) {
    std::fprintf(stderr, "zemra-objhost: the direct ring from object %u is dropped: %s\n",
                 ring.peer, why.c_str());
  }
  ring.reader.Close();
  ring.dropped = true;
  someDropped = true;
}

// Looks at the ring's next record as its head, when it has none. Only the kernel delivers
// lifecycle messages: a record that carries one fails its ring.
void FillHead(InRing& ring) {
  if (ring.head || ring.dropped || status == nullptr) return;
  const bool writerGone = ring.reader.WriterClosed();
  // Looked at in its place: the head is kept only when it is one.
  link::DirectRecordWords& record = ring.head.emplace();
  Result<bool> peeked = link::PeekDirect(ring.reader, &record);
  const bool lifecycle = peeked.ok() && peeked.value() && record.selector >= kInitializeSelector &&
                         record.selector <= kDestroySelector;
  if (peeked.ok() && peeked.value() && !lifecycle) return;
  ring.head.reset();
  if (!peeked.ok()) return Drop(ring, peeked.error().message);
  if (lifecycle) return Drop(ring, "bad ring: a lifecycle selector");
  if (writerGone) Drop(ring, "");  // drained after its writer ended
}

// The status page's held count: only this host writes it, so a plain store serves; the
// ring's tail, stored with release after a raise, is never seen moved before it.
void PublishHeld(uint32_t count) {
  held = count;
  std::atomic_ref<uint32_t>(status->held).store(count, std::memory_order_release);
}

// A Call runs once its reply can go back (the reply ring comes before the caller may write
// a Call, frames.h).
bool RecordMayRun(const InRing& ring) {
  return ring.head && !link::PairBefore(ring.expected, ring.head->pairSeq) &&
         (!ring.head->call || MayReplyTo(ring.peer));
}

// A frame numbered N runs once no record before N waits in its sender's ring: the sender
// wrote those before it asked the kernel, so they are in the ring by the time it came.
bool FrameMayRun(const HostState::Handed& handed) {
  const uint32_t number = handed.pairSeq;
  if (number == 0) return true;
  InRing* ring = FindIn(handed.sender);
  if (ring == nullptr) return true;
  FillHead(*ring);
  if (ring->dropped || !ring->head || !link::PairBefore(ring->head->pairSeq, number)) return true;
  // The kernel's road brings the sender's numbers in order, so those below this frame's that
  // are in neither place never come (a lying sender): its records run on past the gap.
  ring->expected = link::LaterPair(ring->expected, ring->head->pairSeq);
  return false;
}

void Ran(InRing* ring, uint32_t number, uint64_t nowNs) {
  if (ring == nullptr) return;
  if (number != 0 && !link::PairBefore(number, ring->expected)) {
    ring->expected = link::PairAfter(number);
  }
  ring->lastRunNs = nowNs;
}

// Virtual time: the run's clock and the host's place among its own frames (direct_ring.h).
link::DirectRecordHeader RecordHeader(int32_t selector, uint32_t pairSeq) {
  static uint32_t written = 0;
  const HostState& state = State();
  const uint64_t stamp =
      state.virtualTime ? state.deliveredNs : static_cast<uint64_t>(link::StampNs());
  return {selector, pairSeq, stamp, FramesSent(), ++written};
}

// A full ring: room soon, while its reader runs on another core. The kernel's road carries
// what finds none, so that a Send never waits on its receiver. Not in virtual time, where
// which road a message takes must not hang on how fast the reader ran.
bool RoomComes(OutRing& ring, const link::Doorbell& bell, uint32_t length) {
  if (State().virtualTime) return false;
  return link::SpinWhilePeerRuns(bell, ring.roomSpin, [&] {
    return ring.writer.HasRoom(length) || ring.writer.ReaderClosed();
  });
}

// While the run is held a record runs as the step's one message, or ahead of the kernel's
// frame that waits for it: the kernel began that frame's message before the hold, and its
// sender's records numbered before it must run first (FrameMayRun). Holding them would hold
// a message the kernel counts as running until the run resumes.
bool RunsAheadOfHandedFrame(const InRing& ring) {
  const std::deque<HostState::Handed>& early = State().early;
  if (early.empty() || !ring.head) return false;
  const HostState::Handed& front = early.front();
  return front.pairSeq != 0 && front.sender == ring.peer &&
         link::PairBefore(ring.head->pairSeq, front.pairSeq);
}

// While the run is held a record also runs as one the step needs: up to and with a Call
// that the step waits on.
bool StepNeedsRecord(const InRing& ring) {
  return stepRecords && stepRecords->peer == ring.peer && ring.head;
}

bool RunsWhileHeld(const InRing& ring) {
  return RunsAheadOfHandedFrame(ring) || StepNeedsRecord(ring);
}

bool AnyRecordMayRun() {
  const bool holding = RunHeld() && !StepTokenUp();
  for (auto& ring : inbound) {
    FillHead(*ring);
    if (RecordMayRun(*ring) && (!holding || RunsWhileHeld(*ring))) return true;
  }
  return false;
}

// R3 and R4 (ends_page.h) for every record ended since they last ran: held drops after. A
// kernel that holds the run may wait for this host to look idle before it lets a step start.
void CountEnds() {
  if (endsUncounted == 0) return;
  const uint32_t records = std::exchange(endsUncounted, 0);
  const bool last = RecordsFinished(records);
  PublishHeld(held - records);
  if (last || RunHeld()) State().channel->WakePeer();
}

}  // namespace

bool RunHeld() {
  const link::EndsPage* ends = State().ends;
  return ends != nullptr && link::ReadHeld(ends);
}

void TakeDirect(const link::DirectWords& words, int fd) {
  switch (words.what) {
    case link::DirectWhat::StatusPage:
      if (status == nullptr && fd >= 0) {
        void* page =
            mmap(nullptr, link::kDirectStatusBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (page != MAP_FAILED) status = static_cast<link::DirectStatus*>(page);
        self = words.peer;
      }
      break;
    case link::DirectWhat::InboundRing:
      if (status != nullptr && FindIn(words.peer) == nullptr) {
        if (std::optional<link::SharedMemory> memory = MapRing(fd, words.capacity)) {
          inbound.push_back(
              std::make_unique<InRing>(words.peer, std::move(*memory), words.capacity));
        }
      }
      break;
    case link::DirectWhat::OutboundRing:
      if (std::optional<link::SharedMemory> memory = MapRing(fd, words.capacity)) {
        outbound[words.peer] = std::make_unique<OutRing>(std::move(*memory), words.capacity);
      }
      break;
    case link::DirectWhat::PeerBell: {
      if (fd >= 0 && bells.count(words.peer) == 0) {
        Result<link::Doorbell> bell = link::Doorbell::OpenToRing(fd);
        if (bell.ok()) bells.emplace(words.peer, std::move(bell).value());
      }
      break;
    }
    case link::DirectWhat::WriterBell:
      if (InRing* ring = FindIn(words.peer); ring != nullptr && fd >= 0) {
        Result<link::SharedMemory> bell = link::SharedMemory::MapReadOnly(fd, link::kDoorbellBytes);
        if (bell.ok()) ring->writerBell = std::move(bell).value();
      }
      break;
    case link::DirectWhat::BusyPage:
      TakeBusyPage(fd);
      break;
    case link::DirectWhat::TapRing:
      TakeTapRing(fd, words.capacity);
      break;
    case link::DirectWhat::Skipped:  // queued as a frame: it keeps its place among Delivers
      break;
    case link::DirectWhat::StepRecords:
      // The kernel looked before this host began it: nothing more of that sender runs held.
      if (!CallBegun(words.peer, words.number)) stepRecords = StepRecords{words.peer, words.number};
      break;
    case link::DirectWhat::ReplyOutbound:
    case link::DirectWhat::ReplyInbound:
    case link::DirectWhat::PeerStatus:
      TakeCallPiece(words, fd);
      break;
  }
  if (fd >= 0) close(fd);
}

std::optional<int32_t> SendDirect(OID target, int32_t selector, const void* message,
                                  uint32_t size) {
  if (!WriteRecord(target, selector, nullptr, {static_cast<const uint8_t*>(message), size})) {
    return std::nullopt;
  }
  return kKernelOk;
}

bool WriteRecord(OID target, int32_t selector, const link::DirectCallWords* call,
                 std::span<const uint8_t> bytes) {
  auto it = outbound.find(target);
  auto bell = bells.find(target);
  if (it == outbound.end() || bell == bells.end()) return false;
  OutRing& ring = *it->second;
  if (selector >= kInitializeSelector && selector <= kDestroySelector) return false;
  if (bytes.size() > link::kMaxDirectMessage) return false;
  if (ring.writer.ReaderClosed()) {
    outbound.erase(it);  // the receiver ended or unloads: the kernel answers from now on
    return false;
  }
  const link::DirectRecordHeader header = RecordHeader(selector, ring.next);
  const auto write = [&] {
    return call != nullptr ? link::WriteDirectCall(ring.writer, header, *call, bytes)
                           : link::WriteDirect(ring.writer, header, bytes);
  };
  const auto length =
      static_cast<uint32_t>(sizeof header + (call != nullptr ? sizeof *call : 0) + bytes.size());
  CountRecord();  // before it can be seen (ends_page.h)
  Result<bool> written = write();
  if (written.ok() && !written.value() && RoomComes(ring, bell->second, length)) written = write();
  if (!written.ok() || !written.value()) {
    if (UncountRecord()) State().channel->WakePeer();
    if (!written.ok()) outbound.erase(it);
    return false;  // full: the kernel's road, numbered
  }
  ring.next = link::PairAfter(ring.next);
  bell->second.Ring(ring.writer.TakeReaderArm());
  return true;
}

link::Doorbell* BellOf(OID peer) {
  auto it = bells.find(peer);
  return it == bells.end() ? nullptr : &it->second;
}

link::DirectStatus* OwnStatus() {
  return status;
}

OID OwnOid() {
  return self;
}

uint32_t PairSeqFor(OID target) {
  auto it = outbound.find(target);
  return it == outbound.end() ? 0 : it->second->next;
}

void PairSeqTaken(OID target, uint32_t pairSeq) {
  auto it = outbound.find(target);
  if (pairSeq == 0) return;  // sent before the ring: it opened with the next number
  if (it != outbound.end()) it->second->next = link::PairAfter(it->second->next);
}

bool Inbound::Ready() {
  const HostState& state = State();
  if (state.virtualTime) return !state.early.empty();  // the kernel hands out the turns
  if (!state.early.empty() && FrameMayRun(state.early.front())) return true;
  return AnyRecordMayRun();
}

link::PeerRun Inbound::WritersRun() {
  link::PeerRun likeliest = link::PeerRun::Away;
  for (auto& ring : inbound) {
    if (ring->writerBell) likeliest = Likelier(likeliest, link::OwnerRun(ring->writerBell->data()));
    if (likeliest == link::PeerRun::Elsewhere) break;
  }
  return likeliest;
}

void Inbound::Arm() {
  if (State().virtualTime) return;  // a record waits for its turn, not for the host
  for (auto& ring : inbound) {
    if (!ring->dropped) ring->reader.Arm(link::WakeBy::Futex);
  }
}

void Inbound::Disarm() {
  if (State().virtualTime) return;
  for (auto& ring : inbound) {
    if (!ring->dropped) ring->reader.Disarm();
  }
}

Inbound::Next Inbound::Take(std::vector<uint8_t>* frame, link::DirectRecordWords* record,
                            OID* sender, MessageBuffer* message) {
  HostState& state = State();
  if (state.virtualTime) {  // nothing is counted there: no ends wait to be
    if (state.early.empty()) return Next::None;
    *frame = std::move(state.early.front().frame);  // a Turn among them (direct_turns.h)
    state.early.pop_front();
    return Next::Frame;
  }
  std::optional<uint64_t> best;
  InRing* bestRing = nullptr;
  if (!state.early.empty() && FrameMayRun(state.early.front())) {
    best = state.early.front().stampNs;
  }
  const bool roadHeld = RunHeld();
  if (roadHeld) CountEnds();  // none are left uncounted while the run is held
  if (!roadHeld) stepRecords.reset();
  const bool stepMayRun = roadHeld && StepTokenUp();
  bool bestAheadOfFrame = false;
  for (auto& ring : inbound) {
    FillHead(*ring);
    if (!RecordMayRun(*ring)) continue;
    const bool aheadOfFrame = roadHeld && RunsWhileHeld(*ring);
    if (roadHeld && !stepMayRun && !aheadOfFrame) continue;
    const uint64_t stamp = std::max(ring->head->stampNs, ring->lastRunNs);
    if (!best || stamp < *best) {
      best = stamp;
      bestRing = ring.get();
      bestAheadOfFrame = aheadOfFrame;
    }
  }
  // Dropped rings go (a ring is dropped only while it holds no head).
  if (std::exchange(someDropped, false)) {
    std::erase_if(inbound, [](const std::unique_ptr<InRing>& ring) { return ring->dropped; });
  }
  stepTaken = false;
  if (bestRing != nullptr && roadHeld && !bestAheadOfFrame) {
    stepTaken = TakeStepToken();
    // Another host, or the kernel, took the step's one message: a frame may still run.
    if (!stepTaken) {
      bestRing = nullptr;
      best.reset();
      if (!state.early.empty() && FrameMayRun(state.early.front()))
        best = state.early.front().stampNs;
    }
  }
  if (!best) {
    CountEnds();
    return Next::None;
  }
  // To the ns only where a sink shows it; else it orders and names the entry (lastRunNs, the
  // status page's sinceNs), for which the clock's last tick serves.
  const bool tapping = Tapping();
  const auto now = static_cast<uint64_t>(tapping ? link::StampNs() : link::CoarseMonotonicNs());
  if (bestRing == nullptr) {
    CountEnds();  // before what the kernel hears of
    HostState::Handed& handed = state.early.front();
    Ran(FindIn(handed.sender), handed.pairSeq, now);
    *frame = std::move(handed.frame);
    state.early.pop_front();
    return Next::Frame;
  }
  if (bestAheadOfFrame && StepNeedsRecord(*bestRing) && bestRing->head->call &&
      bestRing->head->callSeq == stepRecords->callSeq) {
    stepRecords.reset();  // the last the step needs of that sender
  }
  *record = *bestRing->head;
  bestRing->head.reset();
  PublishHeld(held + 1);  // before the tail moves (direct_ring.h)
  link::TakeDirectMessage(bestRing->reader, *record, message->Place(record->size));
  tappedBytes.clear();
  if (tapping && state.ends != nullptr && link::ReadTapBytes(state.ends)) {
    const auto* placed = static_cast<const uint8_t*>(message->data());
    tappedBytes.assign(placed, placed + record->size);
  }
  *sender = bestRing->peer;
  Ran(bestRing, record->pairSeq, now);
  recordStartNs = now;
  std::atomic_ref<int32_t>(status->selector).store(record->selector, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(status->sender).store(*sender, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(status->sinceNs).store(now, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(status->inEntry).store(1, std::memory_order_release);
  return Next::Record;
}

void Inbound::RecordEnded(const link::DirectRecordWords& record, OID sender) {
  // Before held is lowered: a kernel that sees nothing held sees the record in the tap.
  if (Tapping()) {
    const link::TapRecordHeader tapped{record.selector,
                                       sender,
                                       record.pairSeq,
                                       record.size,
                                       std::min(record.stampNs, recordStartNs),
                                       recordStartNs,
                                       static_cast<uint64_t>(link::StampNs())};
    // The bytes were kept as it was taken, exactly when a sink wants them (Take).
    TapDirect(tapped, record.call, tappedBytes);
  }
  // The step ends when the kernel hears this end: it drains the tap on its wake-up.
  if (stepTaken) State().channel->WakePeer();
  std::atomic_ref<uint32_t>(status->inEntry).store(0, std::memory_order_release);
  if (HasBusyPage()) {
    // While this host goes on to a record at once, the ends of the run are counted together
    // (Take counts them before anything else), so that the page's line stays with the senders.
    ++endsUncounted;
    if (stepTaken || RunHeld() || endsUncounted >= kMaxEndsUncounted || !AnyRecordMayRun()) {
      CountEnds();
    }
    return;
  }
  const bool more = AnyRecordMayRun();
  PublishHeld(held - 1);
  if (more) return;
  // The count lowered before the word is read, as the kernel raises the word before it
  // reads the count.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const link::EndsPage* ends = State().ends;
  if (ends != nullptr && link::ReadWatching(ends)) State().channel->WakePeer();
}

bool TakeNumbered(OID peer, uint32_t pairSeq, link::DirectRecord* record) {
  InRing* ring = FindIn(peer);
  if (ring == nullptr) return false;
  for (;;) {
    FillHead(*ring);
    if (!ring->head) return false;
    const uint32_t number = ring->head->pairSeq;
    // The kernel knows the record runs (it gave the turn): the held count needs it not.
    if (number == pairSeq) {
      static_cast<link::DirectRecordWords&>(*record) = *ring->head;
      record->bytes.resize(record->size);
      link::TakeDirectMessage(ring->reader, *record, record->bytes.data());
    } else {
      ring->reader.Release();
    }
    ring->head.reset();
    if (number == pairSeq) return true;
    // A number the kernel never saw first: the writer wrote what it did not read.
    if (link::PairBefore(pairSeq, number)) {
      Drop(*ring, "a record numbered " + std::to_string(number) + " where " +
                      std::to_string(pairSeq) + " was due");
      return false;
    }
  }
}

void Inbound::CountEnded() {
  CountEnds();
}

Inbound& TheInbound() {
  static Inbound inboundSet;
  return inboundSet;
}

}  // namespace zemra::objhost
