// The kernel's event loop and every kernel operation. Lifetime rules sit in one place,
// ObjectEnded(); reply bookkeeping in Resolve()/Fail(); region rules in RegionTable.
//
// A Call, step by step:
//   1. the caller's Request arrives; a reply slot is made and the message queued; the caller
//      is blocked on the slot (no Response yet);
//   2. Dispatch() delivers it when the target is free;
//   3. the target's Reply resolves the slot, or its EntryDone / death fails it;
//   4. the caller is woken with the reply or the error (through wakeups_, so that under
//      virtual time only one object runs at a time).
#include "host/kernel/kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "host/kernel/message_names.h"
#include "host/kernel/object_record.h"
#include "host/kernel/protocol.h"
#include "host/kernel/region_table.h"
#include "host/objhost/host_services.h"
#include "host/view/trace_writer.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

extern char** environ;

namespace zemra::kernel {
namespace {

constexpr OID kFirstObjectOID = 0x100;
constexpr uint64_t kMaxSlotId = 0x7fffffff;
// Per-object limits on what others can make the kernel hold for it.
constexpr size_t kMaxQueuedMessages = 4096;
constexpr size_t kMaxTimersPerObject = 256;
constexpr size_t kMaxReplyHandlesPerObject = 1024;  // announced replies not yet received

std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

uint32_t Low(uint64_t v) {
  return static_cast<uint32_t>(v);
}
uint32_t High(uint64_t v) {
  return static_cast<uint32_t>(v >> 32);
}

}  // namespace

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

 private:
  struct Timer {
    OID oid;
    int32_t selector;
    uint32_t cookie;
  };

  // Runs the loop until done(); `until` is a time at which done() may become true by itself.
  template <typename Done>
  void RunUntil(Done done, std::optional<uint64_t> until = std::nullopt);
  void Dispatch();
  bool AnyRunning() const;
  bool Quiet() const;
  void FireDueTimers();
  std::optional<uint64_t> NextWake() const;
  void PollOnce(int timeoutMs);

  void Deliver(ObjectRecord& object, QueuedMessage message);
  void OnFrame(ObjectRecord& object);
  void OnRequest(ObjectRecord& object, const FrameHeader& header, const uint8_t* payload);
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
};

Kernel::Impl::Impl(KernelOptions options) : options_(std::move(options)) {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!options_.console) {
    options_.console = [](const std::string& line) { std::cout << line << std::endl; };
  }
  if (!options_.report) {
    options_.report = [](const std::string& line) { std::cerr << line << std::endl; };
  }
  if (!options_.traceFile.empty()) {
    trace_ = view::TraceWriter::Open(options_.traceFile);
    if (trace_ == nullptr) {
      Report("zemra: cannot write the trace file " + options_.traceFile);
    } else {
      trace_->NameThread(kKernelOID, "kernel");
    }
  }
}

Kernel::Impl::~Impl() {
  for (auto& [oid, object] : objects_) {
    if (object->phase != ObjectPhase::Dead && object->pid > 0) {
      kill(object->pid, SIGKILL);
      waitpid(object->pid, nullptr, 0);
    }
    if (object->pidFd >= 0) close(object->pidFd);
    if (object->outFd >= 0) close(object->outFd);
  }
  if (trace_ != nullptr) trace_->Close();
  close(stopFd_);
}

uint64_t Kernel::Impl::NowNs() const {
  if (options_.virtualTime) return virtualNow_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - start_)
                                   .count());
}

void Kernel::Impl::Report(const std::string& line) {
  failed_ = true;
  problems_.push_back(line);
  options_.report(line);
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Problem, line}});
}

void Kernel::Impl::Publish(view::ViewEvent event) {
  for (view::ViewSink* sink : options_.views) sink->OnEvent(event);
}

ObjectRecord* Kernel::Impl::Get(OID oid) {
  auto it = objects_.find(oid);
  if (it == objects_.end() || it->second->phase == ObjectPhase::Dead) return nullptr;
  return it->second.get();
}

const ObjectRecord* Kernel::Impl::Get(OID oid) const {
  auto it = objects_.find(oid);
  if (it == objects_.end() || it->second->phase == ObjectPhase::Dead) return nullptr;
  return it->second.get();
}

std::optional<OID> Kernel::Impl::Find(const std::string& name) const {
  for (const auto& [oid, object] : objects_) {
    if (object->phase != ObjectPhase::Dead && object->name == name) return oid;
  }
  return std::nullopt;
}

