#include "host/replay/replay_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "host/link/ring_handover.h"

extern char** environ;

namespace zemra::replay {

Result<std::unique_ptr<ReplayHost>> ReplayHost::Start(const std::string& imagePath,
                                                      const std::string& objectHostPath) {
  Result<link::OpenedRingChannel> made = link::MakeRingChannel(link::RingWait::Poll);
  if (!made.ok()) return made.error();
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet >= 0) {
    posix_spawn_file_actions_adddup2(&actions, quiet, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, quiet, STDERR_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, made->peer.socket, 3);
  std::string host = objectHostPath;
  std::string image = std::filesystem::absolute(imagePath).string();
  std::vector<char*> argv = {host.data(), const_cast<char*>("--fd"), const_cast<char*>("3"),
                             image.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (quiet >= 0) close(quiet);
  if (spawned != 0) {
    return Error("cannot start the object host " + host + ": " + std::strerror(spawned));
  }
  // A host that cannot take its end ends at once, and the replay says so.
  (void)link::SendRingChannelEnd(made->socket, made->peer);
  return std::unique_ptr<ReplayHost>(new ReplayHost(pid, std::move(made->channel)));
}

ReplayHost::~ReplayHost() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

int ReplayHost::Wait() {
  int status = 0;
  if (pid_ >= 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

}  // namespace zemra::replay
