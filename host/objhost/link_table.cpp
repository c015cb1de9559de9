// Each slot of the call table, in slot order. Region mappings are kept here so that a detach
// or delete unmaps exactly what attach or create mapped.
#include "host/objhost/link_table.h"

#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "host/link/doorbell.h"
#include "host/link/frames.h"
#include "host/link/host_services.h"
#include "host/link/led_states.h"
#include "host/link/stamp_clock.h"
#include "host/objhost/direct_call.h"
#include "host/objhost/direct_road.h"
#include "runtime/kernel_abi.h"
#include "runtime/lifecycle_event.h"

namespace zemra::objhost {

using link::FrameHeader;
using link::FrameKind;

// Carries out an image's kernel calls in the object host. A slot function checks its arguments,
// answers from local state where it can, and otherwise asks the kernel: AskRaw sends a Request and
// waits for its Response, while TellRaw sends one way and hears nothing back. Both go through
// Emit, which may hold Tells back and send them in a Batch with a later frame, so sending order is
// kept. Messages that arrive during a wait go through Handed into State().early. TakeDeliver sets
// up the state an entry's calls rely on, and at its end EndEntryOutput comes before SendEntryDone.
HostState hostState;

namespace {

// Tells held back, to go with the next frame that is not held back, as one Batch (frames.h).
// Under virtual time every Tell is held: nothing else runs before this entry ends, so nothing
// can tell when it came. In real time only publications, whose moment is their handler's.
std::vector<uint8_t> heldBack;
// Counts frames as Emit takes them, held back or not; the Batch around them adds nothing. Three
// held Tells and an EntryDone count 4, though one Batch carries them.
uint32_t framesSent = 0;

// Requests and EntryDone are never held, so either of them pushes out what is waiting. In real
// time a Send told one way leaves at once, while a HostPublish waits.
bool HoldsBack(FrameKind kind, link::Op op) {
  if (kind != FrameKind::Tell) return false;
  return State().virtualTime || op == link::Op::HostPublish;
}

// Nothing overtakes a held frame: while heldBack has bytes, every new frame joins it at the end.
// With two Tells held, a Request becomes the third frame of one Batch and all three leave
// together.
void Emit(FrameKind kind, link::Op op, const uint32_t (&words)[6], const void* payload,
          uint32_t size) {
  FrameHeader header{static_cast<uint32_t>(kind), static_cast<uint32_t>(op), 0, size, {}};
  std::memcpy(header.args, words, sizeof header.args);
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(payload), size);
  const size_t length = sizeof header + size;
  ++framesSent;
  // The first header counted here is the Batch's own. Testing before the append keeps a Batch
  // within kMaxFrameBytes; after the flush this frame either goes out alone or starts the next
  // Batch.
  if (!heldBack.empty() && sizeof header + heldBack.size() + length > link::kMaxFrameBytes) {
    FlushHeldBack();
  }
  if (heldBack.empty() && !HoldsBack(kind, op)) {
    if (!link::SendFrame(*State().channel, header, bytes)) std::_Exit(120);
    return;
  }
  const size_t at = heldBack.size();
  heldBack.resize(at + length);
  std::memcpy(heldBack.data() + at, &header, sizeof header);
  if (size != 0) std::memcpy(heldBack.data() + at + sizeof header, payload, size);
  // A frame that may not wait takes the whole Batch with it now. AskRaw depends on this: a Request
  // left in heldBack would never be answered, and its wait would not end.
  if (!HoldsBack(kind, op)) FlushHeldBack();
}

}  // namespace

// Does nothing when no Tell is held, so it can be called at any point. A send that fails ends the
// process, as in Emit, because the held Tells were already reported to the image as done.
void FlushHeldBack() {
  if (heldBack.empty()) return;
  const FrameHeader batch{static_cast<uint32_t>(FrameKind::Batch), 0, 0, 0, {}};
  const bool sent = link::SendFrame(*State().channel, batch, heldBack);
  heldBack.clear();
  if (!sent) std::_Exit(120);
}

uint32_t FramesSent() {
  return framesSent;
}

// No refusal can come back from a Tell, so callers check first whatever could make the kernel
// refuse. On return the frame may still be sitting in heldBack.
void TellRaw(link::Op op, const uint32_t (&words)[6], const void* payload, uint32_t size) {
  Emit(FrameKind::Tell, op, words, payload, size);
}