std::optional<OID> Kernel::Impl::Load(const ImageSpec& image) {
  std::string name =
      image.name.empty() ? std::filesystem::path(image.path).stem().string() : image.name;
  if (Find(name)) {
    Report("zemra: an object named " + Quoted(name) + " is already loaded");
    return std::nullopt;
  }
  if (access(image.path.c_str(), R_OK) != 0) {
    Report("zemra: cannot read the image " + image.path);
    return std::nullopt;
  }
  int sockets[2];
  int output[2];
  if (!MakeSocketPair(sockets)) return std::nullopt;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(sockets[0]);
    close(sockets[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  std::string host = options_.objectHostPath;
  std::string path = std::filesystem::absolute(image.path).string();
  std::vector<char*> argv = {host.data(), const_cast<char*>("--fd"), const_cast<char*>("3"),
                             path.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(sockets[1]);
  close(output[1]);
  if (spawned != 0) {
    close(sockets[0]);
    close(output[0]);
    Report("zemra: cannot start the object host " + host + ": " + std::strerror(spawned));
    return std::nullopt;
  }
  fcntl(output[0], F_SETFL, O_NONBLOCK);

  auto object = std::make_unique<ObjectRecord>();
  object->oid = nextOid_++;
  object->name = name;
  object->system = image.system || IsSystemObjectName(name);
  object->pid = pid;
  object->pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  object->outFd = output[0];
  object->channel = MakeSocketChannel(sockets[0]);
  object->console = std::make_unique<ConsoleRouter>(
      name, options_.logDir, [this](const std::string& who, const std::string& text) {
        options_.console(who + ": " + text);
        Publish({NowNs(), view::ConsoleLine{who, text}});
      });
  OID oid = object->oid;
  ObjectRecord* raw = object.get();
  objects_[oid] = std::move(object);
  order_.push_back(oid);
  if (trace_ != nullptr) trace_->NameThread(oid, name);

  RunUntil([raw] { return raw->phase != ObjectPhase::Loading; });
  if (raw->phase == ObjectPhase::Dead) return std::nullopt;
  return oid;
}

// Kernel-side calls wait on a slot like any object would; the loop runs meanwhile.
CallResult Kernel::Impl::CallObject(OID target, int32_t selector,
                                    const std::vector<uint8_t>& message, uint32_t capacity) {
  int32_t check = CheckTarget(target);
  if (check != kKernelOk) return {check, {}};
  uint64_t slotId = Enqueue(kKernelOID, target, selector, message.data(),
                            static_cast<uint32_t>(message.size()), true, true, capacity);
  RunUntil([&] { return slots_.at(slotId).state != ReplySlot::State::Pending; });
  ReplySlot slot = std::move(slots_.at(slotId));
  slots_.erase(slotId);
  if (slot.state == ReplySlot::State::Failed) return {slot.error, {}};
  if (slot.data.size() > capacity) slot.data.resize(capacity);
  return {kKernelOk, std::move(slot.data)};
}

int32_t Kernel::Impl::Post(OID target, int32_t selector, const std::vector<uint8_t>& message) {
  int32_t check = CheckTarget(target);
  if (check != kKernelOk) return check;
  Enqueue(kKernelOID, target, selector, message.data(), static_cast<uint32_t>(message.size()),
          false, false, 0);
  return kKernelOk;
}

bool Kernel::Impl::LifecycleStep(ObjectRecord& object, int32_t selector) {
  // Word 0 is not read by the entries; words 1 and 2 are the event code and parameter size.
  std::vector<uint8_t> message(12, 0);
  WriteWord(message.data(), 0, static_cast<uint32_t>(selector));
  WriteWord(message.data(), 1, static_cast<uint32_t>(selector));
  std::string name = object.name;
  CallResult result = CallObject(object.oid, selector, message, 8);
  LifecycleReply reply{name, selector, result.result, -1, -1};
  if (result.result == kKernelOk && result.reply.size() >= 8) {
    reply.type = ReadSignedWord(result.reply.data(), 0);
    reply.status = ReadSignedWord(result.reply.data(), 1);
  }
  lifecycle_.push_back(reply);
  const char* step = LifecycleStepName(selector);
  if (result.result != kKernelOk) {
    Report("zemra: " + Quoted(name) + " gave no reply to " + step + " (kernel error " +
           std::to_string(result.result) + ")");
    return false;
  }
  if (reply.type != 2 || reply.status != 0) {
    Report("zemra: " + Quoted(name) + " answered " + step + " with {" + std::to_string(reply.type) +
           ", " + std::to_string(reply.status) + "}");
    return false;
  }
  return true;
}

bool Kernel::Impl::InitializeAll() {
  bool ok = true;
  for (OID oid : order_) {
    if (ObjectRecord* object = Get(oid)) ok = LifecycleStep(*object, 0) && ok;
  }
  return ok;
}

bool Kernel::Impl::StartAll() {
  bool ok = true;
  std::optional<OID> manager = Find("OServiceManager");
  if (manager) ok = LifecycleStep(*Get(*manager), 1) && ok;
  for (OID oid : order_) {
    ObjectRecord* object = Get(oid);
    if (object != nullptr && oid != manager) ok = LifecycleStep(*object, 1) && ok;
  }
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Started, "started"}});
  return ok;
}

