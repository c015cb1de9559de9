// Link, output, posix_spawn, and the end handed over.
#include "host/launch/object_host_start.h"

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

namespace zemra::launch {

namespace {

// The host's end of its output, and the caller's (-1 when discarded); false with errno set.
bool MakeOutput(bool discard, int* hostEnd, int* ownEnd) {
  if (discard) {
    *ownEnd = -1;
    *hostEnd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return *hostEnd >= 0;
  }
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return false;
  *ownEnd = output[0];
  *hostEnd = output[1];
  return true;
}

}  // namespace

Result<StartedHost> StartHost(const HostLaunch& launch, const sigset_t& signals) {
  Result<link::OpenedRingChannel> made = link::MakeRingChannel(link::RingWait::Poll);
  if (!made.ok()) return Error("cannot make an object host's link: " + made.error().message);
  int hostOutput = -1;
  int ownOutput = -1;
  if (!MakeOutput(launch.discardOutput, &hostOutput, &ownOutput)) {
    return Error(std::string("cannot make an object host's output: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hostOutput, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, hostOutput, STDERR_FILENO);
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
  close(hostOutput);
  if (spawned != 0) {
    started.pid = -1;
    if (ownOutput >= 0) close(ownOutput);
    return Error("cannot start the object host " + host + ": " + std::strerror(spawned));
  }
  if (ownOutput >= 0) fcntl(ownOutput, F_SETFL, O_NONBLOCK);
  started.outFd = ownOutput;
  // A host that cannot take its end ends at once; its end is reported as any other.
  (void)link::SendRingChannelEnd(made->socket, made->peer);
  started.pidFd = static_cast<int>(syscall(SYS_pidfd_open, started.pid, 0));
  if (started.pidFd < 0) {  // its end would go unseen: it is killed and reaped instead
    return Error(std::string("cannot watch the object host ") + host + ": " + std::strerror(errno));
  }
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

}  // namespace zemra::launch
