// How often two processes were seen on one core: a thread looks, every `everyUs`, at the core
// each last ran on (/proc/PID/stat), from Start to Stop. Two hosts in turn on one core sleep
// and wake each other every round; on two cores they may spin for each other instead.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace zemra::bench {

class SharedCoreSampler {
 public:
  SharedCoreSampler(pid_t first, pid_t second, int everyUs = 1000);
  ~SharedCoreSampler();
  SharedCoreSampler(const SharedCoreSampler&) = delete;
  SharedCoreSampler& operator=(const SharedCoreSampler&) = delete;
  // The share of looks that found both on one core (0 to 1), or -1 when none could look.
  double Stop();

 private:
  std::atomic<bool> stop_{false};
  uint64_t looks_ = 0;
  uint64_t shared_ = 0;
  std::thread thread_;
};

// The core a process last ran on, or -1.
int LastCore(pid_t pid);

}  // namespace zemra::bench
