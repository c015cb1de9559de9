// The event loop of the process layer: the clock's waits, and what arrives from the object
// hosts (frames, console output, ends), handed to the core. Every descriptor it waits on is
// in one epoll set for as long as it is open, so that a wake-up costs the same with 2 objects
// as with 100.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/kernel/kernel_impl.h"
#include "host/link/doorbell.h"

namespace zemra::kernel {

// A key from another thread comes through the run's control, looked at this often.
constexpr int kControlPollMs = 20;
constexpr int kDirectLookMs = 5;
constexpr int kDirectWatchdogLookMs = 100;

namespace {

// The sinks' own moments (message_tap.h): the earliest to come, and those that have come.
std::optional<uint64_t> SinksDue(const std::vector<MessageSink*>& sinks) {
  std::optional<uint64_t> due;
  for (const MessageSink* sink : sinks) {
    if (std::optional<uint64_t> d = sink->DueNs(); d && (!due || *d < *due)) due = d;
  }
  return due;
}

void ClockSinks(Core& core, uint64_t nowNs) {
  core.FeedSinks([&](MessageSink& sink) {
    if (std::optional<uint64_t> due = sink.DueNs(); due && *due <= nowNs) sink.OnClock(nowNs);
  });
}

}  // namespace

void Kernel::Impl::RunUntil(const std::function<bool()>& done, std::optional<uint64_t> until) {
  Core& core = *core_;
  for (;;) {
    // Before the control, which a step's end holds, and before a sink's moment: each sees
    // every direct message that ended before it.
    core.DrainTaps();
    const bool held = ApplyControl();
    core.FireDueTimers();
    ClockSinks(core, core.NowNs());
    core.Dispatch();
    if (done()) return;
    if (held) {
      core.FlushViews();
      PollOnce(kControlPollMs);
      continue;
    }
    const int watchdogMs = CheckWatchdog();
    std::optional<uint64_t> wake = core.NextWake();
    if (const std::optional<uint64_t> due = SinksDue(options_.sinks);
        due && (!wake || *due < *wake))
      wake = due;
    if (until && (!wake || *until < *wake)) wake = until;
    if (options_.virtualTime && core.Quiet()) {
      // The moment is over: the views hear of it (and may end the run) before the clock moves.
      core.FlushViews();
      PollOnce(0);  // console output and ends that are already there
      if (done() || !core.Quiet()) continue;
      if (wake) {
        if (const int pace = pacer_ ? pacer_->WaitMs(core.NowNs(), *wake) : 0; pace > 0) {
          core.FlushViews();
          PollOnce(ControlledTimeout(watchdogMs >= 0 ? std::min(pace, watchdogMs) : pace));
          continue;
        }
        core.AdvanceTo(*wake);
        continue;
      }
      core.FlushViews();
      PollOnce(ControlledTimeout(-1));  // nothing is due: only an end or an interrupt can come
      continue;
    }
    int timeout = -1;
    if (!options_.virtualTime && wake) {
      const uint64_t now = core.NowNs();
      timeout = *wake <= now
                    ? 0
                    : static_cast<int>(std::min<uint64_t>((*wake - now + 999999) / 1000000, 60000));
    }
    if (watchdogMs >= 0 && (timeout < 0 || watchdogMs < timeout)) timeout = watchdogMs;
    const Core::DirectWait direct =
        timeout != 0 ? core.LookAtDirect(watchDirect_) : Core::DirectWait::None;
    // Direct messages end without a word to the kernel unless it waits for their end: then
    // the host that ends the last one wakes it (it looks again now and then only for records
    // counted and never ended, or a host that lied in the count), or, with no wake-up
    // promised, it looks again soon. Otherwise it looks only for the watchdog.
    int look = -1;
    if (direct == Core::DirectWait::Woken || !watchDirect_) look = kDirectWatchdogLookMs;
    if (direct == Core::DirectWait::Pending && watchDirect_) look = kDirectLookMs;
    // Sinks wait for the tap records of what runs: the kernel drains them soon (a tap past
    // half full wakes it sooner, tap_ring.h). In virtual time there are none: every record's
    // end comes to the kernel.
    if (direct != Core::DirectWait::None && !options_.sinks.empty() && !options_.virtualTime)
      look = kDirectLookMs;
    if (direct != Core::DirectWait::None && (timeout < 0 || timeout > look)) timeout = look;
    // What kept the run from its end at the top may have been direct messages that ended
    // since, before the kernel asked to hear of it: nobody would wake it.
    if (direct == Core::DirectWait::None && core.DirectOpen() && done()) return;
    // Only when nobody runs is a moment over: a handler publishes its LEDs one by one.
    if (timeout != 0 && !core.AnyRunning()) core.FlushViews();
    PollOnce(ControlledTimeout(timeout));
  }
}

int Kernel::Impl::ControlledTimeout(int timeoutMs) const {
  if (options_.control == nullptr) return timeoutMs;
  return timeoutMs < 0 ? kControlPollMs : std::min(timeoutMs, kControlPollMs);
}

void Kernel::Impl::WatchFd(int fd, OID oid, Source source) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = (static_cast<uint64_t>(oid) << 32) | static_cast<uint32_t>(source);
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
}

