// The starter's thread: one host started at a time, in the order queued.
#include "host/kernel/host_starter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zemra::kernel {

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
  // A host that should hold a descriptor is not started without it: its object would fall
  // back to defaults and nothing would say why.
  const bool held = launch.heldFd >= 0;
  if (held) launch.heldFd = fcntl(launch.heldFd, F_DUPFD_CLOEXEC, 5);
  const int dupError = errno;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  if (held && launch.heldFd < 0) {
    done_.emplace(ticket, Error(std::string("cannot hand the object host its descriptor: ") +
                                std::strerror(dupError)));
    changed_.notify_all();
    return ticket;
  }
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
