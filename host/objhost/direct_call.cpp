// The reply rings of one object host, its peers' status pages, and its waiting word.
#include "host/objhost/direct_call.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "host/link/doorbell.h"
#include "host/link/serial_number.h"
#include "host/link/stamp_clock.h"
#include "host/objhost/direct_road.h"
#include "host/objhost/direct_tap.h"
#include "host/objhost/link_table.h"
#include "runtime/kernel_abi.h"
#include "runtime/lifecycle_event.h"

namespace zemra::objhost {
namespace {

// One reply ring, as this host reads it (Side RingReader) or writes it (RingWriter).
template <class Side>
struct ReplyRing {
  explicit ReplyRing(link::SharedMemory mapped)
      : memory(std::move(mapped)), side(link::DirectRingMemory(memory, link::kReplyRingCapacity)) {}
  link::SharedMemory memory;
  Side side;
};
using ReplyIn = ReplyRing<link::RingReader>;
using ReplyOut = ReplyRing<link::RingWriter>;

std::map<OID, std::unique_ptr<ReplyIn>> replyIn;     // by callee
std::map<OID, std::unique_ptr<ReplyOut>> replyOut;   // by caller
std::map<OID, const link::DirectStatus*> peerPages;  // read-only, by callee
// Callee: the number of the last Call of each caller answered here.
std::map<OID, uint32_t> answered;
uint32_t lastWait = 0;
link::SpinBudget replySpin;
link::SpinBudget turnedReplySpin;
std::vector<uint8_t> scratch;

struct Running {
  OID caller = kNoOID;
  uint32_t callSeq = 0;
  uint32_t capacity = 0;
  int32_t selector = 0;
  bool active = false;
} running;

void PublishWaiting(const link::Waiting& waiting) {
  link::DirectStatus* status = OwnStatus();
  if (status == nullptr) return;
  std::atomic_ref<uint64_t>(status->waiting)
      .store(link::PackWaiting(waiting), std::memory_order_seq_cst);
}

void ClearWaiting() {
  PublishWaiting({});
}

uint32_t NextWait() {
  lastWait = lastWait % link::kMaxWaitNumber + 1;
  return lastWait;
}

std::optional<link::SharedMemory> MapReplyRing(int fd, uint32_t capacity) {
  if (capacity != link::kReplyRingCapacity) return std::nullopt;
  Result<link::SharedMemory> memory = link::MapDirectRing(fd, capacity);
  if (!memory.ok()) return std::nullopt;
  return std::move(memory).value();
}

// Ready once the reply ring shows a record, its end, or its failure.
class ReplyWait final : public link::AlsoWaitFor {
 public:
  explicit ReplyWait(link::RingReader& reader) : reader_(reader) {}
  bool Ready() override { return !reader_.Empty() || reader_.WriterClosed(); }
  void Arm() override { reader_.Arm(link::WakeBy::Futex); }
  void Disarm() override { reader_.Disarm(); }