// Sends one Request and blocks for its Response. beforeWait runs once the Request has left and
// before the first Receive. A descriptor that comes with the Response is handed to the caller in
// answer.fd, and the caller has to close or use it.
RawAnswer AskRaw(link::Op op, const uint32_t (&words)[6], const void* payload, uint32_t size,
                 const std::function<void()>& beforeWait) {
  HostState& state = State();
  // Tested before Emit, so an oversized message sends nothing, leaves framesSent as it was and
  // does not run beforeWait.
  if (size > link::kMaxMessageBytes) {
    RawAnswer tooLarge;
    tooLarge.result = kKernelLimit;  // a message the transport cannot carry fails, not the object
    return tooLarge;
  }
  Emit(FrameKind::Request, op, words, payload, size);
  if (beforeWait) beforeWait();
  FrameHeader header;
  std::vector<uint8_t> frame;
  RawAnswer answer;
  const uint8_t* body = nullptr;
  // The first Response ends the loop and is taken as this Request's answer; no number is compared.
  // Other frames, such as a Deliver sent ahead, go to Handed, and one it does not take ends the
  // process.
  for (;;) {
    if (!state.channel->Receive(&frame, &answer.fd) || !link::ParseFrame(frame, &header, &body)) {
      std::_Exit(121);
    }
    if (header.kind == static_cast<uint32_t>(FrameKind::Response)) break;
    if (!Handed(std::move(frame), answer.fd)) std::_Exit(121);
    // The descriptor went to Handed with its frame, so it must not stay in the answer. The frame
    // was moved from, and clearing it gives the next Receive an empty buffer.
    answer.fd = -1;
    frame.clear();
  }
  answer.result = header.result;
  std::memcpy(answer.words, header.args, sizeof answer.words);
  // body points into frame, which dies with this call, so the payload is copied out.
  answer.payload.assign(body, body + header.payloadSize);
  return answer;
}

