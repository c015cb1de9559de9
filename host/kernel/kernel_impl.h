// The kernel's inside, shared by its source files and nothing else: kernel.cpp (set-up,
// loading, the public face), kernel_loop.cpp (the event loop and delivery),
// kernel_operations.cpp (every kernel operation and the reply bookkeeping) and
// kernel_lifecycle.cpp (the lifecycle and an object's end).
//
// A Call, step by step:
//   1. the caller's Request arrives; a reply slot is made and the message queued; the caller
//      is blocked on the slot (no Response yet);
//   2. Dispatch() delivers it when the target is free;
//   3. the target's Reply resolves the slot, or its EntryDone / death fails it;
//   4. the caller is woken with the reply or the error (through wakeups_, so that under
//      virtual time only one object runs at a time).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/kernel/kernel.h"
#include "host/kernel/object_record.h"
#include "host/link/frames.h"
#include "host/kernel/region_table.h"
#include "host/view/trace_writer.h"

namespace zemra::kernel {

inline constexpr OID kFirstObjectOID = 0x100;
inline constexpr uint64_t kMaxSlotId = 0x7fffffff;
// Per-object limits on what others can make the kernel hold for it.
inline constexpr size_t kMaxQueuedMessages = 4096;
inline constexpr size_t kMaxTimersPerObject = 256;
inline constexpr size_t kMaxReplyHandlesPerObject = 1024;  // announced, not yet received

inline std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}
inline uint32_t Low(uint64_t v) {
  return static_cast<uint32_t>(v);
}
inline uint32_t High(uint64_t v) {
  return static_cast<uint32_t>(v >> 32);
}

class Kernel::Impl {
 public:
  explicit Impl(KernelOptions options);
  ~Impl();

  std::optional<OID> Load(const ImageSpec& image);
  CallResult CallObject(OID target, int32_t selector, const std::vector<uint8_t>& message,
                        uint32_t capacity);
  int32_t Post(OID target, int32_t selector, const std::vector<uint8_t>& message);
  bool LifecycleStep(ObjectRecord& object, int32_t selector);
  bool InitializeAll();
  bool StartAll();
  bool StopAll();
  bool DestroyAll();
  void UnloadAll();
  void RunFor(uint64_t durationNs);
  void RunUntilIdle() {
    RunUntil([this] { return Quiet(); });
  }
  void RunUntilEnded(OID oid) {
    RunUntil([this, oid] { return Get(oid) == nullptr; });
  }
  void RequestStop() {
    uint64_t one = 1;
    ssize_t ignored = write(stopFd_, &one, sizeof one);
    (void)ignored;
  }

  ObjectRecord* Get(OID oid);
  const ObjectRecord* Get(OID oid) const;
  std::optional<OID> Find(const std::string& name) const;
  uint64_t NowNs() const;
  void Report(const std::string& line);
  void Publish(view::ViewEvent event);

  KernelOptions options_;
  std::map<OID, std::unique_ptr<ObjectRecord>> objects_;
  std::vector<OID> order_;
  std::vector<RecordEntry> record_;
  std::vector<std::string> problems_;
  std::vector<LifecycleReply> lifecycle_;
  bool failed_ = false;

  // The rest is shared by the kernel's own files only.
  struct Timer {
    OID oid;
    int32_t selector;
    uint32_t cookie;
  };

  // Runs the loop until done(); `until` is a time at which done() may become true by itself.
  void RunUntil(const std::function<bool()>& done, std::optional<uint64_t> until = std::nullopt);
  void Dispatch();
  bool AnyRunning() const;
  bool Quiet() const;
  void FireDueTimers();
  std::optional<uint64_t> NextWake() const;
  void PollOnce(int timeoutMs);
  // Hands the views' held-back events out, when anything was published since the last time.
  void FlushViews();

  void Deliver(ObjectRecord& object, QueuedMessage message);
  void OnFrame(ObjectRecord& object);
  void OnRequest(ObjectRecord& object, const link::FrameHeader& header, const uint8_t* payload);
  void OnEntryDone(ObjectRecord& object);
  void OnConsole(ObjectRecord& object);
  void ObjectEnded(ObjectRecord& object);

  void Respond(ObjectRecord& object, int32_t result, std::initializer_list<uint32_t> args = {},
               const void* payload = nullptr, uint32_t size = 0, int fd = -1);
  void Note(ObjectRecord& object, const std::string& what, std::vector<int64_t> args = {});
  int32_t CheckTarget(OID target) const;
  bool WouldCloseCycle(OID waiter, OID target) const;
  uint64_t Enqueue(OID sender, OID target, int32_t selector, const uint8_t* bytes, uint32_t size,
                   bool wantReply, bool call, uint32_t capacity);
  void Resolve(uint64_t slotId, const uint8_t* data, uint32_t size);
  void Fail(uint64_t slotId, int32_t error);
  void Wake(uint64_t slotId);
  void TraceMessage(const ObjectRecord& object);

  RegionTable regions_;
  std::map<uint64_t, ReplySlot> slots_;
  uint64_t nextSlot_ = 1;
  std::deque<uint64_t> wakeups_;
  std::map<std::pair<uint64_t, uint64_t>, Timer> timers_;
  uint64_t seq_ = 0;
  OID nextOid_ = kFirstObjectOID;
  uint64_t virtualNow_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int stopFd_ = -1;
  bool stopRequested_ = false;
  size_t consoleInputAt_ = 0;
  std::unique_ptr<view::TraceWriter> trace_;
  bool unflushed_ = false;
  uint64_t lastPublishedNs_ = 0;
};

}  // namespace zemra::kernel
