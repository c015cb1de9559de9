// Forked sleepers, killed together.
#include "bench/sleeping_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zemra::bench {

SleepingProcesses::SleepingProcesses(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const pid_t sleeper = fork();
    if (sleeper == 0) {
      for (;;) pause();
    }
    // A failed fork (-1) is left out: kill(-1) in the destructor would signal far more than the
    // sleepers. size() may thus be below `count`.
    if (sleeper > 0) pids_.push_back(sleeper);
  }
}

SleepingProcesses::~SleepingProcesses() {
  for (pid_t sleeper : pids_) kill(sleeper, SIGKILL);
  // Reaped in a second pass, so no kill waits for an earlier sleeper's end.
  for (pid_t sleeper : pids_) waitpid(sleeper, nullptr, 0);
}

}  // namespace zemra::bench