// Takes a frame that arrived while the host was waiting for something else. Direct frames are
// taken at once; a Turn or a Deliver without a descriptor is queued for later. False means the
// frame was not one of these, and the callers in these files then exit.
bool Handed(std::vector<uint8_t> frame, int fd) {
  FrameHeader header;
  const uint8_t* body = nullptr;
  if (!link::ParseFrame(frame, &header, &body)) return false;
  // Stamped on arrival, before the frame spends time in the early queue.
  const auto stamp = static_cast<uint64_t>(link::StampNs());
  if (header.kind == static_cast<uint32_t>(FrameKind::Direct)) {
    const auto words = link::LoadWords<link::DirectWords>(header.args);
    TakeDirect(words, fd);
    // A Skipped notice is also queued, under its peer and number, in the places where a Deliver
    // puts its sender and pairSeq, so it keeps its position among the queued messages.
    if (words.what == link::DirectWhat::Skipped) {
      State().early.push_back({std::move(frame), stamp, words.peer, words.number});
    }
    return true;
  }
  // A Turn that comes with a descriptor fails this test and falls through to the refusal below,
  // which closes the descriptor.
  if (header.kind == static_cast<uint32_t>(FrameKind::Turn) && fd < 0) {
    const auto words = link::LoadWords<link::TurnWords>(header.args);
    State().early.push_back({std::move(frame), stamp, words.sender, words.pairSeq});
    return true;
  }
  if (header.kind != static_cast<uint32_t>(FrameKind::Deliver) || fd >= 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  const auto words = link::LoadWords<link::DeliverWords>(header.args);
  // A message handed ahead (frames.h).
  State().early.push_back({std::move(frame), stamp, words.sender, words.pairSeq});
  return true;
}

// Until this has run, clockKnown is unset and LocalNow gives no answer, so clock questions go to
// the kernel. Setting virtualTime also changes HoldsBack: from then on every Tell is held.
void TakeStartupAnswer(const link::StartupWords& clock, int fd) {
  HostState& state = State();
  state.clockKnown = true;
  state.virtualTime = clock.virtualTime != 0;
  state.clockStartNs = link::JoinWords(clock.startLow, clock.startHigh);
  // Without a descriptor, or if the mapping fails, state.ends is not set here. SpendCredit refuses
  // while it is null, and then each Send that does not go direct is a Request.
  if (fd < 0) return;
  void* page = mmap(nullptr, link::kEndsPageBytes, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor, so it can be closed whether or not mmap succeeded.
  close(fd);
  if (page != MAP_FAILED) state.ends = static_cast<const link::EndsPage*>(page);
}

// Must run before the entry does: GetMessageSender, Reply and the virtual clock answer from what
// is stored here. Clearing replied gives each entry its one reply.
void TakeDeliver(const link::DeliverWords& deliver) {
  HostState& state = State();
  state.sender = deliver.sender;
  state.wantsReply = (deliver.flags & link::kDeliverWantsReply) != 0;
  state.replied = false;
  state.deliveredNs = link::JoinWords(deliver.nowLow, deliver.nowHigh);
  // Delivery of a timer frees its place in the count HostSetTimer checks. The test against zero
  // keeps the count from wrapping.
  if ((deliver.flags & link::kDeliverTimer) != 0 && state.pendingTimers > 0) --state.pendingTimers;
}

namespace {
void (*imageStreamFlush)() = nullptr;
}  // namespace

void SetImageStreamFlush(void (*flush)()) {
  imageStreamFlush = flush;
}

void EndEntryOutput() {
  if (imageStreamFlush != nullptr) imageStreamFlush();
  // The host's own standard streams, which an image that keeps the host's C library writes.
  for (FILE* stream : {stdout, stderr}) {
    // __fpending tells whether the stream holds unwritten bytes, so an entry that printed nothing
    // skips the flush.
    if (__fpending(stream) != 0) std::fflush(stream);
  }
}

// EntryDone is never held, so Emit sends the entry's held Tells in one Batch with it, ahead of it.
// A direct entry has no EntryDone to carry them, so they are flushed by themselves.
void SendEntryDone() {
  if (State().direct) return FlushHeldBack();  // the kernel never saw it begin
  const uint32_t none[6] = {};
  Emit(FrameKind::EntryDone, link::Op{}, none, nullptr, 0);
}

namespace {

// size is the length that was mapped and the one munmap needs; regionSize is the region's own
// size, and the two may differ.
struct Mapping {
  void* base;
  size_t size;
  bool writable;
  uint32_t regionSize;  // what GetRegionSize answers while the mapping lasts (operations.h)
};
// One mapping for each handle, however often the region is attached, so every attach of it in this
// object yields the same address.
std::map<ORegionHandle, Mapping> mappings;

// Maps the memory file that came with an answer; closes it either way.
void* MapRegion(int fd, size_t size, bool writable) {
  // An answer without a descriptor counts as a failed mapping: the caller gets null, and the slots
  // turn that into kKernelNoMemory.
  if (fd < 0) return nullptr;
  int protection = PROT_READ | (writable ? PROT_WRITE : 0);
  void* base = mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
  close(fd);
  return base == MAP_FAILED ? nullptr : base;
}

// A handle with no mapping here is ignored, so Detach and Delete can call this after any success
// the kernel reports.
void Unmap(ORegionHandle handle) {
  auto it = mappings.find(handle);
  if (it == mappings.end()) return;
  munmap(it->second.base, it->second.size);
  mappings.erase(it);
}

int32_t BeginImageSlot(KernelContext) {
  return Ask<link::Op::BeginImage>().result;
}
int32_t EndImageSlot(KernelContext) {
  return Ask<link::Op::EndImage>().result;
}

// Tries the direct road first; an empty result from CallDirect means the call has to go through
// the kernel. Only that second road uses a number from PairSeqFor here.
int32_t CallSlot(KernelContext, OID target, int32_t selector, const void* request,
                 uint32_t requestSize, void* reply, uint32_t replySize) {
  if (requestSize != 0 && request == nullptr) return kKernelBadArgument;
  if (replySize != 0 && reply == nullptr) return kKernelBadArgument;
  if (const std::optional<int32_t> direct =
          CallDirect(target, selector, request, requestSize, reply, replySize)) {
    return *direct;
  }
  const uint32_t pairSeq = PairSeqFor(target);
  // The lambda limits the WaitingOnKernelRoad guard to the Ask itself: it is gone before the
  // answer is looked at.
  auto answer = [&] {
    const WaitingOnKernelRoad waiting(target);
    return Ask<link::Op::Call>({target, selector, replySize, pairSeq}, request, requestSize);
  }();
  // Queued (answered, or failed after it was queued: its number was used or skipped), or
  // its target is gone, when numbers no longer matter.
  if (answer.result == kKernelOk || answer.result == kKernelPeerGone ||
      answer.result == kKernelNotFound) {
    PairSeqTaken(target, pairSeq);
  }
  if (answer.result == kKernelOk && !answer.payload.empty()) {
    // A reply longer than the buffer is cut: 10 bytes for a replySize of 4 copies 4, and the call
    // still returns kKernelOk.
    std::memcpy(reply, answer.payload.data(), std::min<size_t>(answer.payload.size(), replySize));
  }
  return answer.result;
}

int32_t GrowHeapSlot(KernelContext, uint32_t size, void** base) {
  if (base == nullptr) return kKernelBadArgument;
  size_t unit = State().heapUnit == 0 ? 4096 : State().heapUnit;
  // Rounds up to whole units: with a unit of 4096, a size of 5000 gives 9095 / 4096 = 2 units,
  // 8192 bytes, while 4096 stays 4096. Size 0 rounds to 0, which mmap refuses, so the next line
  // makes it one unit.
  size_t bytes = (static_cast<size_t>(size) + unit - 1) / unit * unit;
  if (bytes == 0) bytes = unit;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return kKernelNoMemory;
  *base = memory;
  return kKernelOk;
}

int32_t ExitEntrySlot(KernelContext) {
  HostState& state = State();
  // entryPoint is only good to jump to while its entry is on the stack, which is what this phase
  // stands for.
  if (state.phase != Phase::InEntry) return kKernelNotInEntry;
  // The order matters: output is flushed before the kernel hears that the entry ended, and the
  // phase is Idle before the jump, which does not come back here.
  EndEntryOutput();
  SendEntryDone();
  state.phase = Phase::Idle;
  siglongjmp(state.entryPoint, 1);
}

int32_t FindObjectByNameSlot(KernelContext, const char* name, OID* oid) {
  if (name == nullptr || oid == nullptr) return kKernelBadArgument;
  size_t length = strnlen(name, 256);
  // strnlen stops at 256, so this means no terminator was found in 256 bytes; the longest name
  // taken has 255. It travels without its terminator.
  if (length == 256) return kKernelBadArgument;
  auto answer = Ask<link::Op::FindObjectByName>({}, name, static_cast<uint32_t>(length));
  if (answer.result == kKernelOk) *oid = answer.words.oid;
  return answer.result;
}

// Answered here, as the kernel would answer it (frames.h): the Request goes one way.
int32_t ReplySlot(KernelContext, const void* message, uint32_t size) {
  if (size != 0 && message == nullptr) return kKernelBadArgument;
  // Checked here because the Tell below cannot bring a refusal back to the image.
  if (size > link::kMaxMessageBytes) return kKernelLimit;
  HostState& state = State();
  if (state.phase != Phase::InEntry) return kKernelNotInEntry;
  if (!state.wantsReply || state.replied) return kKernelNoReplyExpected;
  // Set before either road is tried, so a second Reply in the same entry gets
  // kKernelNoReplyExpected. If ReplyDirect does not take the message, the reply goes to the kernel
  // instead.
  state.replied = true;
  if (InDirectCall() && ReplyDirect(message, size)) return kKernelOk;
  uint32_t words[6] = {};
  TellRaw(link::Op::Reply, words, message, size);
  return kKernelOk;
}

int32_t ExitProgramSlot(KernelContext, int32_t status) {
  // Flushes every open output stream before the kernel learns of the exit. The process then exits
  // with status whatever the kernel answers.
  std::fflush(nullptr);
  Ask<link::Op::ExitProgram>({status});
  std::exit(status);
}

// Send credit by target (operations.h, SendWords): how many Sends may still go one way, and
// the count of ends the ends page showed before the Send that earned them.
struct Credit {
  uint32_t left = 0;
  uint32_t ends = 0;
};
std::map<OID, Credit> credits;

bool SpendCredit(OID target, int32_t selector) {
  const HostState& state = State();
  // Without the ends page there is no way to see that an object has gone, so no Send may go
  // untested.
  if (state.ends == nullptr || (selector >= kInitializeSelector && selector <= kDestroySelector)) {
    return false;  // the lifecycle's selectors are never credited
  }
  auto it = credits.find(target);
  if (it == credits.end() || it->second.left == 0) return false;
  // Credit holds only while the ends count stands still. If it was earned at count 3 and the page
  // now shows 4, even a target with 2 left is asked again.
  if (it->second.ends != link::ReadEnds(state.ends)) {
    credits.clear();  // some object has gone: every target is asked again
    return false;
  }
  --it->second.left;
  return true;
}

// Three roads, tried in order: the direct one, a Tell paid for with credit, and a Request whose
// answer brings new credit. The arguments are checked before all three, since a Tell could not
// report them.
int32_t SendSlot(KernelContext, OID target, int32_t selector, const void* message, uint32_t size) {
  if (size != 0 && message == nullptr) return kKernelBadArgument;
  if (size > link::kMaxMessageBytes) return kKernelLimit;
  if (const std::optional<int32_t> direct = SendDirect(target, selector, message, size)) {
    return *direct;
  }
  const uint32_t pairSeq = PairSeqFor(target);
  if (SpendCredit(target, selector)) {
    uint32_t words[6];
    link::StoreWords(words, link::TargetArgs{target, selector, pairSeq});
    TellRaw(link::Op::Send, words, message, size);
    // No answer will follow the Tell, so its number is marked as taken straight away.
    PairSeqTaken(target, pairSeq);
    return kKernelOk;
  }
  const HostState& state = State();
  // Read before the Ask on purpose. If an object ends while the Send is being answered, the page
  // moves from 3 to 4, the credit is stored with 3, and the next SpendCredit sees the difference
  // and asks.
  const uint32_t ends = state.ends != nullptr ? link::ReadEnds(state.ends) : 0;
  auto answer = Ask<link::Op::Send>({target, selector, pairSeq}, message, size);
  if (answer.result == kKernelOk && state.ends != nullptr) {
    // The kernel's figure replaces what was left for this target; it is not added to it.
    credits[target] = {answer.words.credit, ends};
  }
  if (answer.result == kKernelOk) PairSeqTaken(target, pairSeq);
  return answer.result;
}

// Always a Request: the image needs the handle's two words, and they come only in the kernel's
// answer.
int32_t SendForReplySlot(KernelContext, OID target, int32_t selector, const void* message,
                         uint32_t size, OReplyHandle* handle) {
  if ((size != 0 && message == nullptr) || handle == nullptr) return kKernelBadArgument;
  const uint32_t pairSeq = PairSeqFor(target);
  auto answer = Ask<link::Op::SendForReply>({target, selector, pairSeq}, message, size);
  if (answer.result == kKernelOk) {
    PairSeqTaken(target, pairSeq);
    handle->word0 = answer.words.handleWord0;
    handle->word1 = answer.words.handleWord1;
  }
  return answer.result;
}

int32_t GetOwnOIDSlot(KernelContext, OID* oid) {
  if (oid == nullptr) return kKernelBadArgument;
  auto answer = Ask<link::Op::GetOwnOID>();
  if (answer.result == kKernelOk) *oid = answer.words.oid;
  return answer.result;
}

int32_t FinishStartupSlot(KernelContext) {
  HostState& state = State();
  if (state.phase != Phase::Startup) return kKernelNotInEntry;
  // Buffered output is written before the jump to startupPoint, which does not return to the
  // image.
  std::fflush(nullptr);
  siglongjmp(state.startupPoint, 1);
}

int32_t NewRegionSlot(KernelContext, uint32_t size, int32_t mode, ORegionHandle* handle,
                      void** base) {
  if (handle == nullptr || base == nullptr) return kKernelBadArgument;
  auto answer = Ask<link::Op::NewSharedMemoryRegion>({size, mode});
  if (answer.result != kKernelOk) {
    if (answer.fd >= 0) close(answer.fd);
    return answer.result;
  }
  void* mapped = MapRegion(answer.fd, answer.words.mappedSize, true);
  if (mapped == nullptr) {
    // The kernel has already created the region, so a mapping that fails here is undone there too,
    // or the region would stay with nobody holding its handle.
    Ask<link::Op::DeleteSharedMemoryRegion>({answer.words.handle});
    return kKernelNoMemory;
  }
  mappings[answer.words.handle] = {mapped, answer.words.mappedSize, true, answer.words.size};
  *handle = answer.words.handle;
  *base = mapped;
  return kKernelOk;
}

int32_t AllowSlot(KernelContext, ORegionHandle handle, int32_t mode, uint32_t reserved0,
                  uint32_t reserved1) {
  return Ask<link::Op::AllowToAttachMemoryRegion>({handle, mode, reserved0, reserved1}).result;
}

// The kernel is asked even when the region is already mapped here, because it decides whether this
// attach is allowed. Mode 2 maps for writing; any other mode it accepts maps read-only.
int32_t AttachSlot(KernelContext, ORegionHandle handle, int32_t mode, void** base) {
  if (base == nullptr) return kKernelBadArgument;
  auto answer = Ask<link::Op::AttachMemoryRegion>({handle, mode});
  if (answer.result != kKernelOk) {
    if (answer.fd >= 0) close(answer.fd);
    return answer.result;
  }
  auto existing = mappings.find(handle);
  if (existing != mappings.end()) {  // attached before: the kernel counted it once
    if (answer.fd >= 0) close(answer.fd);
    // A read-only mapping is not silently moved to make it writable: the image may hold
    // addresses into it.
    if (mode == 2 && !existing->second.writable) return kKernelBadArgument;
    *base = existing->second.base;
    return kKernelOk;
  }
  void* mapped = MapRegion(answer.fd, answer.words.mappedSize, mode == 2);
  if (mapped == nullptr) {
    // Gives back the attach the kernel has just granted, so that its record agrees with this host,
    // which has no mapping.
    Ask<link::Op::DetachMemoryRegion>({handle});
    return kKernelNoMemory;
  }
  mappings[handle] = {mapped, answer.words.mappedSize, mode == 2, answer.words.size};
  *base = mapped;
  return kKernelOk;
}

// The kernel decides first: if it refuses, the mapping stays and the image's addresses into it
// remain usable.
int32_t DetachSlot(KernelContext, ORegionHandle handle) {
  const int32_t result = Ask<link::Op::DetachMemoryRegion>({handle}).result;
  if (result == kKernelOk) Unmap(handle);
  return result;
}

int32_t DeleteSlot(KernelContext, ORegionHandle handle) {
  const int32_t result = Ask<link::Op::DeleteSharedMemoryRegion>({handle}).result;
  if (result == kKernelOk) Unmap(handle);
  return result;
}

int32_t GetPageSizeSlot(KernelContext, uint32_t* size) {
  if (size == nullptr) return kKernelBadArgument;
  *size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return kKernelOk;
}

// A region this object maps keeps the size its attach answer gave; any other is asked for.
int32_t GetRegionSizeSlot(KernelContext, ORegionHandle handle, uint32_t* size) {
  if (size == nullptr) return kKernelBadArgument;
  if (auto mapped = mappings.find(handle); mapped != mappings.end()) {
    *size = mapped->second.regionSize;
    return kKernelOk;
  }
  auto answer = Ask<link::Op::GetRegionSize>({handle});
  if (answer.result == kKernelOk) *size = answer.words.size;
  return answer.result;
}

// The Deliver named the sender: the kernel need not be asked.
int32_t GetMessageSenderSlot(KernelContext, OID* sender) {
  if (sender == nullptr) return kKernelBadArgument;
  if (State().phase != Phase::InEntry) return kKernelNotInEntry;
  *sender = State().sender;
  return kKernelOk;
}

// Two results are in play. The return value says whether the trap number is known, and the outcome
// of the call itself is written to result inside the block. Blocks are copied in and out with
// memcpy because the untyped pointer promises no alignment.
int32_t SystemTrap(int32_t number, void* block) {
  HostState& state = State();
  switch (number) {
    case kTrapRegisterEntryTable: {
      RegisterEntryTableBlock b;
      std::memcpy(&b, block, sizeof b);
      // An empty table is allowed, and its pointer may then be null; otherwise the count may go up
      // to 1024.
      if (b.count < 0 || b.count > 1024 || (b.count > 0 && b.table == nullptr)) {
        b.result = kKernelBadArgument;
      } else {
        std::vector<int32_t> selectors;
        // The kernel gets the selectors alone, 4 bytes each, so 3 entries send 12 bytes.
        for (int32_t i = 0; i < b.count; ++i) selectors.push_back(b.table[i].selector);
        auto answer =
            Ask<link::Op::RegisterEntryTable>({static_cast<uint32_t>(b.count)}, selectors.data(),
                                              static_cast<uint32_t>(selectors.size() * 4));
        // Only a table the kernel accepted replaces the current one. The pointer is kept and the
        // entries are not copied, so the image's table must stay in place.
        if (answer.result == kKernelOk) {
          state.table = b.table;
          state.tableCount = b.count;
        }
        b.result = answer.result;
      }
      std::memcpy(block, &b, sizeof b);
      return kKernelOk;
    }
    case kTrapEntryTableReady: {
      EntryTableReadyBlock b;
      std::memcpy(&b, block, sizeof b);
      b.result = Ask<link::Op::EntryTableReady>({b.word13, b.count}).result;
      std::memcpy(block, &b, sizeof b);
      return kKernelOk;
    }
    case kTrapReceiveReply: {
      ReceiveReplyBlock b;
      std::memcpy(&b, block, sizeof b);
      if (b.size != 0 && b.buffer == nullptr) {
        b.result = kKernelBadArgument;
      } else {
        // As in CallSlot, the guard covers just the wait; here it is given the handle's second
        // word.
        auto answer = [&] {
          const WaitingOnKernelRoad waiting(b.handleWord1);
          return Ask<link::Op::ReceiveReply>({b.handleWord0, b.handleWord1, b.size});
        }();
        if (answer.result == kKernelOk && !answer.payload.empty()) {
          std::memcpy(b.buffer, answer.payload.data(),
                      std::min<size_t>(answer.payload.size(), b.size));
        }
        b.result = answer.result;
      }
      std::memcpy(block, &b, sizeof b);
      return kKernelOk;
    }
    default:
      return kKernelNotSupported;
  }
}

// Unlike SystemTrap, this returns the outcome directly: a byte count or an error code, with the
// block left unchanged.
int32_t ConsoleTrap(int32_t number, void* block) {
  ConsoleBlock b;
  std::memcpy(&b, block, sizeof b);
  if (b.count != 0 && b.buffer == nullptr) return kKernelBadArgument;
  if (number == kTrapConsoleWrite) {
    // Through the same stream as the image's standard output, so that the two keep their order.
    std::fflush(stdout);
    const char* bytes = static_cast<const char*>(b.buffer);
    uint32_t left = b.count;
    while (left > 0) {
      // write may take only part: if 4 of 10 bytes go, the loop continues with the other 6.
      // Success therefore means the full count was written.
      ssize_t n = write(STDOUT_FILENO, bytes, left);
      if (n <= 0) return kKernelPeerGone;
      bytes += n;
      left -= static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(b.count);
  }
  if (number == kTrapConsoleRead) {
    if (b.count == 0) return 0;
    auto answer = Ask<link::Op::ConsoleRead>();
    // Zero and negative results go back to the image as they are. Otherwise one byte is handed
    // over, however large the buffer is.
    if (answer.result <= 0 || answer.payload.empty()) return answer.result;
    std::memcpy(b.buffer, answer.payload.data(), 1);
    return 1;
  }
  return kKernelNotSupported;
}

int32_t PlatformTrap(int32_t number, void* block) {
  if (number != kTrapDroppedItems) return kKernelNotSupported;
  DroppedItemsBlock b;
  std::memcpy(&b, block, sizeof b);
  return Ask<link::Op::DroppedItems>({b.subjectSelector, b.observer, b.observerSelector, b.count})
      .result;
}

int32_t TrapSlot(KernelContext, int32_t trapClass, int32_t number, void* block) {
  // The trap functions copy the block without looking at the pointer, so null has to be stopped
  // here.
  if (block == nullptr) return kKernelBadArgument;
  if (trapClass == kTrapClassSystem) return SystemTrap(number, block);
  if (trapClass == kTrapClassConsole) return ConsoleTrap(number, block);
  if (trapClass == kTrapClassPlatform) return PlatformTrap(number, block);
  return kKernelNotSupported;
}

// Each function is tied to its slot by name, so the order of these lines does not matter. A slot
// not set here keeps its zero value from the initialization.
KernelCallTable MakeTable() {
  KernelCallTable table{};
  table.Set<KernelSlot::BeginImage>(&BeginImageSlot);
  table.Set<KernelSlot::EndImage>(&EndImageSlot);
  table.Set<KernelSlot::Call>(&CallSlot);
  table.Set<KernelSlot::GrowHeap>(&GrowHeapSlot);
  table.Set<KernelSlot::ExitEntry>(&ExitEntrySlot);
  table.Set<KernelSlot::FindObjectByName>(&FindObjectByNameSlot);
  table.Set<KernelSlot::Reply>(&ReplySlot);
  table.Set<KernelSlot::ExitProgram>(&ExitProgramSlot);
  table.Set<KernelSlot::Send>(&SendSlot);
  table.Set<KernelSlot::SendForReply>(&SendForReplySlot);
  table.Set<KernelSlot::GetOwnOID>(&GetOwnOIDSlot);
  table.Set<KernelSlot::FinishStartup>(&FinishStartupSlot);
  table.Set<KernelSlot::NewSharedMemoryRegion>(&NewRegionSlot);
  table.Set<KernelSlot::AllowToAttachMemoryRegion>(&AllowSlot);
  table.Set<KernelSlot::AttachMemoryRegion>(&AttachSlot);
  table.Set<KernelSlot::DetachMemoryRegion>(&DetachSlot);
  table.Set<KernelSlot::DeleteSharedMemoryRegion>(&DeleteSlot);
  table.Set<KernelSlot::GetPageSize>(&GetPageSizeSlot);
  table.Set<KernelSlot::GetRegionSize>(&GetRegionSizeSlot);
  table.Set<KernelSlot::GetMessageSender>(&GetMessageSenderSlot);
  table.Set<KernelSlot::Trap>(&TrapSlot);
  return table;
}

const KernelCallTable callTable = MakeTable();

// The clock as the kernel would answer it, when this process can tell: a system object's
// (the kernel answers no other), in real time from the shared steady clock once the kernel
// said where it starts, in virtual time inside an entry, where the clock stands.
std::optional<uint64_t> LocalNow() {
  const HostState& state = State();
  if (!state.system || !state.clockKnown) return std::nullopt;
  if (state.virtualTime) {
    if (state.phase != Phase::InEntry) return std::nullopt;
    return state.deliveredNs;
  }
  const auto steady = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
  // Steady time counted from the kernel's start point: a reading of 5,000,000 ns with a start of
  // 2,000,000 gives 3,000,000.
  return steady - state.clockStartNs;
}

int32_t HostNow(uint64_t* ns) {
  if (ns == nullptr) return kKernelBadArgument;
  if (const std::optional<uint64_t> now = LocalNow()) {
    *ns = *now;
    return kKernelOk;
  }
  auto answer = Ask<link::Op::HostNow>();
  *ns = link::JoinWords(answer.words.low, answer.words.high);
  return answer.result;
}

// Told when this process can see the kernel would take it: the deadline does not overflow
// and the object holds fewer timers than the kernel allows (the count here never falls
// below the kernel's: it drops only when a timer is delivered).
int32_t HostSetTimer(uint64_t delayNs, int32_t selector, uint32_t cookie) {
  HostState& state = State();
  const link::SetTimerArgs args{static_cast<uint32_t>(delayNs),
                                static_cast<uint32_t>(delayNs >> 32), selector, cookie};
  const std::optional<uint64_t> now = LocalNow();
  // Unsigned addition wraps, so a sum below the delay means overflow: now 10 with a delay of 2^64
  // - 5 gives 5, and the kernel is asked instead. An unknown clock or a full timer count also
  // leads to the Ask.
  if (now && *now + delayNs >= delayNs && state.pendingTimers < link::kMaxTimersPerObject) {
    uint32_t words[6];
    link::StoreWords(words, args);
    TellRaw(link::Op::HostSetTimer, words, nullptr, 0);
    // Counted at once, since the Tell brings no count back; the answer to an asked timer sets the
    // count to the kernel's own.
    ++state.pendingTimers;
    return kKernelOk;
  }
  auto answer = Ask<link::Op::HostSetTimer>(args);
  if (answer.result == kKernelOk) state.pendingTimers = answer.words.timers;
  return answer.result;
}

int32_t HostMessageSender(OID* sender) {
  return GetMessageSenderSlot({}, sender);
}
int32_t HostRegionSize(ORegionHandle handle, uint32_t* size) {
  return GetRegionSizeSlot({}, handle, size);
}

// A system object's publishing is told: the kernel takes every kind sent here. Any other
// object asks, and hears the kernel refuse.
int32_t Publish(const link::PublishArgs& args, const void* payload = nullptr, uint32_t size = 0) {
  if (!State().system) return Ask<link::Op::HostPublish>(args, payload, size).result;
  uint32_t words[6];
  link::StoreWords(words, args);
  // HoldsBack is true for this op in real and virtual time alike, so the publication waits for the
  // next frame that is not held or for a flush.
  TellRaw(link::Op::HostPublish, words, payload, size);
  return kKernelOk;
}

int32_t HostPublishLed(int32_t index, const char* locator, int32_t value) {
  // A locator is cut at 256 bytes, and a null one is sent as an empty payload.
  size_t length = locator == nullptr ? 0 : strnlen(locator, 256);
  return Publish(
      {link::PublishKind::Led, static_cast<uint32_t>(index), static_cast<uint32_t>(value), 0},
      locator, static_cast<uint32_t>(length));
}

int32_t HostPublishLeds(uint64_t delayNs, const ZemraLedState* leds, uint32_t count) {
  if (leds == nullptr && count != 0) return kKernelBadArgument;
  // Static so that its capacity is reused; it is emptied on every call before it is filled.
  static std::vector<uint8_t> payload;  // kept from one moment to the next
  payload.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const char* locator = leds[i].locator;
    link::AppendLedState(&payload, leds[i].index, leds[i].value,
                         locator == nullptr
                             ? ""
                             : std::string_view(locator, strnlen(locator, link::kMaxLocatorBytes)));
    // Checked after each state, so the buffer stops growing soon after the limit is passed. The
    // whole set is then refused and none of it is published.
    if (payload.size() > link::kMaxMessageBytes) return kKernelBadArgument;
  }
  return Publish({link::PublishKind::Leds, count, static_cast<uint32_t>(delayNs),
                  static_cast<uint32_t>(delayNs >> 32)},
                 payload.data(), static_cast<uint32_t>(payload.size()));
}

int32_t HostDropLedsAhead() {
  return Publish({link::PublishKind::LedsAheadDropped, 0, 0, 0});
}

int32_t HostPublishPower(int32_t on) {
  return Publish({link::PublishKind::Power, 0, static_cast<uint32_t>(on), 0});
}

int32_t HostPublishVectorPlayed(uint64_t count) {
  return Publish({link::PublishKind::VectorPlayed, static_cast<uint32_t>(count),
                  static_cast<uint32_t>(count >> 32), 0});
}

int32_t HostObjectName(OID oid, char* name, uint32_t size) {
  if (name == nullptr || size == 0) return kKernelBadArgument;
  auto answer = Ask<link::Op::HostObjectName>({oid});
  if (answer.result != kKernelOk) return answer.result;
  // Leaves one byte for the terminator: a 12-byte name in a buffer of 8 gives 7 bytes and the
  // zero, still with kKernelOk.
  size_t length = std::min<size_t>(answer.payload.size(), size - 1);
  if (length != 0) std::memcpy(name, answer.payload.data(), length);
  name[length] = '\0';
  return kKernelOk;
}

int32_t HostWatchObjectEnds(int32_t selector) {
  return Ask<link::Op::HostWatchObjectEnds>({selector}).result;
}

int32_t HostRegionOwner(ORegionHandle handle, OID* owner) {
  if (owner == nullptr) return kKernelBadArgument;
  auto answer = Ask<link::Op::HostRegionOwner>({handle});
  if (answer.result == kKernelOk) *owner = answer.words.oid;
  return answer.result;
}

// Lends the number of a descriptor that State() keeps; it is not duplicated, so closing it would
// close the host's own.
int32_t HostHeldDescriptor(int32_t* fd) {
  if (fd == nullptr) return kKernelBadArgument;
  if (State().heldFd < 0) return kKernelNotFound;
  *fd = State().heldFd;
  return kKernelOk;
}

// Filled by position, so this order has to match the member order of ZemraHostServices.
const ZemraHostServices hostServices = {&HostNow,
                                        &HostSetTimer,
                                        &HostMessageSender,
                                        &HostRegionSize,
                                        &HostPublishLed,
                                        &HostPublishPower,
                                        &HostPublishVectorPlayed,
                                        &HostObjectName,
                                        &HostWatchObjectEnds,
                                        &HostRegionOwner,
                                        &HostHeldDescriptor,
                                        &HostPublishLeds,
                                        &HostDropLedsAhead};

}  // namespace
}  // namespace zemra::objhost

extern "C" {

// C linkage and default visibility let the function be found by its plain name. The area receives
// a pointer to the one shared table, which lasts as long as the process; the slots here ignore the
// context.
__attribute__((visibility("default"))) void ZemraLoaderLinkImage(KernelLinkArea* area) {
  if (area == nullptr) return;
  area->table = &zemra::objhost::callTable;
  area->context = {0, 0};
}

__attribute__((visibility("default"))) const ZemraHostServices* ZemraLoaderHostServices() {
  return &zemra::objhost::hostServices;
}
}
