/*
 * Plays the kernel for an image running inside a test process. The image calls through table_,
 * whose static functions record the call, apply a scripted failure if there is one, and otherwise
 * act on one shared ScriptedKernel. Requests go to handlers that tests install, and shared regions
 * are memory files that can be mapped more than once. Deliver and RunStartup set a jump point
 * before entering image code, and ExitEntry and FinishStartup jump back to it. Reset() separates
 * tests but keeps the registered table.
 */
#include "testkit/scripted_kernel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/link/operations.h"
#include "runtime/wire.h"

// C linkage gives this a plain symbol name to link against. Get() builds the kernel on first use,
// so the call works even before this file's other statics are initialised.
extern "C" void ZemraLoaderLinkImage(KernelLinkArea* area) {
  testkit::ScriptedKernel::Get().Install(area);
}

namespace testkit {

namespace {

// Slots and traps share the failNext_ map: a slot's key is {slot, 0}, while class 2 number 5
// becomes {1002, 5}. They stay apart as long as slot numbers are below 1000.
constexpr int64_t kTrapKeyBase = 1000;
// The platform's bound on the rows of a registered entry table.
constexpr int32_t kMaxEntryTableRows = 1024;

uint32_t MachinePageSize() {
  return static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
}

std::vector<uint8_t> Bytes(const void* data, uint32_t size) {
  // A null pointer gives an empty record even when a size comes with it, so callers may pass
  // optional buffers straight in. The copy keeps the bytes after the caller's buffer has gone.
  if (data == nullptr || size == 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

}  // namespace

// The names of the platform's table of operations, so that a recorded call reads as the
// kernel's problem lines and the trace name the same operation.
std::string RecordedCall::Name() const {
  if (slot == KernelSlot::Trap) {
    // Class 1 number 4 reads "Trap(1,4)"; a slot the platform's table does not name, say 99, reads
    // "Slot99".
    return "Trap(" + std::to_string(trapClass) + "," + std::to_string(trapNumber) + ")";
  }
  const std::string_view name = zemra::link::SlotName(slot);
  if (name.empty()) return "Slot" + std::to_string(static_cast<uint32_t>(slot));
  return std::string(name);
}

ScriptedKernel& ScriptedKernel::Get() {
  // Never destroyed: the image's last statics still reach it while the process exits.
  static ScriptedKernel* kernel = new ScriptedKernel;
  return *kernel;
}

// The slot functions are static, so they find their state through Get(). This constructor runs
// inside Get()'s own initialisation and therefore must not call it, directly or through a slot.
ScriptedKernel::ScriptedKernel() : pageSize_(MachinePageSize()) {
  table_.Set<KernelSlot::BeginImage>(&KBeginImage);
  table_.Set<KernelSlot::EndImage>(&KEndImage);
  table_.Set<KernelSlot::Call>(&KCall);
  table_.Set<KernelSlot::GrowHeap>(&KGrowHeap);
  table_.Set<KernelSlot::ExitEntry>(&KExitEntry);
  table_.Set<KernelSlot::FindObjectByName>(&KFindObjectByName);
  table_.Set<KernelSlot::Reply>(&KReply);
  table_.Set<KernelSlot::ExitProgram>(&KExitProgram);
  table_.Set<KernelSlot::Send>(&KSend);
  table_.Set<KernelSlot::SendForReply>(&KSendForReply);
  table_.Set<KernelSlot::GetOwnOID>(&KGetOwnOID);
  table_.Set<KernelSlot::FinishStartup>(&KFinishStartup);
  table_.Set<KernelSlot::NewSharedMemoryRegion>(&KNewSharedMemoryRegion);
  table_.Set<KernelSlot::AllowToAttachMemoryRegion>(&KAllowToAttach);
  table_.Set<KernelSlot::AttachMemoryRegion>(&KAttach);
  table_.Set<KernelSlot::DetachMemoryRegion>(&KDetach);
  table_.Set<KernelSlot::DeleteSharedMemoryRegion>(&KDelete);
  table_.Set<KernelSlot::GetPageSize>(&KGetPageSize);
  table_.Set<KernelSlot::GetRegionSize>(&KGetRegionSize);
  table_.Set<KernelSlot::GetMessageSender>(&KGetMessageSender);
  table_.Set<KernelSlot::Trap>(&KTrap);
}

void ScriptedKernel::Install(KernelLinkArea* area) {
  area->table = &table_;
  // The context carries this object's address, but the slot functions here ignore it and use
  // Get().
  area->context = {reinterpret_cast<uintptr_t>(this), 0};
}

void ScriptedKernel::Reset() {
  // The first Reset() keeps what was recorded up to then, which covers the image's load and, under
  // StartImage, its start-up. Later resets discard their calls.
  if (!loadSaved_) {
    loadRecord_ = calls_;
    loadSaved_ = true;
  }
  calls_.clear();
  failNext_.clear();
  failAlways_.clear();
  ownOID_ = kOwnOID;
  mayWriteGranted_ = false;
  pageSize_ = MachinePageSize();
  names_.clear();
  requestHandlers_.clear();
  anyRequestHandler_ = nullptr;
  sendHandler_ = nullptr;
  pendingReplies_.clear();
  consoleOutput_.clear();
  consoleInput_.clear();
  // Drops just the regions whose file CloseIfUnused has closed. The others stay because the image
  // may still hold their mappings across tests, and nextHandle_ is not rewound, so a new region
  // cannot take a kept one's handle.
  std::erase_if(regions_, [](const auto& entry) { return entry.second.fd < 0; });
}

std::vector<RecordedCall> ScriptedKernel::CallsTo(KernelSlot slot) const {
  std::vector<RecordedCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out),
               [slot](const RecordedCall& c) { return c.slot == slot; });
  return out;
}

std::vector<RecordedCall> ScriptedKernel::CallsToSelector(int32_t selector) const {
  std::vector<RecordedCall> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out), [selector](const auto& c) {
    // KCall records target, selector, request size and reply size in that order, so the selector
    // is args[1]. Messages sent with Send or SendForReply are not included.
    return c.slot == KernelSlot::Call && c.args[1] == selector;
  });
  return out;
}