bool Kernel::Impl::StopAll() {
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Stopping, "stopping"}});
  bool ok = true;
  for (bool system : {false, true}) {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      ObjectRecord* object = Get(*it);
      if (object != nullptr && object->system == system) ok = LifecycleStep(*object, 2) && ok;
    }
  }
  return ok;
}

bool Kernel::Impl::DestroyAll() {
  bool ok = true;
  std::optional<OID> manager = Find("OServiceManager");
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    ObjectRecord* object = Get(*it);
    if (object != nullptr && *it != manager) ok = LifecycleStep(*object, 3) && ok;
  }
  if (manager) ok = LifecycleStep(*Get(*manager), 3) && ok;
  return ok;
}

void Kernel::Impl::UnloadAll() {
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    ObjectRecord* object = Get(*it);
    if (object == nullptr) continue;
    RunUntil([object] { return !object->handling && object->blockedOn == 0; });
    if (object->phase == ObjectPhase::Dead) continue;
    object->phase = ObjectPhase::Unloading;
    object->exitExpected = true;
    FrameHeader header{static_cast<uint32_t>(FrameKind::Unload), 0, 0, 0, {}};
    if (object->channel != nullptr) object->channel->Send(MakeFrame(header, nullptr, 0));
    RunUntil([object] { return object->phase == ObjectPhase::Dead; });
  }
  Publish({NowNs(), view::RunStatus{view::RunStatus::Kind::Stopped, "stopped"}});
}

void Kernel::Impl::RunFor(uint64_t durationNs) {
  uint64_t end = NowNs() + durationNs;
  if (end < durationNs) end = UINT64_MAX;
  std::optional<uint64_t> until;
  if (end != UINT64_MAX) until = end;
  RunUntil([&] { return stopRequested_ || NowNs() >= end; }, until);
  if (options_.virtualTime && !stopRequested_ && virtualNow_ < end) virtualNow_ = end;
}

bool Kernel::Impl::AnyRunning() const {
  for (const auto& [oid, object] : objects_) {
    if (object->phase == ObjectPhase::Loading || object->phase == ObjectPhase::Unloading) {
      return true;
    }
    if (object->phase == ObjectPhase::Ready && object->handling && object->blockedOn == 0) {
      return true;
    }
  }
  return false;
}

bool Kernel::Impl::Quiet() const {
  if (!wakeups_.empty()) return false;
  for (const auto& [oid, object] : objects_) {
    if (object->phase == ObjectPhase::Dead) continue;
    if (object->phase != ObjectPhase::Ready || object->handling || !object->queue.empty()) {
      return false;
    }
  }
  return true;
}

// Under virtual time one object runs at a time, so that the order of everything it does is
// fixed by the order of delivery; in real time every free object gets its next message.
void Kernel::Impl::Dispatch() {
  bool serial = options_.virtualTime;
  for (;;) {
    if (serial && AnyRunning()) return;
    if (!wakeups_.empty()) {
      uint64_t slotId = wakeups_.front();
      wakeups_.pop_front();
      Wake(slotId);
      continue;
    }
    ObjectRecord* next = nullptr;
    for (auto& [oid, object] : objects_) {
      if (object->phase != ObjectPhase::Ready || object->handling || object->queue.empty()) {
        continue;
      }
      if (next == nullptr || object->queue.front().seq < next->queue.front().seq) {
        next = object.get();
      }
    }
    if (next == nullptr) return;
    QueuedMessage message = std::move(next->queue.front());
    next->queue.pop_front();
    Deliver(*next, std::move(message));
  }
}

void Kernel::Impl::Deliver(ObjectRecord& object, QueuedMessage message) {
  bool hasEntry = !object.tableRegistered ||
                  std::find(object.selectors.begin(), object.selectors.end(), message.selector) !=
                      object.selectors.end();
  if (!hasEntry) {
    const ObjectRecord* sender = Get(message.sender);
    std::string from = message.sender == kKernelOID ? "the kernel"
                       : sender != nullptr          ? Quoted(sender->name)
                                                    : "a gone object";
    Report("zemra: " + Quoted(object.name) + " has no entry for selector " +
           std::to_string(message.selector) + " (" +
           MessageName(message.sender == kKernelOID, message.selector, message.bytes) + " from " +
           from + ")");
    if (message.replySlot != 0) Fail(message.replySlot, kKernelNotFound);
    return;
  }
  object.handling = true;
  object.replied = false;
  object.startNs = NowNs();
  object.current = std::move(message);
  FrameHeader header{static_cast<uint32_t>(FrameKind::Deliver),
                     0,
                     0,
                     0,
                     {static_cast<uint32_t>(object.current.selector), object.current.sender}};
  // A failed send means the process is going; its pidfd reports the end.
  if (object.channel == nullptr) return;
  object.channel->Send(MakeFrame(header, object.current.bytes.data(),
                                 static_cast<uint32_t>(object.current.bytes.size())));
}

