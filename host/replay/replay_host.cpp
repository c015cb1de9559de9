#include "host/replay/replay_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace zemra::replay {

Result<std::unique_ptr<ReplayHost>> ReplayHost::Start(const std::string& imagePath,
                                                      const std::string& objectHostPath) {
  int sockets[2];
  if (!link::MakeSocketPair(sockets)) return Error("cannot make the object host's socket pair");
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet >= 0) {
    posix_spawn_file_actions_adddup2(&actions, quiet, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, quiet, STDERR_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  std::string host = objectHostPath;
  std::string image = std::filesystem::absolute(imagePath).string();
  std::vector<char*> argv = {host.data(), const_cast<char*>("--fd"), const_cast<char*>("3"),
                             image.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (quiet >= 0) close(quiet);
  close(sockets[1]);
  if (spawned != 0) {
    close(sockets[0]);
    return Error("cannot start the object host " + host + ": " + std::strerror(spawned));
  }
  return std::unique_ptr<ReplayHost>(new ReplayHost(pid, link::MakeSocketChannel(sockets[0])));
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