void ScriptedKernel::FailNext(KernelSlot slot, int32_t code, int times) {
  auto& queue = failNext_[{static_cast<int64_t>(slot), 0}];
  // Codes queue behind those already scripted: code 5 twice and then code 7 once answer 5, 5, 7. A
  // queued 0 still counts as an answer, so that call returns 0 with its work skipped.
  for (int i = 0; i < times; ++i) queue.push_back(code);
}

void ScriptedKernel::FailNextTrap(int32_t trapClass, int32_t number, int32_t code, int times) {
  // Each class and number pair has its own queue, so a failure scripted for one trap leaves the
  // others working.
  auto& queue = failNext_[{kTrapKeyBase + trapClass, number}];
  for (int i = 0; i < times; ++i) queue.push_back(code);
}

void ScriptedKernel::FailAlways(KernelSlot slot, int32_t code) {
  // Code 0 lifts the standing failure, so unlike in FailNext it cannot be used to script a
  // success.
  if (code == 0) {
    failAlways_.erase(static_cast<uint32_t>(slot));
  } else {
    failAlways_[static_cast<uint32_t>(slot)] = code;
  }
}

std::optional<int32_t> ScriptedKernel::ScriptedFailure(KernelSlot slot, int32_t trapClass,
                                                       int32_t trapNumber) {
  std::pair<int64_t, int64_t> key =
      slot == KernelSlot::Trap ? std::pair<int64_t, int64_t>{kTrapKeyBase + trapClass, trapNumber}
                               : std::pair<int64_t, int64_t>{static_cast<int64_t>(slot), 0};
  // Queued codes come before the standing one and are used up one per call. With FailAlways at 3
  // and a single FailNext of 7, the calls answer 7, 3, 3 and so on.
  auto it = failNext_.find(key);
  if (it != failNext_.end() && !it->second.empty()) {
    int32_t code = it->second.front();
    it->second.pop_front();
    return code;
  }
  // Traps consult their queues alone, as the standing map is keyed by slot and could not tell one
  // trap from another.
  if (slot != KernelSlot::Trap) {
    auto always = failAlways_.find(static_cast<uint32_t>(slot));
    if (always != failAlways_.end()) return always->second;
  }
  return std::nullopt;
}

RecordedCall& ScriptedKernel::Record(KernelSlot slot, std::vector<int64_t> args) {
  RecordedCall call;
  call.slot = slot;
  call.args = std::move(args);
  calls_.push_back(std::move(call));
  // The reference holds only until the next record is added, because growing calls_ may move its
  // elements. Code that can run a handler must go back to the record by index.
  return calls_.back();
}

