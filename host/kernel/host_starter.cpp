// The starter's thread and one host's start: link, output pipe, posix_spawn, the end handed
// over.
#include "host/kernel/host_starter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/link/ring_channel.h"
#include "host/link/ring_handover.h"

extern char** environ;

namespace zemra::kernel {

Result<StartedHost> StartHost(const HostLaunch& launch, const sigset_t& signals) {
  Result<link::OpenedRingChannel> made = link::MakeRingChannel(link::RingWait::Poll);
  if (!made.ok()) return Error("cannot make an object host's link: " + made.error().message);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    return Error(std::string("cannot make an object host's output: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, made->peer.socket, 3);
  // The held copy is above 4, so that the dup2s onto 3 and 4 cannot overwrite each other's
  // source.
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
  close(output[1]);
  if (spawned != 0) {
    started.pid = -1;
    close(output[0]);
    return Error("cannot start the object host " + host + ": " + std::strerror(spawned));
  }
  fcntl(output[0], F_SETFL, O_NONBLOCK);
  started.outFd = output[0];
  // A host that cannot take its end ends at once; its end is reported as any other.
  (void)link::SendRingChannelEnd(made->socket, made->peer);
  started.pidFd = static_cast<int>(syscall(SYS_pidfd_open, started.pid, 0));
  started.channel = std::move(made->channel);
  return started;
}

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
  thread_ = std::thread([this] { Run(); });
}

HostStarter::~HostStarter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [ticket, launch] : queued_) {
      if (launch.heldFd >= 0) close(launch.heldFd);
    }
    queued_.clear();
  }
  changed_.notify_all();
  thread_.join();
}

uint64_t HostStarter::Queue(HostLaunch launch) {
  if (launch.heldFd >= 0) launch.heldFd = fcntl(launch.heldFd, F_DUPFD_CLOEXEC, 5);
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  queued_.emplace_back(ticket, std::move(launch));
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
  for (auto& [ticket, launch] : queued_) {
    if (launch.heldFd >= 0) close(launch.heldFd);
    done_.emplace(ticket, Error("not started"));
  }
  queued_.clear();
  changed_.notify_all();
}

void HostStarter::Run() {
  // Signals are the loop's thread's to take; the hosts get that thread's mask back.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    auto [ticket, launch] = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    Result<StartedHost> started = StartHost(launch, hostSignals_);
    if (launch.heldFd >= 0) close(launch.heldFd);
    lock.lock();
    done_.emplace(ticket, std::move(started));
    changed_.notify_all();
  }
}

}  // namespace zemra::kernel
