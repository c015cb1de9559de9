// ScriptedKernel: a kernel for unit tests of an image, in the test's own process. It installs
// itself in the image's link area before any static of the test binary reaches the kernel,
// records every kernel call in order, answers from a script per operation (success by
// default), backs regions with real shared memory (each mapping at its own address), runs
// messages through entry functions, and keeps the console's output and input.
//
// One instance per process (Get()). Not thread-safe: an image has one thread of control.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/entry_table.h"
#include "runtime/kernel_abi.h"
#include "runtime/types.h"

namespace testkit {

inline constexpr OID kOwnOID = 0x1000;     // the image's OID unless a test sets another
inline constexpr OID kLoaderOID = 0x0001;  // sender of lifecycle messages by default

// One kernel call as the image made it.
struct RecordedCall {
  KernelSlot slot;
  int32_t trapClass = -1;   // traps only
  int32_t trapNumber = -1;  // traps only
  // Numeric arguments in the order of the slot's signature (targets, selectors, sizes,
  // handles, modes; for traps the words of the block, and for ReceiveReply then the four
  // words its second caller pointer leads to). Pointers are left out.
  std::vector<int64_t> args;
  std::vector<uint8_t> message;  // request or message bytes the image handed over
  std::vector<uint8_t> reply;    // bytes the kernel copied back (Call, ReceiveReply)
  std::string text;              // the name, for FindObjectByName
  int32_t result = 0;

  std::string Name() const;  // "Call", "Trap(0,20)", ...
};

// A request the image sent with Call, or with SendForReply and then ReceiveReply.
struct Request {
  OID target;
  int32_t selector;
  std::span<const uint8_t> bytes;
};

// Plays the peer of a request: writes its answer into reply (the image's buffer, of the
// size the image gave) and returns the kernel result of the Call.
using RequestHandler = std::function<int32_t(const Request& request, std::span<uint8_t> reply)>;
// Sees every Send; returns the kernel result.
using SendHandler = std::function<int32_t(const Request& message)>;

// What happened to one message run through an entry function.
struct Delivery {
  bool exited = false;                        // the entry ended with ExitEntry
  bool returned = false;                      // the entry function returned to its invoker
  std::vector<std::vector<uint8_t>> replies;  // the Reply made while it ran (at most one)
};

class ScriptedKernel {
 public:
  static ScriptedKernel& Get();

  // Forgets the record, the script, the handlers, names and console, and sets the own OID,
  // page size and sender defaults again. Regions stay, since the image's statics may hold
  // them; only those deleted and no longer attached are forgotten.
  void Reset();

  // The record.
  const std::vector<RecordedCall>& Calls() const { return calls_; }
  // What the image did while it was loaded: the record as the first Reset found it.
  const std::vector<RecordedCall>& LoadRecord() const { return loadSaved_ ? loadRecord_ : calls_; }
  std::vector<RecordedCall> CallsTo(KernelSlot slot) const;
  // The Calls the image made to this selector of any object.
  std::vector<RecordedCall> CallsToSelector(int32_t selector) const;
  void ClearRecord() { calls_.clear(); }

  // The script. The next `times` calls of the slot fail with `code` and do nothing else.
  void FailNext(KernelSlot slot, int32_t code, int times = 1);
  // For traps: the next call of trap (class, number) fails.
  void FailNextTrap(int32_t trapClass, int32_t number, int32_t code, int times = 1);
  // Every call of the slot fails with `code` until the script is cleared (code 0 clears).
  void FailAlways(KernelSlot slot, int32_t code);

  void SetOwnOID(OID oid) { ownOID_ = oid; }
  OID OwnOID() const { return ownOID_; }
  void SetPageSize(uint32_t size) { pageSize_ = size; }
  // As on the platform, a peer's region granted in mode 2 is mapped writable only by an image
  // with the right to write granted buffers (the file system service); others get -5. Off
  // after Reset.
  void SetMayWriteGrantedBuffers(bool may) { mayWriteGranted_ = may; }
  void AddObject(const std::string& name, OID oid) { names_[name] = oid; }
  void RemoveObject(const std::string& name) { names_.erase(name); }

  // Peers. A handler registered for a target answers its requests on every selector; the
  // catch-all answers requests to targets without one. Without any handler a Call succeeds
  // and leaves the reply buffer as it was.
  void OnRequest(OID target, RequestHandler handler) {
    requestHandlers_[target] = std::move(handler);
  }
  void OnAnyRequest(RequestHandler handler) { anyRequestHandler_ = std::move(handler); }
  void OnSend(SendHandler handler) { sendHandler_ = std::move(handler); }

  // Regions. Those the image creates are its own, mapped read-write at creation. A peer
  // region is one another object owns: the test writes it through the returned address and
  // the image attaches it at an address of its own.
  struct PeerRegion {
    ORegionHandle handle;
    uint8_t* base;
  };
  PeerRegion CreatePeerRegion(uint32_t size, int32_t allowedMode = 2);
  // The peer, as the region's owner, changes what others may attach (a kernel code, as
  // AllowToAttachMemoryRegion would answer it).
  int32_t AllowPeerRegion(ORegionHandle handle, int32_t mode);
  // The peer deletes its region: its own mapping (PeerRegion::base) goes, the image's stays
  // valid until the image detaches it.
  int32_t DeletePeerRegion(ORegionHandle handle);
  // An extra mapping of any region, as another object would attach it; null for a region that
  // was deleted and is no longer attached.
  uint8_t* MapElsewhere(ORegionHandle handle);
  bool RegionExists(ORegionHandle handle) const;
  bool RegionDeleted(ORegionHandle handle) const;
  int32_t AllowedMode(ORegionHandle handle) const;
  // Mappings the image currently holds of the region by attaching it: 0 or 1, since a second
  // attach hands back the first mapping, as the platform does.
  int AttachCount(ORegionHandle handle) const;
  uint32_t RegionSize(ORegionHandle handle) const;