int32_t ScriptedKernel::Answer(const Request& request, std::span<uint8_t> reply) {
  // A handler for the target wins over the catch-all one. With neither, the request succeeds and
  // the reply buffer keeps what the caller put in it.
  auto it = requestHandlers_.find(request.target);
  if (it != requestHandlers_.end()) return it->second(request, reply);
  if (anyRequestHandler_) return anyRequestHandler_(request, reply);
  return kKernelOk;
}

// Each slot below: record the call, apply a scripted failure, otherwise do the work. The
// recorded result is read back by index because a handler may record calls of its own.
#define ZEMRA_SCRIPTED(slot, ...)                           \
  ScriptedKernel& k = Get();                                \
  size_t index = k.calls_.size();                           \
  k.Record(KernelSlot::slot, {__VA_ARGS__});                \
  if (auto failure = k.ScriptedFailure(KernelSlot::slot)) { \
    k.calls_[index].result = *failure;                      \
    return *failure;                                        \
  }                                                         \
  auto done = [&k, index](int32_t code) {                   \
    k.calls_[index].result = code;                          \
    return code;                                            \
  }

int32_t ScriptedKernel::KBeginImage(KernelContext) {
  // The macro declares k, index and done for the lines after it, and on a scripted failure it
  // returns from this function at once. Every later return must go through done, or the record
  // would lack its result.
  ZEMRA_SCRIPTED(BeginImage);
  return done(kKernelOk);
}

int32_t ScriptedKernel::KEndImage(KernelContext) {
  ZEMRA_SCRIPTED(EndImage);
  return done(kKernelOk);
}

int32_t ScriptedKernel::KCall(KernelContext, OID target, int32_t selector, const void* request,
                              uint32_t requestSize, void* reply, uint32_t replySize) {
  ZEMRA_SCRIPTED(Call, target, selector, requestSize, replySize);
  k.calls_[index].message = Bytes(request, requestSize);
  // An object handles one message at a time, so it can never answer a Call of its own.
  if (target == k.ownOID_) return done(kKernelWouldDeadlock);
  // The handler reads this separate copy, since kernel calls it makes may move the record that
  // holds the message.
  std::vector<uint8_t> requestBytes = k.calls_[index].message;
  std::span<uint8_t> replySpan;
  // Without a buffer the span stays empty whatever replySize says, so a handler that checks the
  // span's size writes nothing.
  if (reply != nullptr) replySpan = {static_cast<uint8_t*>(reply), replySize};
  int32_t code = k.Answer({target, selector, requestBytes}, replySpan);
  // Taken after the handler has run and over the whole buffer, so bytes the handler did not write
  // appear as the caller left them.
  k.calls_[index].reply = Bytes(reply, replySize);
  return done(code);
}

int32_t ScriptedKernel::KGrowHeap(KernelContext, uint32_t size, void** base) {
  ZEMRA_SCRIPTED(GrowHeap, size);
  // No memory is ever granted. The base is nulled so that a caller who overlooks the refusal does
  // not go on with a stale address; a scripted failure returns earlier and leaves it alone.
  if (base != nullptr) *base = nullptr;
  return done(kKernelNotSupported);
}

int32_t ScriptedKernel::KExitEntry(KernelContext) {
  ZEMRA_SCRIPTED(ExitEntry);
  if (k.deliveries_.empty()) return done(kKernelNotInEntry);
  // The result is stored first because control does not come back here. The jump lands in
  // Deliver's setjmp for the innermost delivery, and the exited flag tells this ending from an
  // entry that returned.
  done(kKernelOk);
  DeliveryFrame* frame = k.deliveries_.back();
  frame->delivery->exited = true;
  std::longjmp(frame->exit, 1);
}

int32_t ScriptedKernel::KFindObjectByName(KernelContext, const char* name, OID* oid) {
  ZEMRA_SCRIPTED(FindObjectByName);
  if (name == nullptr || oid == nullptr) return done(kKernelBadArgument);
  // The name is recorded before the lookup, so a test can also see which unknown names were asked
  // for.
  k.calls_[index].text = name;
  auto it = k.names_.find(name);
  if (it == k.names_.end()) return done(kKernelNotFound);
  *oid = it->second;
  return done(kKernelOk);
}

int32_t ScriptedKernel::KReply(KernelContext, const void* message, uint32_t size) {
  ZEMRA_SCRIPTED(Reply, size);
  k.calls_[index].message = Bytes(message, size);
  // As on the platform: with no message being handled there is nothing to answer.
  if (k.deliveries_.empty()) return done(kKernelNotInEntry);
  // A message is answered once; the platform refuses every Reply after the first.
  Delivery* delivery = k.deliveries_.back()->delivery;
  // A refused second Reply still appears in calls_ with its bytes and result, but not among the
  // delivery's replies.
  if (!delivery->replies.empty()) return done(kKernelNoReplyExpected);
  delivery->replies.push_back(Bytes(message, size));
  return done(kKernelOk);
}