void Kernel::Impl::FireDueTimers() {
  uint64_t now = NowNs();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto [key, timer] = *timers_.begin();
    timers_.erase(timers_.begin());
    TimerMessage message{kTimerMessageType, timer.cookie, Low(key.first), High(key.first)};
    std::vector<uint8_t> bytes(sizeof message);
    StoreLayout(bytes.data(), message);
    if (Get(timer.oid) != nullptr) {
      Enqueue(kKernelOID, timer.oid, timer.selector, bytes.data(),
              static_cast<uint32_t>(bytes.size()), false, false, 0);
    }
  }
}

std::optional<uint64_t> Kernel::Impl::NextWake() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

template <typename Done>
void Kernel::Impl::RunUntil(Done done, std::optional<uint64_t> until) {
  for (;;) {
    FireDueTimers();
    Dispatch();
    if (done()) return;
    std::optional<uint64_t> wake = NextWake();
    if (until && (!wake || *until < *wake)) wake = until;
    if (options_.virtualTime && Quiet()) {
      PollOnce(0);  // console output and ends that are already there
      if (done() || !Quiet()) continue;
      if (wake) {
        virtualNow_ = std::max(virtualNow_, *wake);
        continue;
      }
      PollOnce(-1);  // nothing is due: only an end or an interrupt can come
      continue;
    }
    int timeout = -1;
    if (!options_.virtualTime && wake) {
      uint64_t now = NowNs();
      timeout = *wake <= now
                    ? 0
                    : static_cast<int>(std::min<uint64_t>((*wake - now + 999999) / 1000000, 60000));
    }
    PollOnce(timeout);
  }
}

void Kernel::Impl::PollOnce(int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<std::pair<OID, int>> owners;  // (object, 0 channel / 1 console / 2 process)
  fds.push_back({stopFd_, POLLIN, 0});
  owners.push_back({kKernelOID, -1});
  for (auto& [oid, object] : objects_) {
    if (object->phase == ObjectPhase::Dead) continue;
    if (object->channel != nullptr) {
      fds.push_back({object->channel->PollFd(), POLLIN, 0});
      owners.push_back({oid, 0});
    }
    if (object->outFd >= 0) {
      fds.push_back({object->outFd, POLLIN, 0});
      owners.push_back({oid, 1});
    }
    fds.push_back({object->pidFd, POLLIN, 0});
    owners.push_back({oid, 2});
  }
  int ready = poll(fds.data(), fds.size(), timeoutMs);
  if (ready <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (i == 0) {
      uint64_t count;
      if (read(stopFd_, &count, sizeof count) > 0) stopRequested_ = true;
      continue;
    }
    ObjectRecord* object = Get(owners[i].first);
    if (object == nullptr) continue;
    switch (owners[i].second) {
      case 0:
        OnFrame(*object);
        break;
      case 1:
        OnConsole(*object);
        break;
      default:
        ObjectEnded(*object);
        break;
    }
  }
}

void Kernel::Impl::OnConsole(ObjectRecord& object) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(object.outFd, buffer, sizeof buffer);
    if (n > 0) {
      object.console->Feed(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(object.outFd);
      object.outFd = -1;
    }
    return;
  }
}

void Kernel::Impl::OnFrame(ObjectRecord& object) {
  std::vector<uint8_t> frame;
  int fd = -1;
  if (!object.channel->Receive(&frame, &fd)) {
    object.channel.reset();  // the end itself is reported through the process
    return;
  }
  if (fd >= 0) close(fd);  // an object host never sends descriptors
  FrameHeader header;
  const uint8_t* payload = nullptr;
  if (!ParseFrame(frame, &header, &payload)) return;
  if (header.kind == static_cast<uint32_t>(FrameKind::Request)) {
    OnRequest(object, header, payload);
  } else if (header.kind == static_cast<uint32_t>(FrameKind::EntryDone)) {
    OnEntryDone(object);
  }
}