void Kernel::Impl::UnwatchFd(int fd) {
  if (fd >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Kernel::Impl::Watch(OID oid, const ProcessRecord& process) {
  if (process.outFd >= 0) WatchFd(process.outFd, oid, Source::Console);
  if (process.channel != nullptr) WatchFd(process.channel->PollFd(), oid, Source::Channel);
  if (process.pidFd >= 0) WatchFd(process.pidFd, oid, Source::Process);
}

int Kernel::Impl::WaitForEvents(epoll_event* events, int capacity, int timeoutMs) {
  if (timeoutMs != 0 && lookBeforeSleep_) {
    // A host in its start-up or in a lifecycle entry asks again within microseconds: looking
    // for a while costs less than a sleep and a wake-up of this thread on each of its frames.
    const int64_t end = link::MonotonicNs() + lookBudget_.ns();
    do {
      const int count = epoll_wait(epollFd_, events, capacity, 0);
      if (count != 0) {
        lookBudget_.Paid();
        return count;
      }
    } while (link::MonotonicNs() < end);
    lookBudget_.Wasted();
  }
  return epoll_wait(epollFd_, events, capacity, timeoutMs);
}

OID Kernel::Impl::SpinForTurnHolder() {
  // In virtual time the host that holds the turn is the one that speaks next, soon when its
  // entry is short: while it runs on another core (or is on its way there), looking at its
  // ring costs less than a sleep of this thread and the host's wake-up of it, and the host
  // need not signal the loop's descriptor, nor the loop empty it. The spin adapts as the
  // hosts' do (doorbell.h), so that long entries soon cost about a microsecond each.
  if (lookBeforeSleep_) return kNoOID;
  const OID holder = core_->TurnHolder();
  if (holder == kNoOID) return kNoOID;
  auto it = processes_.find(holder);
  if (it == processes_.end() || it->second.channel == nullptr) return kNoOID;
  link::Channel& channel = *it->second.channel;
  if (channel.PeerState() == link::PeerRun::Away) return kNoOID;
  channel.WillLook();
  if (link::SpinWhileRunning([&] { return channel.PeerState(); }, turnBudget_,
                             [&] { return channel.MayHoldFrame(); })) {
    return holder;
  }
  channel.WillPoll();
  return kNoOID;
}

void Kernel::Impl::PollOnce(int timeoutMs) {
  epoll_event events[257];
  // A frame the loop saw by looking is taken among the others, in the same order.
  const OID looked = timeoutMs != 0 ? SpinForTurnHolder() : kNoOID;
  int count = WaitForEvents(events, 256, looked != kNoOID ? 0 : timeoutMs);
  if (looked != kNoOID) {
    const uint64_t key =
        (static_cast<uint64_t>(looked) << 32) | static_cast<uint32_t>(Source::Channel);
    count = std::max(count, 0);
    if (std::none_of(events, events + count,
                     [&](const epoll_event& e) { return e.data.u64 == key; })) {
      events[count].events = EPOLLIN;
      events[count].data.u64 = key;
      ++count;
    }
  }
  if (count <= 0) return;
  // By object, and of one object its output first: what an object wrote before a request is
  // in its pipe when the request arrives, so its lines keep their place among the events the
  // request makes.
  std::sort(events, events + count,
            [](const epoll_event& a, const epoll_event& b) { return a.data.u64 < b.data.u64; });
  for (int i = 0; i < count; ++i) {
    const OID oid = static_cast<OID>(events[i].data.u64 >> 32);
    const auto source = static_cast<Source>(static_cast<uint32_t>(events[i].data.u64));
    if (source == Source::Stop) {
      uint64_t stops;
      if (read(stopFd_, &stops, sizeof stops) > 0) stopRequested_ = true;
      continue;
    }
    auto it = processes_.find(oid);
    if (it == processes_.end() || it->second.pidFd < 0) continue;
    switch (source) {
      case Source::Channel:
        if (it->second.channel != nullptr) OnFrame(it->first, it->second, oid == looked);
        break;
      case Source::Console:
        if (it->second.outFd >= 0) OnConsole(it->second);
        break;
      default:
        OnProcessEnd(it->first, it->second);
        break;
    }
  }
}

void Kernel::Impl::OnConsole(ProcessRecord& process) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(process.outFd, buffer, sizeof buffer);
    if (n > 0) {
      // Its lines go to the views, the terminal and the log files: time away from the objects.
      core_->away().Away(
          [&] { process.console->Feed(std::string_view(buffer, static_cast<size_t>(n))); });
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      UnwatchFd(process.outFd);
      close(process.outFd);
      process.outFd = -1;
    }
    return;
  }
}