 private:
  link::RingReader& reader_;
};

int32_t DropReplyRing(OID callee, const std::string& why) {
  std::fprintf(stderr, "zemra-objhost: the reply ring from object %u is dropped: %s\n", callee,
               why.c_str());
  if (auto it = replyIn.find(callee); it != replyIn.end()) {
    it->second->side.Close();
    replyIn.erase(it);
  }
  return kKernelPeerGone;
}

// Step 3 of a direct Call (direct_call.h): other frames the kernel sends meanwhile are kept
// to run later, as on the kernel's road.
int32_t AwaitReply(OID callee, ReplyIn& in, uint32_t number, void* reply, uint32_t capacity) {
  ReplyWait wait(in.side);
  if (link::Doorbell* bell = BellOf(callee)) {
    link::SpinWhilePeerRuns(*bell, replySpin, [&] { return wait.Ready(); });
  }
  HostState& state = State();
  std::vector<uint8_t> frame;
  while (!wait.Ready()) {
    int fd = -1;
    const auto take = state.channel->ReceiveOr(&frame, &fd, wait);
    if (take == link::Channel::Take::End) std::_Exit(121);  // the kernel is gone
    if (take == link::Channel::Take::Frame && !Handed(std::move(frame), fd)) std::_Exit(121);
    frame.clear();
  }
  ClearWaiting();  // step 4: before the tail moves
  link::DirectReply answer;
  Result<bool> taken = link::ReadReply(in.side, scratch, &answer);
  if (!taken.ok()) return DropReplyRing(callee, taken.error().message);
  if (!taken.value()) {  // closed, and empty: the callee ended
    replyIn.erase(callee);
    return kKernelPeerGone;
  }
  const link::DirectReplyHeader& header = answer.header;
  const size_t expected =
      header.result == kKernelOk ? std::min<size_t>(header.replySize, capacity) : 0;
  if (header.callSeq != number) {
    return DropReplyRing(callee, "a reply to Call " + std::to_string(header.callSeq) +
                                     ", awaited " + std::to_string(number));
  }
  if ((header.result != kKernelOk && header.result != kKernelPeerGone) ||
      answer.bytes.size() != expected) {
    return DropReplyRing(callee, "a reply of " + std::to_string(answer.bytes.size()) +
                                     " bytes and result " + std::to_string(header.result));
  }
  if (!answer.bytes.empty()) std::memcpy(reply, answer.bytes.data(), answer.bytes.size());
  return header.result;
}

// Virtual time, between steps 6 and 8 (host/kernel/core_turns.cpp): the kernel hands the
// callee its turn as soon as it has the await, unless others come first, and answers as soon
// as the callee's entry ends. While the callee is on its way, runs, or its reply waits in the
// ring for that answer, a spin costs less than a sleep and a wake-up of this host. A callee
// not seen to run yet counts as on its way: the kernel is about to wake it.
void SpinForTurnedReply(OID callee, ReplyIn& in) {
  const link::Doorbell* bell = BellOf(callee);
  if (bell == nullptr || !link::MayRunOnSeveralCores()) return;
  link::WokenSoon calleeRun;
  const auto runs = [&] {
    return in.side.Empty() ? calleeRun(bell->Run()) : link::PeerRun::Elsewhere;
  };
  link::SpinWhileRunning(runs, turnedReplySpin, [] { return State().channel->MayHoldFrame(); });
}

// Virtual time, step 6 (host/kernel/core_turns.cpp): the kernel wakes the caller when its
// road would, and the reply is read only then.
int32_t AwaitTurnedReply(OID callee, ReplyIn& in, uint32_t number, void* reply, uint32_t capacity) {
  const Answer<link::Op::AwaitDirectReply> answer = Ask<link::Op::AwaitDirectReply>(
      {callee, number}, nullptr, 0, [&] { SpinForTurnedReply(callee, in); });
  ClearWaiting();
  if (answer.result != kKernelOk) return answer.result;
  if (answer.words.inRing == 0) {  // too large for the ring: it came by the kernel
    const size_t kept = std::min<size_t>(answer.payload.size(), capacity);
    if (kept != 0) std::memcpy(reply, answer.payload.data(), kept);
    return kKernelOk;
  }
  link::DirectReply got;
  Result<bool> taken = link::ReadReply(in.side, scratch, &got);
  if (!taken.ok()) return DropReplyRing(callee, taken.error().message);
  if (!taken.value()) return DropReplyRing(callee, "no reply where the kernel saw one");
  const link::DirectReplyHeader& header = got.header;
  if (header.callSeq != number || header.result != kKernelOk ||
      got.bytes.size() != header.replySize) {
    return DropReplyRing(callee, "a reply to Call " + std::to_string(header.callSeq) + " of " +
                                     std::to_string(got.bytes.size()) + " bytes, awaited " +
                                     std::to_string(number));
  }
  const size_t kept = std::min<size_t>(got.bytes.size(), capacity);
  if (kept != 0) std::memcpy(reply, got.bytes.data(), kept);
  return kKernelOk;
}

// False when the reply is not in the ring (real time: dropped quietly, as the caller can no
// longer read it; virtual time: the kernel's road must carry it).
bool WriteReplyRecord(int32_t result, const void* message, uint32_t size) {
  if (!running.active) return true;
  running.active = false;
  answered[running.caller] = running.callSeq;
  const bool virtualTime = State().virtualTime;
  auto it = replyOut.find(running.caller);
  if (it == replyOut.end()) return !virtualTime;
  link::RingWriter& writer = it->second->side;
  if (writer.ReaderClosed()) {  // the caller ended, or dropped the ring
    replyOut.erase(it);
    return !virtualTime;
  }
  // The capacity is the caller's word: a lie only cuts or fails its own reply. In virtual
  // time the reply goes whole, for the kernel to tap, and the caller cuts it.
  const uint32_t capacity = std::min(running.capacity, link::kMaxDirectReply);
  if (virtualTime && size > link::kMaxDirectReply) return false;
  const uint32_t kept = result != kKernelOk ? 0 : virtualTime ? size : std::min(size, capacity);
  const link::DirectReplyHeader header{running.callSeq, result, size, FramesSent()};
  Result<bool> written =
      link::WriteReply(writer, header, {static_cast<const uint8_t*>(message), kept});
  if (!written.ok() || !written.value()) {  // a caller that broke its own ring
    replyOut.erase(it);
    return !virtualTime;
  }
  if (link::Doorbell* bell = BellOf(running.caller)) bell->Ring(writer.TakeReaderArm());
  // The sinks see the reply whole, as the kernel's road taps it.
  if (result == kKernelOk) {
    KeepReply(
        {running.selector, OwnOid(), running.caller, size, static_cast<uint64_t>(link::StampNs())},
        {static_cast<const uint8_t*>(message), size});
  }
  return true;
}

}  // namespace

void TakeCallPiece(const link::DirectWords& words, int fd) {
  switch (words.what) {
    case link::DirectWhat::ReplyOutbound:
      if (std::optional<link::SharedMemory> memory = MapReplyRing(fd, words.capacity)) {
        replyOut[words.peer] = std::make_unique<ReplyOut>(std::move(*memory));
      }
      break;
    case link::DirectWhat::ReplyInbound:
      if (std::optional<link::SharedMemory> memory = MapReplyRing(fd, words.capacity)) {
        replyIn[words.peer] = std::make_unique<ReplyIn>(std::move(*memory));
      }
      break;
    case link::DirectWhat::PeerStatus:
      if (fd >= 0 && peerPages.count(words.peer) == 0) {
        void* page = mmap(nullptr, link::kDirectStatusBytes, PROT_READ, MAP_SHARED, fd, 0);
        if (page != MAP_FAILED) peerPages[words.peer] = static_cast<link::DirectStatus*>(page);
      }
      break;
    default:
      break;
  }
}

std::optional<int32_t> CallDirect(OID target, int32_t selector, const void* request, uint32_t size,
                                  void* reply, uint32_t capacity) {
  auto in = replyIn.find(target);
  auto page = peerPages.find(target);
  if (in == replyIn.end() || page == peerPages.end() || OwnStatus() == nullptr) {
    return std::nullopt;
  }
  if (capacity > link::kMaxDirectReply || size > link::kMaxDirectMessage) return std::nullopt;
  if (selector >= kInitializeSelector && selector <= kDestroySelector) return std::nullopt;
  // Only a step's messages run while the road is held, and what a step's Call waits on the
  // kernel hands out in the step; a record in the ring would wait for a token that the step
  // holds already. In virtual time the kernel hands out every record itself.
  if (!State().virtualTime && RunHeld()) return std::nullopt;
  const uint32_t number = NextWait();
  PublishWaiting({target, number, true});                                       // step 1
  const std::optional<link::Waiting> theirs = link::ReadWaiting(page->second);  // step 2
  if (theirs) {
    const bool onUsDirectly = theirs->target == OwnOid() && theirs->direct;
    if (!onUsDirectly) {
      ClearWaiting();
      return std::nullopt;
    }
    if (link::WaitAfter(theirs->number, answered[target])) {
      ClearWaiting();
      return kKernelWouldDeadlock;
    }
  }
  const link::DirectCallWords call{capacity, number};
  if (!WriteRecord(target, selector, &call, {static_cast<const uint8_t*>(request), size})) {
    ClearWaiting();
    return std::nullopt;
  }
  if (State().virtualTime) return AwaitTurnedReply(target, *in->second, number, reply, capacity);
  return AwaitReply(target, *in->second, number, reply, capacity);
}

WaitingOnKernelRoad::WaitingOnKernelRoad(OID target) {
  PublishWaiting({target, NextWait(), false});
}

WaitingOnKernelRoad::~WaitingOnKernelRoad() {
  ClearWaiting();
}

bool MayReplyTo(OID caller) {
  return replyOut.count(caller) != 0;
}

bool CallBegun(OID caller, uint32_t callSeq) {
  if (running.active && running.caller == caller && running.callSeq == callSeq) return true;
  auto it = answered.find(caller);
  return it != answered.end() && !link::WaitAfter(callSeq, it->second);
}

void BeginDirectCall(OID caller, const link::DirectRecord& record) {
  running = {caller, record.callSeq, record.replyCapacity, record.selector, true};
}

void EndDirectCall() {
  // In virtual time the kernel fails the Call itself at the entry's EntryDone, sent already.
  if (State().virtualTime && running.active) {
    running.active = false;
    answered[running.caller] = running.callSeq;
    return;
  }
  WriteReplyRecord(kKernelPeerGone, nullptr, 0);
}

bool InDirectCall() {
  return running.active;
}

bool ReplyDirect(const void* message, uint32_t size) {
  return WriteReplyRecord(kKernelOk, message, size);
}

}  // namespace zemra::objhost
