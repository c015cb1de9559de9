// Starts the object hosts one by one, serving the frames of those started through one epoll
// set between spawns and then until each has sent FinishStartup; the hosts are then ended.
#include "bench/objhost_floor.h"

#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "host/kernel/host_starter.h"
#include "host/link/frames.h"
#include "host/link/operations.h"

namespace zemra::bench {
namespace {

// Serves what is there within timeoutMs; false when a host ended or sent garbage.
bool Serve(int epoll, std::vector<kernel::StartedHost>& hosts, std::vector<bool>& finished,
           uint32_t* finishedCount, int timeoutMs) {
  epoll_event events[64];
  const int count = epoll_wait(epoll, events, 64, timeoutMs);
  // With a zero timeout, no events is the normal outcome of a quick look between spawns. With a
  // positive one it means that every host stayed silent for the whole wait, which counts as
  // failure.
  if (count < 0 || (count == 0 && timeoutMs > 0)) return false;
  std::vector<uint8_t> frame;
  for (int e = 0; e < count; ++e) {
    const size_t i = events[e].data.u64;
    int fd = -1;
    const link::Channel::Take take = hosts[i].channel->TryReceive(&frame, &fd);
    if (take == link::Channel::Take::Nothing) continue;
    link::FrameHeader header;
    const uint8_t* payload = nullptr;
    if (take == link::Channel::Take::End || !link::ParseFrame(frame, &header, &payload)) {
      return false;
    }
    // Nothing here uses a descriptor that comes with a frame, so it is closed at once instead of
    // piling up over the run.
    if (fd >= 0) close(fd);
    if (header.kind != static_cast<uint32_t>(link::FrameKind::Request)) continue;
    // The flag makes a repeated FinishStartup from one host count once; otherwise finishedCount
    // could reach the total while another host is still starting.
    if (header.op == static_cast<uint32_t>(link::Op::FinishStartup) && !finished[i]) {
      finished[i] = true;
      ++*finishedCount;
    }
    link::FrameHeader answer{static_cast<uint32_t>(link::FrameKind::Response), 0, 0, 0, {}};
    hosts[i].channel->Send(link::MakeFrame(answer, nullptr, 0));
  }
  return true;
}

}  // namespace

double StartObjectHostsNs(uint32_t count, const std::string& objectHost, const std::string& image) {
  std::vector<kernel::StartedHost> hosts;
  hosts.reserve(count);
  std::vector<bool> finished(count, false);
  sigset_t signals;
  // A null new set changes nothing: the call only reads the thread's current mask, which is then
  // passed to each StartHost.
  pthread_sigmask(SIG_SETMASK, nullptr, &signals);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  const auto start = std::chrono::steady_clock::now();
  bool ok = epoll >= 0;
  uint32_t finishedCount = 0;
  while (ok && finishedCount < count) {
    if (hosts.size() < count) {
      Result<kernel::StartedHost> started = kernel::StartHost({objectHost, {image}, -1}, signals);
      if (!started.ok()) {
        ok = false;
        break;
      }
      hosts.push_back(std::move(started).value());
      epoll_event event{};
      event.events = EPOLLIN;
      // The index ties an event back to its host in Serve, and is the same in hosts and finished
      // because hosts are only ever appended.
      event.data.u64 = hosts.size() - 1;
      epoll_ctl(epoll, EPOLL_CTL_ADD, hosts.back().channel->PollFd(), &event);
    }
    // With count 3, the first two rounds poll with 0 so the next spawn is not held up; from the
    // third on, each wait may last 10000 ms.
    ok = Serve(epoll, hosts, finished, &finishedCount, hosts.size() < count ? 0 : 10000);
  }
  // Read before hosts goes out of scope, so ending the hosts is not in the figure.
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (epoll >= 0) close(epoll);
  return ok ? ns : -1;
}

}  // namespace zemra::bench