void Kernel::Impl::Respond(ObjectRecord& object, int32_t result,
                           std::initializer_list<uint32_t> args, const void* payload, uint32_t size,
                           int fd) {
  FrameHeader header{static_cast<uint32_t>(FrameKind::Response), 0, result, 0, {}};
  uint32_t i = 0;
  for (uint32_t a : args) header.args[i++] = a;
  if (object.channel != nullptr) object.channel->Send(MakeFrame(header, payload, size), fd);
  if (fd >= 0) close(fd);
}

void Kernel::Impl::Note(ObjectRecord& object, const std::string& what, std::vector<int64_t> args) {
  if (object.phase == ObjectPhase::Ready) return;  // the record covers loading and unloading
  record_.push_back({object.oid, what, std::move(args)});
}

int32_t Kernel::Impl::CheckTarget(OID target) const {
  const ObjectRecord* object = Get(target);
  if (object == nullptr || object->phase == ObjectPhase::Unloading) return kKernelNotFound;
  if (object->queue.size() >= kMaxQueuedMessages) return kKernelLimit;
  return kKernelOk;
}

bool Kernel::Impl::WouldCloseCycle(OID waiter, OID target) const {
  OID at = target;
  for (size_t hops = 0; hops <= objects_.size(); ++hops) {
    if (at == waiter) return true;
    const ObjectRecord* object = Get(at);
    if (object == nullptr || object->blockedOn == 0) return false;
    auto slot = slots_.find(object->blockedOn);
    if (slot == slots_.end()) return false;
    at = slot->second.target;
  }
  return false;
}

uint64_t Kernel::Impl::Enqueue(OID sender, OID target, int32_t selector, const uint8_t* bytes,
                               uint32_t size, bool wantReply, bool call, uint32_t capacity) {
  QueuedMessage message{++seq_, sender, selector, std::vector<uint8_t>(bytes, bytes + size),
                        0,      NowNs()};
  if (wantReply) {
    message.replySlot = nextSlot_++;
    ReplySlot slot;
    slot.target = target;
    slot.waiter = sender;
    slot.call = call;
    slot.capacity = capacity;
    slots_[message.replySlot] = std::move(slot);
  }
  uint64_t slotId = message.replySlot;
  Get(target)->queue.push_back(std::move(message));
  return slotId;
}

void Kernel::Impl::Resolve(uint64_t slotId, const uint8_t* data, uint32_t size) {
  auto it = slots_.find(slotId);
  if (it == slots_.end() || it->second.state != ReplySlot::State::Pending) return;
  it->second.state = ReplySlot::State::Replied;
  it->second.data.assign(data, data + size);
  const ObjectRecord* waiter = Get(it->second.waiter);
  if (waiter != nullptr && waiter->blockedOn == slotId) wakeups_.push_back(slotId);
}

void Kernel::Impl::Fail(uint64_t slotId, int32_t error) {
  auto it = slots_.find(slotId);
  if (it == slots_.end() || it->second.state != ReplySlot::State::Pending) return;
  it->second.state = ReplySlot::State::Failed;
  it->second.error = error;
  const ObjectRecord* waiter = Get(it->second.waiter);
  if (waiter != nullptr && waiter->blockedOn == slotId) wakeups_.push_back(slotId);
}

// Step 4: hands the reply (or its failure) to the object blocked on the slot.
void Kernel::Impl::Wake(uint64_t slotId) {
  auto it = slots_.find(slotId);
  if (it == slots_.end()) return;
  ObjectRecord* waiter = Get(it->second.waiter);
  if (waiter == nullptr || waiter->blockedOn != slotId) return;
  waiter->blockedOn = 0;
  ReplySlot slot = std::move(it->second);
  slots_.erase(it);
  if (slot.state == ReplySlot::State::Failed) {
    Respond(*waiter, slot.error);
    return;
  }
  uint32_t size =
      std::min<uint32_t>(static_cast<uint32_t>(slot.data.size()), waiter->blockedCapacity);
  Respond(*waiter, kKernelOk, {static_cast<uint32_t>(slot.data.size())}, slot.data.data(), size);
}

void Kernel::Impl::OnEntryDone(ObjectRecord& object) {
  if (!object.handling) return;
  object.handling = false;
  // Step 3: a message that ends without its reply fails its waiter at once.
  if (object.current.replySlot != 0 && !object.replied) {
    Fail(object.current.replySlot, kKernelPeerGone);
  }
  TraceMessage(object);
}

void Kernel::Impl::TraceMessage(const ObjectRecord& object) {
  if (trace_ == nullptr) return;
  const QueuedMessage& m = object.current;
  trace_->Message({MessageName(m.sender == kKernelOID, m.selector, m.bytes), m.sender, object.oid,
                   m.selector, static_cast<uint32_t>(m.bytes.size()), m.seq, m.sentNs,
                   object.startNs, NowNs()});
}

