/*
 * Starts one image in an object host of its own, handing the launcher the caller's signal mask,
 * and reaps that process when its wait status is asked for.
 */
#include "host/replay/replay_host.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

namespace zemra::replay {

Result<std::unique_ptr<ReplayHost>> ReplayHost::Start(const std::string& imagePath,
                                                      const std::string& objectHostPath) {
  launch::HostLaunch launch;
  launch.objectHost = objectHostPath;
  launch.arguments = {std::filesystem::absolute(imagePath).string()};
  launch.discardOutput = true;
  sigset_t signals;
  // A null new set changes nothing and only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &signals);
  // A host that cannot take its end ends at once, and the replay says so.
  Result<launch::StartedHost> started = launch::StartHost(launch, signals);
  if (!started.ok()) return started.error();
  return std::unique_ptr<ReplayHost>(new ReplayHost(std::move(started).value()));
}

int ReplayHost::Wait() {
  int status = 0;
  // After a successful reap pid becomes -1, so a second call does not wait again and returns 0.
  if (host_.pid >= 0 && waitpid(host_.pid, &status, 0) == host_.pid) host_.pid = -1;
  return status;
}

}  // namespace zemra::replay