void Kernel::Impl::OnFrame(OID oid, ProcessRecord& process, bool looked) {
  int fd = -1;
  // A readable channel may hold nothing after all (a host can signal its ring for nothing).
  const link::Channel::Take take = process.ended ? link::Channel::Take::End
                                   : looked      ? process.channel->TakeLooked(&frame_, &fd)
                                                 : process.channel->TryReceive(&frame_, &fd);
  if (take == link::Channel::Take::Nothing) return;
  // Once the kernel has ended an object, nothing it still sends counts: a host that sends
  // without waiting (a Reply, a credited Send) may have more on its way.
  if (take == link::Channel::Take::End) {
    // The end itself is reported through the process.
    core_->LinkLost(oid);
    UnwatchFd(process.channel->PollFd());
    process.channel.reset();
    return;
  }
  core_->OnFrame(oid, frame_, fd);
}

void Kernel::Impl::OnProcessEnd(OID oid, ProcessRecord& process) {
  int status = 0;
  if (waitpid(process.pid, &status, WNOHANG) == 0) return;  // not yet
  process.pid = -1;  // reaped: the number may be another process's from now on
  if (process.outFd >= 0) {
    fcntl(process.outFd, F_SETFL, 0);
    OnConsole(process);
  }
  DrainLinkOfEnded(oid, process);
  core_->away().Away([&] { process.console->Flush(); });
  core_->LinkLost(oid);
  if (process.channel != nullptr) UnwatchFd(process.channel->PollFd());
  process.channel.reset();
  UnwatchFd(process.outFd);
  if (process.outFd >= 0) close(process.outFd);
  UnwatchFd(process.pidFd);
  close(process.pidFd);
  process.outFd = -1;
  process.pidFd = -1;
  ProcessEnd end;
  if (process.ended) {
    end = {ProcessEnd::Kind::Ended, 0};
  } else if (WIFSIGNALED(status)) {
    end = {ProcessEnd::Kind::Signalled, WTERMSIG(status)};
  } else if (WIFEXITED(status)) {
    end = {ProcessEnd::Kind::Exited, WEXITSTATUS(status)};
  }
  core_->ObjectEnded(oid, end);
}

}  // namespace zemra::kernel
