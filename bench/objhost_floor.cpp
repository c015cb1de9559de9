// Spawns the object hosts, then serves their frames through one poll set until each has sent
// FinishStartup; then tells each to unload and reaps it.
#include "bench/objhost_floor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "host/link/channel.h"
#include "host/link/frames.h"
#include "host/link/operations.h"
#include "host/link/ring_channel.h"
#include "host/link/ring_handover.h"

extern char** environ;

namespace zemra::bench {

double StartObjectHostsNs(uint32_t count, const std::string& objectHost, const std::string& image) {
  struct Host {
    pid_t pid = -1;
    std::unique_ptr<link::Channel> channel;
    bool started = false;
  };
  std::vector<Host> hosts(count);
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (Host& host : hosts) {
    Result<link::OpenedRingChannel> made = link::MakeRingChannel(link::RingWait::Poll);
    if (!made.ok()) {
      ok = false;
      break;
    }
    posix_spawn_file_actions_t mine;
    posix_spawn_file_actions_init(&mine);
    posix_spawn_file_actions_addopen(&mine, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&mine, made->peer.socket, 3);
    std::string path = objectHost;
    std::string target = image;
    char* argv[] = {path.data(), const_cast<char*>("--fd"), const_cast<char*>("3"), target.data(),
                    nullptr};
    const int spawned = posix_spawn(&host.pid, path.c_str(), &mine, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&mine);
    host.channel = std::move(made->channel);
    if (spawned == 0 && !link::SendRingChannelEnd(made->socket, made->peer).ok()) {
      ok = false;
    }
    if (spawned != 0) {
      host.pid = -1;
      ok = false;
      break;
    }
  }
  uint32_t started = 0;
  while (ok && started < count) {
    std::vector<pollfd> fds;
    for (const Host& host : hosts) fds.push_back({host.channel->PollFd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), 10000) <= 0) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::vector<uint8_t> frame;
      int fd = -1;
      link::FrameHeader header;
      const uint8_t* payload = nullptr;
      const link::Channel::Take take = hosts[i].channel->TryReceive(&frame, &fd);
      if (take == link::Channel::Take::Nothing) continue;
      if (take == link::Channel::Take::End || !link::ParseFrame(frame, &header, &payload)) {
        ok = false;
        break;
      }
      if (fd >= 0) close(fd);
      if (header.kind != static_cast<uint32_t>(link::FrameKind::Request)) continue;
      if (header.op == static_cast<uint32_t>(link::Op::FinishStartup) && !hosts[i].started) {
        hosts[i].started = true;
        ++started;
      }
      link::FrameHeader answer{static_cast<uint32_t>(link::FrameKind::Response), 0, 0, 0, {}};
      hosts[i].channel->Send(link::MakeFrame(answer, nullptr, 0));
    }
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  for (Host& host : hosts) {
    if (host.pid <= 0) continue;
    link::FrameHeader unload{static_cast<uint32_t>(link::FrameKind::Unload), 0, 0, 0, {}};
    host.channel->Send(link::MakeFrame(unload, nullptr, 0));
    host.channel.reset();
    waitpid(host.pid, nullptr, 0);
  }
  return ok ? ns : -1;
}

}  // namespace zemra::bench
