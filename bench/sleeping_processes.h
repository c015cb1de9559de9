// Plain processes that only sleep, beside a figure: as many as a figure has idle object hosts,
// with nothing of the kernel or the hosts in them, so that what they cost a figure is the
// machine's scheduler's doing. Started by the constructor, killed and reaped by the destructor.
// Forks: the children only pause, which is safe in a child of a process with threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zemra::bench {

class SleepingProcesses {
 public:
  explicit SleepingProcesses(uint32_t count);
  ~SleepingProcesses();
  SleepingProcesses(const SleepingProcesses&) = delete;
  SleepingProcesses& operator=(const SleepingProcesses&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace zemra::bench