  // Runs one message through an entry function, as the kernel delivers it: the bytes sit in
  // a buffer zero-filled for kDeliveryTail bytes behind their end, GetMessageSender answers
  // `sender`, Reply answers into the Delivery. Returns when the entry ends.
  Delivery Deliver(OEntryFunction entry, std::span<const uint8_t> message, OID sender = kLoaderOID);
  // The same through the registered entry table, by selector.
  Delivery DeliverTo(int32_t selector, std::span<const uint8_t> message, OID sender = kLoaderOID);

  // Runs StartupEntry; true when it ended with FinishStartup.
  bool RunStartup(const void* startupRecord);
  // The table the image registered (null before it did).
  const OEntryPoint* RegisteredTable() const { return registeredTable_; }
  int32_t RegisteredCount() const { return registeredCount_; }

  // The console: what the image wrote, and what it will read.
  const std::string& ConsoleOutput() const { return consoleOutput_; }
  void TypeAtConsole(const std::string& text) { consoleInput_ += text; }

  // Called by the image's first static through the loader hook.
  void Install(KernelLinkArea* area);

 private:
  ScriptedKernel();

  struct Region {
    int fd = -1;
    uint32_t size = 0;
    bool ownedByImage = false;
    uint8_t* ownerBase = nullptr;  // the creator's mapping, read-write
    bool deleted = false;
    int32_t allowedMode = 0;
    uint8_t* attached = nullptr;  // the image's one attach mapping of a peer's region
    bool attachedWritable = false;
  };
  struct PendingReply {
    OID target;
    int32_t selector;
    std::vector<uint8_t> request;
  };
  struct DeliveryFrame {
    std::jmp_buf exit;
    OID sender;
    Delivery* delivery;
  };

  // Slot implementations.
  static int32_t KBeginImage(KernelContext);
  static int32_t KEndImage(KernelContext);
  static int32_t KCall(KernelContext, OID, int32_t, const void*, uint32_t, void*, uint32_t);
  static int32_t KGrowHeap(KernelContext, uint32_t, void**);
  static int32_t KExitEntry(KernelContext);
  static int32_t KFindObjectByName(KernelContext, const char*, OID*);
  static int32_t KReply(KernelContext, const void*, uint32_t);
  static int32_t KExitProgram(KernelContext, int32_t);
  static int32_t KSend(KernelContext, OID, int32_t, const void*, uint32_t);
  static int32_t KSendForReply(KernelContext, OID, int32_t, const void*, uint32_t, OReplyHandle*);
  static int32_t KGetOwnOID(KernelContext, OID*);
  static int32_t KFinishStartup(KernelContext);
  static int32_t KNewSharedMemoryRegion(KernelContext, uint32_t, int32_t, ORegionHandle*, void**);
  static int32_t KAllowToAttach(KernelContext, ORegionHandle, int32_t, uint32_t, uint32_t);
  static int32_t KAttach(KernelContext, ORegionHandle, int32_t, void**);
  static int32_t KDetach(KernelContext, ORegionHandle);
  static int32_t KDelete(KernelContext, ORegionHandle);
  static int32_t KGetPageSize(KernelContext, uint32_t*);
  static int32_t KGetRegionSize(KernelContext, ORegionHandle, uint32_t*);
  static int32_t KGetMessageSender(KernelContext, OID*);
  static int32_t KTrap(KernelContext, int32_t, int32_t, void*);

  // The scripted failure for the call being made, if any.
  std::optional<int32_t> ScriptedFailure(KernelSlot slot, int32_t trapClass = -1,
                                         int32_t trapNumber = -1);
  RecordedCall& Record(KernelSlot slot, std::vector<int64_t> args);
  int32_t Answer(const Request& request, std::span<uint8_t> reply);
  uint8_t* MapRegion(Region& region, int prot);
  static void CloseIfUnused(Region& region);
  int32_t Trap(int32_t trapClass, int32_t number, void* block, RecordedCall& call);

  KernelCallTable table_{};
  std::vector<RecordedCall> calls_;
  std::vector<RecordedCall> loadRecord_;
  bool loadSaved_ = false;
  std::map<std::pair<int64_t, int64_t>, std::deque<int32_t>> failNext_;  // (slot|trap key)
  std::map<uint32_t, int32_t> failAlways_;
  OID ownOID_ = kOwnOID;
  bool mayWriteGranted_ = false;
  uint32_t pageSize_;
  std::map<std::string, OID> names_;
  std::map<OID, RequestHandler> requestHandlers_;
  RequestHandler anyRequestHandler_;
  SendHandler sendHandler_;
  std::map<ORegionHandle, Region> regions_;
  ORegionHandle nextHandle_ = 0x100;
  std::map<int32_t, PendingReply> pendingReplies_;
  int32_t nextReplyHandle_ = 1;
  std::vector<DeliveryFrame*> deliveries_;
  std::jmp_buf* startupExit_ = nullptr;
  const OEntryPoint* registeredTable_ = nullptr;
  int32_t registeredCount_ = -1;
  bool tableRegistered_ = false;
  std::string consoleOutput_;
  std::string consoleInput_;
};

}  // namespace testkit