void Kernel::Impl::OnRequest(ObjectRecord& object, const FrameHeader& header,
                             const uint8_t* payload) {
  const uint32_t* a = header.args;
  uint32_t size = header.payloadSize;
  switch (header.op) {
    case static_cast<uint32_t>(KernelSlot::BeginImage):
      Note(object, "BeginImage");
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::EndImage):
      Note(object, "EndImage");
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::GetOwnOID):
      Note(object, "GetOwnOID");
      return Respond(object, kKernelOk, {object.oid});
    case static_cast<uint32_t>(KernelSlot::FindObjectByName): {
      std::string name(reinterpret_cast<const char*>(payload), size);
      Note(object, "FindObjectByName:" + name);
      std::optional<OID> found = Find(name);
      if (!found) return Respond(object, kKernelNotFound);
      return Respond(object, kKernelOk, {*found});
    }
    case kOpRegisterEntryTable: {
      if (size != a[0] * 4) return Respond(object, kKernelBadArgument);
      Note(object, "RegisterEntryTable", {a[0]});
      object.selectors.resize(a[0]);
      if (size != 0) std::memcpy(object.selectors.data(), payload, size);
      object.tableRegistered = true;
      return Respond(object, kKernelOk);
    }
    case kOpEntryTableReady: {
      Note(object, "Trap14", {a[0], a[1]});
      bool ok = object.tableRegistered && a[0] == 13 && a[1] == object.selectors.size();
      return Respond(object, ok ? kKernelOk : kKernelBadArgument);
    }
    case static_cast<uint32_t>(KernelSlot::FinishStartup):
      if (object.phase != ObjectPhase::Loading) return Respond(object, kKernelNotInEntry);
      Note(object, "FinishStartup");
      object.phase = ObjectPhase::Ready;
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::ExitProgram):
      Note(object, "ExitProgram", {static_cast<int32_t>(a[0])});
      object.exitExpected = true;
      return Respond(object, kKernelOk);
    case static_cast<uint32_t>(KernelSlot::Call): {
      int32_t check = CheckTarget(a[0]);
      if (check != kKernelOk) return Respond(object, check);
      if (WouldCloseCycle(object.oid, a[0])) return Respond(object, kKernelWouldDeadlock);
      object.blockedOn =
          Enqueue(object.oid, a[0], static_cast<int32_t>(a[1]), payload, size, true, true, a[2]);
      object.blockedCapacity = a[2];
      return;  // answered by Wake()
    }
    case static_cast<uint32_t>(KernelSlot::Send): {
      int32_t check = CheckTarget(a[0]);
      if (check != kKernelOk) return Respond(object, check);
      Enqueue(object.oid, a[0], static_cast<int32_t>(a[1]), payload, size, false, false, 0);
      return Respond(object, kKernelOk);
    }
    case static_cast<uint32_t>(KernelSlot::SendForReply): {
      int32_t check = CheckTarget(a[0]);
      if (check != kKernelOk) return Respond(object, check);
      size_t held = std::count_if(slots_.begin(), slots_.end(), [&](const auto& slot) {
        return slot.second.waiter == object.oid && !slot.second.call;
      });
      if (nextSlot_ > kMaxSlotId || held >= kMaxReplyHandlesPerObject) {
        return Respond(object, kKernelLimit);
      }
      uint64_t slotId =
          Enqueue(object.oid, a[0], static_cast<int32_t>(a[1]), payload, size, true, false, 0);
      return Respond(object, kKernelOk, {static_cast<uint32_t>(slotId), a[0]});
    }
    case kOpReceiveReply: {
      auto it = slots_.find(a[0]);
      if (it == slots_.end() || it->second.call || it->second.waiter != object.oid ||
          it->second.target != a[1]) {
        return Respond(object, kKernelNotFound);
      }
      if (it->second.state == ReplySlot::State::Pending &&
          WouldCloseCycle(object.oid, it->second.target)) {
        return Respond(object, kKernelWouldDeadlock);
      }
      object.blockedOn = a[0];
      object.blockedCapacity = a[2];
      if (it->second.state != ReplySlot::State::Pending) wakeups_.push_back(a[0]);
      return;  // answered by Wake()
    }
    case static_cast<uint32_t>(KernelSlot::Reply): {
      if (!object.handling) return Respond(object, kKernelNotInEntry);
      if (object.current.replySlot == 0 || object.replied) {
        return Respond(object, kKernelNoReplyExpected);
      }
      object.replied = true;
      Resolve(object.current.replySlot, payload, size);
      return Respond(object, kKernelOk);
    }
    case static_cast<uint32_t>(KernelSlot::GetMessageSender):
      if (!object.handling) return Respond(object, kKernelNotInEntry);
      return Respond(object, kKernelOk, {object.current.sender});
    case static_cast<uint32_t>(KernelSlot::NewSharedMemoryRegion): {
      ORegionHandle handle = 0;
      int fd = -1;
      uint32_t mapped = 0;
      int32_t result =
          regions_.Create(object.oid, a[0], static_cast<int32_t>(a[1]), &handle, &fd, &mapped);
      return Respond(object, result, {handle, mapped}, nullptr, 0, fd);
    }
    case static_cast<uint32_t>(KernelSlot::AllowToAttachMemoryRegion):
      return Respond(object, regions_.Allow(object.oid, a[0], static_cast<int32_t>(a[1])));
    case static_cast<uint32_t>(KernelSlot::AttachMemoryRegion): {
      int fd = -1;
      uint32_t mapped = 0;
      int32_t result = regions_.Attach(object.oid, a[0], static_cast<int32_t>(a[1]), &fd, &mapped);
      return Respond(object, result, {a[0], mapped}, nullptr, 0, fd);
    }
    case static_cast<uint32_t>(KernelSlot::DetachMemoryRegion):
      return Respond(object, regions_.Detach(object.oid, a[0]));
    case static_cast<uint32_t>(KernelSlot::DeleteSharedMemoryRegion):
      return Respond(object, regions_.Delete(object.oid, a[0]));
    case static_cast<uint32_t>(KernelSlot::GetRegionSize): {
      uint32_t regionSize = 0;
      int32_t result = regions_.Size(object.oid, a[0], &regionSize);
      return Respond(object, result, {regionSize});
    }
    case kOpConsoleRead: {
      if (consoleInputAt_ >= options_.consoleInput.size()) return Respond(object, 0);
      char byte = options_.consoleInput[consoleInputAt_++];
      return Respond(object, 1, {}, &byte, 1);
    }
    case kOpNoEntry: {
      Report("zemra: " + Quoted(object.name) + " has no entry for selector " +
             std::to_string(static_cast<int32_t>(a[0])));
      return Respond(object, kKernelOk);
    }
    case kOpHostNow: {
      uint64_t now = NowNs();
      return Respond(object, kKernelOk, {Low(now), High(now)});
    }
    case kOpHostSetTimer: {
      uint64_t delay = JoinWords(a[0], a[1]);
      uint64_t deadline = NowNs() + delay;
      if (deadline < delay) return Respond(object, kKernelBadArgument);
      size_t mine = std::count_if(timers_.begin(), timers_.end(),
                                  [&](const auto& t) { return t.second.oid == object.oid; });
      if (mine >= kMaxTimersPerObject) return Respond(object, kKernelLimit);
      timers_[{deadline, ++seq_}] = Timer{object.oid, static_cast<int32_t>(a[2]), a[3]};
      return Respond(object, kKernelOk);
    }
    case kOpHostPublish: {
      uint64_t now = NowNs();
      if (a[0] == 1) {
        std::string locator(reinterpret_cast<const char*>(payload), size);
        Publish(
            {now, view::LedChange{static_cast<int>(a[1]), locator, static_cast<int32_t>(a[2])}});
      } else if (a[0] == 2) {
        Publish({now, view::PowerChange{a[2] != 0}});
      } else if (a[0] == 3) {
        Publish({now, view::VectorPlayed{JoinWords(a[1], a[2])}});
      } else {
        return Respond(object, kKernelBadArgument);
      }
      return Respond(object, kKernelOk);
    }
    default:
      return Respond(object, kKernelNotSupported);
  }
}