int32_t ScriptedKernel::KExitProgram(KernelContext, int32_t status) {
  ZEMRA_SCRIPTED(ExitProgram, status);
  // The test process must live on, so the request is recorded and refused, and control returns to
  // the caller.
  return done(kKernelNotSupported);
}

int32_t ScriptedKernel::KSend(KernelContext, OID target, int32_t selector, const void* message,
                              uint32_t size) {
  ZEMRA_SCRIPTED(Send, target, selector, size);
  k.calls_[index].message = Bytes(message, size);
  // With no handler a message counts as accepted. Otherwise the handler's code becomes the result
  // that the sender sees.
  if (!k.sendHandler_) return done(kKernelOk);
  std::vector<uint8_t> bytes = k.calls_[index].message;
  return done(k.sendHandler_({target, selector, bytes}));
}

int32_t ScriptedKernel::KSendForReply(KernelContext, OID target, int32_t selector,
                                      const void* message, uint32_t size, OReplyHandle* handle) {
  ZEMRA_SCRIPTED(SendForReply, target, selector, size);
  k.calls_[index].message = Bytes(message, size);
  // No handler runs yet: the request is parked under a fresh id until the receive-reply trap asks
  // for it. Reset() empties the parked requests but does not rewind the ids, so an old handle
  // cannot match a newer request.
  int32_t id = k.nextReplyHandle_++;
  k.pendingReplies_[id] = {target, selector, k.calls_[index].message};
  if (handle != nullptr) *handle = {id, 0};
  return done(kKernelOk);
}

int32_t ScriptedKernel::KGetOwnOID(KernelContext, OID* oid) {
  ZEMRA_SCRIPTED(GetOwnOID);
  if (oid == nullptr) return done(kKernelBadArgument);
  *oid = k.ownOID_;
  return done(kKernelOk);
}

int32_t ScriptedKernel::KFinishStartup(KernelContext) {
  ZEMRA_SCRIPTED(FinishStartup);
  // The jump target exists only while RunStartup is active; outside it the call is refused instead
  // of jumping into a dead frame.
  if (k.startupExit_ == nullptr) return done(kKernelNotInEntry);
  done(kKernelOk);
  std::longjmp(*k.startupExit_, 1);
}

