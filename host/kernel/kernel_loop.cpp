// The event loop: delivery of queued messages, timers, the clock, and what arrives from the
// object hosts (frames, console output, ends).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/kernel/kernel_impl.h"
#include "host/kernel/message_names.h"
#include "host/link/host_services.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace zemra::kernel {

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
           MessageName(object.name, message.sender == kKernelOID, message.selector, message.bytes) +
           " from " + from + ")");
    if (message.replySlot != 0) Fail(message.replySlot, kKernelNotFound);
    return;
  }
  object.handling = true;
  object.replied = false;
  object.startNs = NowNs();
  object.current = std::move(message);
  link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Deliver),
                     0,
                     0,
                     0,
                     {static_cast<uint32_t>(object.current.selector), object.current.sender}};
  // A failed send means the process is going; its pidfd reports the end.
  if (object.channel == nullptr) return;
  object.channel->Send(link::MakeFrame(header, object.current.bytes.data(),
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

void Kernel::Impl::RunUntil(const std::function<bool()>& done, std::optional<uint64_t> until) {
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
      FlushViews();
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
    // Only when nobody runs is a moment over: a handler publishes its LEDs one by one.
    if (timeout != 0 && !AnyRunning()) FlushViews();
    PollOnce(timeout);
  }
}

void Kernel::Impl::FlushViews() {
  if (!unflushed_) return;
  unflushed_ = false;
  for (view::ViewSink* sink : options_.views) sink->Flush();
}

void Kernel::Impl::PollOnce(int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<std::pair<OID, int>> owners;  // (object, 0 channel / 1 console / 2 process)
  fds.push_back({stopFd_, POLLIN, 0});
  owners.push_back({kKernelOID, -1});
  for (auto& [oid, object] : objects_) {
    if (object->phase == ObjectPhase::Dead) continue;
    // Output first: what an object wrote before a request is in its pipe when the request
    // arrives, so its lines keep their place among the events the request makes.
    if (object->outFd >= 0) {
      fds.push_back({object->outFd, POLLIN, 0});
      owners.push_back({oid, 1});
    }
    if (object->channel != nullptr) {
      fds.push_back({object->channel->PollFd(), POLLIN, 0});
      owners.push_back({oid, 0});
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
  link::FrameHeader header;
  const uint8_t* payload = nullptr;
  if (!link::ParseFrame(frame, &header, &payload)) return;
  if (header.kind == static_cast<uint32_t>(link::FrameKind::Request)) {
    OnRequest(object, header, payload);
  } else if (header.kind == static_cast<uint32_t>(link::FrameKind::EntryDone)) {
    OnEntryDone(object);
  }
}

}  // namespace zemra::kernel