// Every rule for an object's end: its process is reaped, a crash or unexpected exit is
// reported in one line, its callers and its waiters fail at once, its timers and names go,
// and its regions are reclaimed (mappings held elsewhere stay valid).
void Kernel::Impl::ObjectEnded(ObjectRecord& object) {
  int status = 0;
  if (waitpid(object.pid, &status, WNOHANG) == 0) return;  // not yet
  if (object.outFd >= 0) {
    fcntl(object.outFd, F_SETFL, 0);
    OnConsole(object);
  }
  object.console->Flush();
  ObjectPhase phase = object.phase;
  object.phase = ObjectPhase::Dead;
  object.channel.reset();

  std::string doing = "while idle";
  if (phase == ObjectPhase::Loading) doing = "while starting up";
  if (phase == ObjectPhase::Unloading) doing = "while unloading";
  if (object.handling) {
    const QueuedMessage& m = object.current;
    doing = "while handling selector " + std::to_string(m.selector) + " (" +
            MessageName(m.sender == kKernelOID, m.selector, m.bytes) + ")";
  }
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(signal);
    Report("zemra: " + Quoted(object.name) + " crashed with signal " + std::to_string(signal) +
           " (SIG" + (abbrev != nullptr ? abbrev : "?") + ") " + doing);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    Report("zemra: " + Quoted(object.name) + " exited with status " +
           std::to_string(WEXITSTATUS(status)) + " " + doing);
  } else if (!object.exitExpected) {
    Report("zemra: " + Quoted(object.name) + " ended unexpectedly " + doing);
  }

  if (object.handling) {
    object.handling = false;
    if (object.current.replySlot != 0 && !object.replied) {
      Fail(object.current.replySlot, kKernelPeerGone);
    }
    TraceMessage(object);
  }
  for (QueuedMessage& m : object.queue) {
    if (m.replySlot != 0) Fail(m.replySlot, kKernelPeerGone);
  }
  object.queue.clear();
  for (auto& [id, slot] : slots_) {
    if (slot.target == object.oid) Fail(id, kKernelPeerGone);
  }
  for (auto it = slots_.begin(); it != slots_.end();) {
    // Slots that only the gone object could collect; the kernel's own stay for CallObject.
    if (it->second.waiter == object.oid) {
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  object.blockedOn = 0;
  for (auto it = timers_.begin(); it != timers_.end();) {
    it = it->second.oid == object.oid ? timers_.erase(it) : std::next(it);
  }
  regions_.DropObject(object.oid);
  if (object.outFd >= 0) {
    close(object.outFd);
    object.outFd = -1;
  }
  close(object.pidFd);
  object.pidFd = -1;
  object.pid = -1;
}

Kernel::Kernel(KernelOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Kernel::~Kernel() = default;

std::optional<OID> Kernel::Load(const ImageSpec& image) {
  return impl_->Load(image);
}

int Kernel::Run(const RunSettings& settings) {
  impl_->Publish({impl_->NowNs(), view::RunStatus{view::RunStatus::Kind::Booted, "booted"}});
  impl_->InitializeAll();
  impl_->StartAll();
  impl_->RunFor(settings.durationNs.value_or(UINT64_MAX));
  impl_->StopAll();
  impl_->DestroyAll();
  impl_->UnloadAll();
  for (view::ViewSink* sink : impl_->options_.views) sink->Finish(impl_->NowNs());
  return impl_->failed_ ? 1 : 0;
}

bool Kernel::InitializeAll() {
  return impl_->InitializeAll();
}
bool Kernel::StartAll() {
  return impl_->StartAll();
}
void Kernel::RunFor(uint64_t durationNs) {
  impl_->RunFor(durationNs);
}
bool Kernel::StopAll() {
  return impl_->StopAll();
}
bool Kernel::DestroyAll() {
  return impl_->DestroyAll();
}
void Kernel::UnloadAll() {
  impl_->UnloadAll();
}

CallResult Kernel::CallObject(OID target, int32_t selector, const std::vector<uint8_t>& message,
                              uint32_t replyCapacity) {
  return impl_->CallObject(target, selector, message, replyCapacity);
}

int32_t Kernel::Post(OID target, int32_t selector, const std::vector<uint8_t>& message) {
  return impl_->Post(target, selector, message);
}

void Kernel::RunUntilIdle() {
  impl_->RunUntilIdle();
}
void Kernel::RunUntilEnded(OID oid) {
  impl_->RunUntilEnded(oid);
}
void Kernel::RequestStop() {
  impl_->RequestStop();
}
std::optional<OID> Kernel::Find(const std::string& name) const {
  return impl_->Find(name);
}
bool Kernel::Alive(OID oid) const {
  return impl_->Get(oid) != nullptr;
}

int Kernel::Pid(OID oid) const {
  const ObjectRecord* object = impl_->Get(oid);
  return object == nullptr ? -1 : object->pid;
}

const std::vector<RecordEntry>& Kernel::Record() const {
  return impl_->record_;
}
const std::vector<std::string>& Kernel::Problems() const {
  return impl_->problems_;
}
const std::vector<LifecycleReply>& Kernel::LifecycleReplies() const {
  return impl_->lifecycle_;
}
uint64_t Kernel::NowNs() const {
  return impl_->NowNs();
}

bool IsSystemObjectName(const std::string& name) {
  for (const char* system : {"OServiceManager", "OVirtualRobot", "OPowerManager", "OSystemLogger",
                             "FileSystemManager", "OObjectManager"}) {
    if (name == system) return true;
  }
  return false;
}

std::string DefaultObjectHostPath() {
  if (const char* env = std::getenv("ZEMRA_OBJHOST"); env != nullptr && *env != 0) return env;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = self.parent_path() / "zemra-objhost";
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return ZEMRA_BUILD_OBJHOST_PATH;
}

}  // namespace zemra::kernel
