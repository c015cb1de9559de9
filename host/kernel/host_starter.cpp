// The starter's two threads and one host's start: its link and output pipe, then
// posix_spawn and the end handed over.
#include "host/kernel/host_starter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "host/link/ring_channel.h"
#include "host/link/ring_handover.h"

extern char** environ;

namespace zemra::kernel {

// What a host needs before it can be spawned.
struct HostLinkParts {
  explicit HostLinkParts(link::OpenedRingChannel made) : ring(std::move(made)) {}
  HostLinkParts(HostLinkParts&& other) noexcept
      : ring(std::move(other.ring)),
        outRead(std::exchange(other.outRead, -1)),
        outWrite(std::exchange(other.outWrite, -1)) {}
  ~HostLinkParts() {
    if (outRead >= 0) close(outRead);
    if (outWrite >= 0) close(outWrite);
  }
  link::OpenedRingChannel ring;
  int outRead = -1;
  int outWrite = -1;
};

struct HostStarter::Pending {
  uint64_t ticket = 0;
  HostLaunch launch;
  std::optional<Result<HostLinkParts>> parts;  // made by the linker
  ~Pending() {
    if (launch.heldFd >= 0) close(launch.heldFd);
  }
};

namespace {

Result<HostLinkParts> MakeLinkParts() {
  Result<link::OpenedRingChannel> made = link::MakeRingChannel(link::RingWait::Poll);
  if (!made.ok()) return Error("cannot make an object host's link: " + made.error().message);
  HostLinkParts parts(std::move(made).value());
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    return Error(std::string("cannot make an object host's output: ") + std::strerror(errno));
  }
  parts.outRead = output[0];
  parts.outWrite = output[1];
  return parts;
}

Result<StartedHost> Spawn(const HostLaunch& launch, HostLinkParts& parts, const sigset_t& signals) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, parts.outWrite, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, parts.outWrite, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, parts.ring.peer.socket, 3);
  // Queue made the held copy above 4, so that the dup2s onto 3 and 4 cannot overwrite each
  // other's source.
  if (launch.heldFd >= 0) posix_spawn_file_actions_adddup2(&actions, launch.heldFd, 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigmask(&attributes, &signals);
  std::string host = launch.objectHost;
  std::vector<std::string> words = {"--fd", "3"};
  if (launch.heldFd >= 0) words.insert(words.end(), {"--held", "4"});
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv = {host.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  StartedHost started;
  const int spawned =
      posix_spawn(&started.pid, host.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(std::exchange(parts.outWrite, -1));
  if (spawned != 0) {
    started.pid = -1;
    return Error("cannot start the object host " + host + ": " + std::strerror(spawned));
  }
  fcntl(parts.outRead, F_SETFL, O_NONBLOCK);
  started.outFd = std::exchange(parts.outRead, -1);
  // A host that cannot take its end ends at once; its end is reported as any other.
  (void)link::SendRingChannelEnd(parts.ring.socket, parts.ring.peer);
  started.pidFd = static_cast<int>(syscall(SYS_pidfd_open, started.pid, 0));
  started.channel = std::move(parts.ring.channel);
  return started;
}

// Signals are the loop's thread's to take.
void BlockSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

}  // namespace

StartedHost::~StartedHost() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (pidFd >= 0) close(pidFd);
  if (outFd >= 0) close(outFd);
}

StartedHost::StartedHost(StartedHost&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      pidFd(std::exchange(other.pidFd, -1)),
      outFd(std::exchange(other.outFd, -1)),
      channel(std::move(other.channel)) {}

HostStarter::HostStarter() {
  pthread_sigmask(SIG_SETMASK, nullptr, &hostSignals_);
  linker_ = std::thread([this] { MakeLinks(); });
  spawner_ = std::thread([this] { SpawnHosts(); });
}

HostStarter::~HostStarter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queued_.clear();
    linked_.clear();
  }
  changed_.notify_all();
  linker_.join();
  spawner_.join();
}

uint64_t HostStarter::Queue(HostLaunch launch) {
  auto pending = std::make_unique<Pending>();
  pending->launch = std::move(launch);
  if (pending->launch.heldFd >= 0) {
    pending->launch.heldFd = fcntl(pending->launch.heldFd, F_DUPFD_CLOEXEC, 5);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pending->ticket = nextTicket_++;
  const uint64_t ticket = pending->ticket;
  queued_.push_back(std::move(pending));
  changed_.notify_all();
  return ticket;
}

Result<StartedHost> HostStarter::Take(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return done_.count(ticket) != 0; });
  Result<StartedHost> started = std::move(done_.at(ticket));
  done_.erase(ticket);
  return started;
}

void HostStarter::CancelQueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelledUpTo_ = nextTicket_ - 1;
  for (auto* waiting : {&queued_, &linked_}) {
    for (const std::unique_ptr<Pending>& pending : *waiting) {
      done_.emplace(pending->ticket, Error("not started"));
    }
    waiting->clear();
  }
  changed_.notify_all();
}

void HostStarter::Finish(uint64_t ticket, Result<StartedHost> started) {
  done_.emplace(ticket, std::move(started));
  changed_.notify_all();
}

void HostStarter::MakeLinks() {
  BlockSignals();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(
        lock, [this] { return stopping_ || (!queued_.empty() && linked_.size() < kLinksAhead); });
    if (stopping_) return;
    std::unique_ptr<Pending> pending = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    pending->parts.emplace(MakeLinkParts());
    lock.lock();
    if (stopping_) return;
    // Cancelled while its link was made, when CancelQueued saw it in neither list.
    if (pending->ticket <= cancelledUpTo_) {
      Finish(pending->ticket, Error("not started"));
      continue;
    }
    linked_.push_back(std::move(pending));
    changed_.notify_all();
  }
}

void HostStarter::SpawnHosts() {
  BlockSignals();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !linked_.empty(); });
    if (stopping_) return;
    std::unique_ptr<Pending> pending = std::move(linked_.front());
    linked_.pop_front();
    changed_.notify_all();  // room ahead for the linker
    lock.unlock();
    Result<StartedHost> started =
        pending->parts->ok() ? Spawn(pending->launch, pending->parts->value(), hostSignals_)
                             : Result<StartedHost>(pending->parts->error());
    const uint64_t ticket = pending->ticket;
    pending.reset();
    lock.lock();
    Finish(ticket, std::move(started));
  }
}

}  // namespace zemra::kernel