uint8_t* ScriptedKernel::MapRegion(Region& region, int prot) {
  if (region.fd < 0) return nullptr;  // deleted and no longer mapped by anyone
  // Every call makes a new view of the same file. MAP_SHARED is what lets a write through one view
  // show in the others, as between image and peer.
  void* p = mmap(nullptr, region.size, prot, MAP_SHARED, region.fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<uint8_t*>(p);
}

// A long run (a fuzzer, a test that loops) makes and deletes many regions: a deleted region's
// memory file goes once no attachment needs it, so descriptors do not pile up. The record of
// the region stays until the next Reset, for RegionDeleted.
void ScriptedKernel::CloseIfUnused(Region& region) {
  // An image's own region never has an attachment, so its file goes as soon as it is deleted; a
  // peer's region may have to wait for KDetach. The -1 set below makes MapRegion refuse and lets
  // Reset() drop the entry.
  if (!region.deleted || region.attached != nullptr || region.fd < 0) return;
  close(region.fd);
  region.fd = -1;
}

int32_t ScriptedKernel::KNewSharedMemoryRegion(KernelContext, uint32_t size, int32_t mode,
                                               ORegionHandle* handle, void** base) {
  ZEMRA_SCRIPTED(NewSharedMemoryRegion, size, mode);
  // The creator's mapping is always read-write: mode 2 is the only one a creator may ask.
  if (size == 0 || mode != 2 || handle == nullptr || base == nullptr) {
    return done(kKernelBadArgument);
  }
  Region region;
  // A memory file, not plain anonymous memory, because a peer must be able to map the same bytes
  // again from the descriptor.
  region.fd = memfd_create("testkit-region", MFD_CLOEXEC);
  if (region.fd < 0 || ftruncate(region.fd, size) != 0) return done(kKernelNoMemory);
  region.size = size;
  region.ownedByImage = true;
  region.ownerBase = k.MapRegion(region, PROT_READ | PROT_WRITE);
  if (region.ownerBase == nullptr) {
    close(region.fd);
    return done(kKernelNoMemory);
  }
  *handle = k.nextHandle_++;
  *base = region.ownerBase;
  // The new handle goes behind size and mode, so a test finds it as args[2]; a failed creation has
  // just the two.
  k.calls_[index].args.push_back(*handle);
  k.regions_[*handle] = region;
  return done(kKernelOk);
}

int32_t ScriptedKernel::KAllowToAttach(KernelContext, ORegionHandle handle, int32_t mode,
                                       uint32_t reserved0, uint32_t reserved1) {
  ZEMRA_SCRIPTED(AllowToAttachMemoryRegion, handle, mode, reserved0, reserved1);
  auto it = k.regions_.find(handle);
  if (it == k.regions_.end() || it->second.deleted) return done(kKernelNotFound);
  if (!it->second.ownedByImage) return done(kKernelAccessDenied);
  if (mode != 1 && mode != 2) return done(kKernelBadArgument);
  // The latest grant replaces the earlier one and may lower it. Mappings already made keep their
  // access; only later attaches are measured against the new mode.
  it->second.allowedMode = mode;
  return done(kKernelOk);
}

int32_t ScriptedKernel::KAttach(KernelContext, ORegionHandle handle, int32_t mode, void** base) {
  ZEMRA_SCRIPTED(AttachMemoryRegion, handle, mode);
  if (base == nullptr || (mode != 1 && mode != 2)) return done(kKernelBadArgument);
  auto it = k.regions_.find(handle);
  if (it == k.regions_.end() || it->second.deleted) return done(kKernelNotFound);
  Region& region = it->second;
  // The owner is handed its own mapping; nothing is counted, so there is nothing to detach.
  if (region.ownedByImage) {
    *base = region.ownerBase;
    return done(kKernelOk);
  }
  // Modes are ordered, so one comparison covers all cases: allowed 1 lets mode 1 through and
  // refuses 2, and allowed 0 refuses both.
  if (mode > region.allowedMode) return done(kKernelAccessDenied);
  // Writing needs the image's own grant besides the region's. Reset() withdraws it, so a test that
  // attaches for writing must grant it again.
  if (mode == 2 && !k.mayWriteGranted_) return done(kKernelAccessDenied);
  // An object maps a region once. A read-only mapping is not moved to make it writable:
  // the image may hold addresses into it.
  if (region.attached != nullptr) {
    // Asking for mode 1 on a writable mapping is fine and returns the same address. Repeated
    // attaches are not counted, so a single detach ends them all.
    if (mode == 2 && !region.attachedWritable) return done(kKernelBadArgument);
    *base = region.attached;
    return done(kKernelOk);
  }
  uint8_t* p = k.MapRegion(region, mode == 1 ? PROT_READ : PROT_READ | PROT_WRITE);
  if (p == nullptr) return done(kKernelNoMemory);
  region.attached = p;
  region.attachedWritable = mode == 2;
  *base = p;
  return done(kKernelOk);
}

int32_t ScriptedKernel::KDetach(KernelContext, ORegionHandle handle) {
  ZEMRA_SCRIPTED(DetachMemoryRegion, handle);
  auto it = k.regions_.find(handle);
  if (it == k.regions_.end()) return done(kKernelNotFound);
  Region& region = it->second;
  // A deleted region that nobody here maps is gone for this object.
  if (region.deleted && region.attached == nullptr) return done(kKernelNotFound);
  // As on the platform: an object deletes its own regions, it never detaches them.
  if (region.ownedByImage) return done(kKernelAccessDenied);
  if (region.attached == nullptr) return done(kKernelNotFound);
  // Pointers the image kept into the region are invalid from here on. If the region was already
  // deleted, this was the last attachment and CloseIfUnused now closes its file.
  munmap(region.attached, region.size);
  region.attached = nullptr;
  CloseIfUnused(region);
  return done(kKernelOk);
}

int32_t ScriptedKernel::KDelete(KernelContext, ORegionHandle handle) {
  ZEMRA_SCRIPTED(DeleteSharedMemoryRegion, handle);
  auto it = k.regions_.find(handle);
  if (it == k.regions_.end() || it->second.deleted) return done(kKernelNotFound);
  Region& region = it->second;
  if (!region.ownedByImage) return done(kKernelAccessDenied);
  // The creator's mapping goes; every other mapping stays valid until it is detached.
  munmap(region.ownerBase, region.size);
  region.ownerBase = nullptr;
  region.deleted = true;
  // Closing the descriptor does not disturb views made by MapElsewhere, since a mapping outlives
  // the descriptor it came from.
  CloseIfUnused(region);
  return done(kKernelOk);
}

int32_t ScriptedKernel::KGetPageSize(KernelContext, uint32_t* size) {
  ZEMRA_SCRIPTED(GetPageSize);
  if (size == nullptr) return done(kKernelBadArgument);
  *size = k.pageSize_;
  return done(kKernelOk);
}

int32_t ScriptedKernel::KGetRegionSize(KernelContext, ORegionHandle handle, uint32_t* size) {
  ZEMRA_SCRIPTED(GetRegionSize, handle);
  if (size == nullptr) return done(kKernelBadArgument);
  auto it = k.regions_.find(handle);
  if (it == k.regions_.end()) return done(kKernelNotFound);
  const Region& region = it->second;
  // As on the platform: the owner, whoever may attach it, and whoever maps it may ask; once
  // deleted, only those that still map it.
  bool attached = region.attached != nullptr;
  if (region.deleted && !attached) return done(kKernelNotFound);
  // A region deleted while the image has it attached fails this test but passes the next through
  // attached, so its size can still be read. A live peer region with allowed mode 0 and no
  // attachment is denied.
  bool mayMap = !region.deleted && (region.ownedByImage || region.allowedMode != 0);
  if (!mayMap && !attached) return done(kKernelAccessDenied);
  *size = region.size;
  return done(kKernelOk);
}

int32_t ScriptedKernel::KGetMessageSender(KernelContext, OID* sender) {
  ZEMRA_SCRIPTED(GetMessageSender);
  // Nested deliveries answer with the innermost sender, which is the one whose message is being
  // handled.
  if (k.deliveries_.empty()) return done(kKernelNotInEntry);
  if (sender == nullptr) return done(kKernelBadArgument);
  *sender = k.deliveries_.back()->sender;
  return done(kKernelOk);
}

#undef ZEMRA_SCRIPTED

int32_t ScriptedKernel::KTrap(KernelContext, int32_t trapClass, int32_t number, void* block) {
  ScriptedKernel& k = Get();
  size_t index = k.calls_.size();
  // The arguments start empty because their meaning depends on the trap; Trap fills them in from
  // the block. After a scripted failure they stay empty, as the block is not read.
  RecordedCall& call = k.Record(KernelSlot::Trap, {});
  call.trapClass = trapClass;
  call.trapNumber = number;
  int32_t code;
  if (auto failure = k.ScriptedFailure(KernelSlot::Trap, trapClass, number)) {
    code = *failure;
  } else {
    code = k.Trap(trapClass, number, block, call);
  }
  // Found again by index: a reply handler run inside Trap may have added records, and call may no
  // longer refer to this one.
  k.calls_[index].result = code;
  return code;
}

// REQUIRES: call is the record of this trap (no handler runs that could move it).
int32_t ScriptedKernel::Trap(int32_t trapClass, int32_t number, void* block, RecordedCall& call) {
  if (block == nullptr) return kKernelBadArgument;
  if (trapClass == kTrapClassSystem && number == kTrapRegisterEntryTable) {
    auto* b = static_cast<RegisterEntryTableBlock*>(block);
    call.args = {b->count, b->result};
    // A refused table is reported in the block's result while the trap itself succeeds, so callers
    // have to look at both. An empty table may come with a null pointer. A refusal leaves the
    // earlier registration in force.
    if (b->count < 0 || b->count > kMaxEntryTableRows || (b->count > 0 && b->table == nullptr)) {
      b->result = kKernelBadArgument;
      return kKernelOk;
    }
    // The pointer is kept, not the rows, so the table must stay alive for as long as DeliverTo may
    // search it.
    registeredTable_ = b->table;
    registeredCount_ = b->count;
    tableRegistered_ = true;
    b->result = 0;
    return kKernelOk;
  }
  if (trapClass == kTrapClassSystem && number == kTrapEntryTableReady) {
    // As on the platform: the table announced is the one registered, and word 13 says so.
    auto* b = static_cast<EntryTableReadyBlock*>(block);
    call.args = {b->word13, b->count, b->result};
    // Announcing before registering fails, and so does a count that differs from the registered
    // one.
    bool ok = tableRegistered_ && b->word13 == kEntryTableReadyWord && b->count == registeredCount_;
    b->result = ok ? kKernelOk : kKernelBadArgument;
    return kKernelOk;
  }
  if (trapClass == kTrapClassSystem && number == kTrapReceiveReply) {
    auto* b = static_cast<ReceiveReplyBlock*>(block);
    call.args = {b->handleWord0, b->handleWord1,      b->size,
                 b->result,      b->handleWord0Again, b->handleWord1Again};
    // Then the four words behind the second caller pointer, so that tests see them as sent.
    if (b->callerBlock != nullptr) {
      ReceiveReplyCallerBlock named;
      std::memcpy(&named, b->callerBlock, sizeof named);
      call.args.insert(call.args.end(),
                       {named.word15, named.zero, named.handleWord0, named.handleWord1});
    }
    auto it = pendingReplies_.find(b->handleWord0);
    if (it == pendingReplies_.end()) return kKernelNotFound;
    // Waiting for one's own answer would wait for ever.
    if (it->second.target == ownOID_) return kKernelWouldDeadlock;
    PendingReply pending = std::move(it->second);
    // Removed before the handler runs, so a handle yields one answer and the handler may park or
    // receive other requests freely. The deadlock refusal above leaves the request parked.
    pendingReplies_.erase(it);
    std::span<uint8_t> reply;
    if (b->buffer != nullptr) reply = {static_cast<uint8_t*>(b->buffer), b->size};
    // The handler may make kernel calls of its own; this record is found again by position.
    size_t index = static_cast<size_t>(&call - calls_.data());
    int32_t code = Answer({pending.target, pending.selector, pending.request}, reply);
    calls_[index].reply = Bytes(b->buffer, b->size);
    // A handler's failure becomes the trap's own return code and the block's result keeps the
    // value it was sent with; on success both are 0.
    if (code != kKernelOk) return code;
    b->result = 0;
    return kKernelOk;
  }
  if (trapClass == kTrapClassConsole && number == kTrapConsoleWrite) {
    auto* b = static_cast<ConsoleBlock*>(block);
    call.args = {b->descriptor, b->count};
    call.message = Bytes(b->buffer, b->count);
    consoleOutput_.append(static_cast<const char*>(b->buffer), b->count);
    // Success is the byte count, not kKernelOk, and the whole buffer is taken in one go, so there
    // are no short writes unless a test scripts one.
    return static_cast<int32_t>(b->count);
  }
  if (trapClass == kTrapClassPlatform && number == kTrapDroppedItems) {
    DroppedItemsBlock b;
    // Copied out of the block, so the fields are read from an aligned local whatever the caller's
    // alignment.
    std::memcpy(&b, block, sizeof b);
    call.args = {b.subjectSelector, b.observer, b.observerSelector, b.count};
    return b.count == 0 ? kKernelBadArgument : kKernelOk;
  }
  if (trapClass == kTrapClassConsole && number == kTrapConsoleRead) {
    auto* b = static_cast<ConsoleBlock*>(block);
    call.args = {b->descriptor, b->count};
    // Gives at most one byte per read, whatever count asks for. With "ab" waiting, three reads
    // return 1, 1 and 0, where 0 stands for no input.
    if (consoleInput_.empty() || b->count == 0) return 0;
    *static_cast<char*>(b->buffer) = consoleInput_.front();
    consoleInput_.erase(0, 1);
    return 1;
  }
  return kKernelNotSupported;
}

ScriptedKernel::PeerRegion ScriptedKernel::CreatePeerRegion(uint32_t size, int32_t allowedMode) {
  Region region;
  region.fd = memfd_create("testkit-peer-region", MFD_CLOEXEC);
  // Failure here means the test machine cannot provide memory, not that the image misbehaved, so
  // the run stops instead of returning a code. A size of 0 ends the same way, because it cannot be
  // mapped.
  if (region.fd < 0 || ftruncate(region.fd, size) != 0) std::abort();
  region.size = size;
  region.allowedMode = allowedMode;
  region.ownerBase = MapRegion(region, PROT_READ | PROT_WRITE);
  if (region.ownerBase == nullptr) std::abort();
  ORegionHandle handle = nextHandle_++;
  regions_[handle] = region;
  return {handle, region.ownerBase};
}

int32_t ScriptedKernel::AllowPeerRegion(ORegionHandle handle, int32_t mode) {
  auto it = regions_.find(handle);
  if (it == regions_.end() || it->second.deleted) return kKernelNotFound;
  // The counterpart of KAllowToAttach for regions on the peer's side: the test may not change the
  // grant on a region the image owns. Nothing is added to calls_, as the image made no call.
  if (it->second.ownedByImage) return kKernelAccessDenied;
  if (mode != 1 && mode != 2) return kKernelBadArgument;
  it->second.allowedMode = mode;
  return kKernelOk;
}

int32_t ScriptedKernel::DeletePeerRegion(ORegionHandle handle) {
  auto it = regions_.find(handle);
  if (it == regions_.end() || it->second.deleted) return kKernelNotFound;
  Region& region = it->second;
  if (region.ownedByImage) return kKernelAccessDenied;
  // Only the peer's own view goes. An attachment made by the image remains usable until KDetach,
  // which then finds the region deleted and closes its file.
  munmap(region.ownerBase, region.size);
  region.ownerBase = nullptr;
  region.deleted = true;
  return kKernelOk;
}

uint8_t* ScriptedKernel::MapElsewhere(ORegionHandle handle) {
  auto it = regions_.find(handle);
  if (it == regions_.end()) return nullptr;
  // Maps read-write without looking at the allowed mode, so a fake peer has to check AllowedMode
  // itself, as FakeFileService does. The view is new on every call and is not tracked here; the
  // caller must unmap it.
  return MapRegion(it->second, PROT_READ | PROT_WRITE);
}

bool ScriptedKernel::RegionExists(ORegionHandle handle) const {
  // Stays true for a deleted region until Reset() drops its entry; RegionDeleted tells the two
  // states apart.
  return regions_.count(handle) != 0;
}

bool ScriptedKernel::RegionDeleted(ORegionHandle handle) const {
  auto it = regions_.find(handle);
  return it != regions_.end() && it->second.deleted;
}

int32_t ScriptedKernel::AllowedMode(ORegionHandle handle) const {
  auto it = regions_.find(handle);
  // An unknown handle gives 0, the same as a region nobody may attach.
  return it == regions_.end() ? 0 : it->second.allowedMode;
}

int ScriptedKernel::AttachCount(ORegionHandle handle) const {
  auto it = regions_.find(handle);
  // At most 1, because repeated attaches share one mapping. The owner's own view does not count.
  return it == regions_.end() || it->second.attached == nullptr ? 0 : 1;
}

uint32_t ScriptedKernel::RegionSize(ORegionHandle handle) const {
  auto it = regions_.find(handle);
  return it == regions_.end() ? 0 : it->second.size;
}

Delivery ScriptedKernel::Deliver(OEntryFunction entry, std::span<const uint8_t> message,
                                 OID sender) {
  // The buffer outlives the frame: an entry may keep using the message until it exits.
  std::vector<uint8_t> buffer(message.begin(), message.end());
  // Zero bytes follow the message, so an entry that reads a little past a short one finds zeros
  // inside the buffer. The message size alone does not include them.
  buffer.resize(message.size() + kDeliveryTail, 0);
  Delivery delivery;
  DeliveryFrame frame;
  frame.sender = sender;
  frame.delivery = &delivery;
  deliveries_.push_back(&frame);
  // The first pass gives 0 and runs the entry; a jump from KExitEntry comes back here with 1 and
  // skips it. Both ways reach the pop below, which must happen because the stack holds a pointer
  // to this local frame.
  if (setjmp(frame.exit) == 0) {
    entry(buffer.data());
    delivery.returned = true;
  }
  deliveries_.pop_back();
  return delivery;
}

Delivery ScriptedKernel::DeliverTo(int32_t selector, std::span<const uint8_t> message, OID sender) {
  if (registeredTable_ != nullptr) {
    // The first row with the selector wins if a table lists it twice.
    for (int32_t i = 0; i < registeredCount_; ++i) {
      if (registeredTable_[i].selector == selector) {
        return Deliver(registeredTable_[i].entry, message, sender);
      }
    }
  }
  std::fprintf(stderr, "testkit: no registered entry for selector %d\n", selector);
  // A missing entry is a mistake in the test's set-up, so the process stops here and no empty
  // Delivery is passed off as the image's behaviour.
  std::abort();
}

bool ScriptedKernel::RunStartup(const void* startupRecord) {
  std::jmp_buf exit;
  startupExit_ = &exit;
  bool finished = false;
  // True is returned only when FinishStartup jumped back; a StartupEntry that simply returns gives
  // false.
  if (setjmp(exit) == 0) {
    StartupEntry(startupRecord);
  } else {
    finished = true;
  }
  // Cleared before the jump buffer goes out of scope, so that a late FinishStartup is refused with
  // kKernelNotInEntry.
  startupExit_ = nullptr;
  return finished;
}

}  // namespace testkit
