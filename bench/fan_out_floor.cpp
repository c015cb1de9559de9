/*
 * Times rounds in which one process wakes many forked ones and sleeps until the last of them has
 * run. They share one anonymous mapping: the caller posts a round number in each child's word, the
 * children count themselves in ran, and the one that completes the count publishes the number in
 * finished and wakes the caller. Only one round is ever under way, which is what lets a single
 * counter serve them all.
 */
#include "bench/fan_out_floor.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <vector>

namespace zemra::bench {
namespace {

constexpr uint32_t kMaxProcesses = 256;
constexpr uint32_t kStop = ~0u;

// Each word on a cache line of its own, as each observer's bell is.
struct alignas(64) Word {
  std::atomic<uint32_t> value;
};

struct FanOut {
  Word round[kMaxProcesses];  // the round each process is to run, posted by the first
  Word ran;                   // processes that ran the current round
  Word finished;              // the last round every process ran
};

// The kernel sleeps only if the word still holds seen, so a store made just before is not missed.
// It may also return early, so callers check the word again in a loop. The private futex flag must
// stay out, as the word is shared between processes.
void Wait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}
void Wake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

[[noreturn]] void Serve(FanOut& fan, uint32_t index, uint32_t processes) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t round;
    while ((round = fan.round[index].value.load(std::memory_order_acquire)) == seen) {
      Wait(fan.round[index].value, seen);
    }
    if (round == kStop) _exit(0);
    seen = round;
    // fetch_add gives the count before the addition: of 3 processes, the one that gets 2 is the
    // last.
    if (fan.ran.value.fetch_add(1, std::memory_order_acq_rel) + 1 == processes) {
      // Reset before finished is published, because the caller may post the next round at once and
      // a later reset would wipe out its first counts.
      fan.ran.value.store(0, std::memory_order_relaxed);
      fan.finished.value.store(round, std::memory_order_release);
      Wake(fan.finished.value);
    }
  }
}

void RunRound(FanOut& fan, uint32_t processes, uint32_t round) {
  for (uint32_t i = 0; i < processes; ++i) {
    fan.round[i].value.store(round, std::memory_order_release);
    Wake(fan.round[i].value);
  }
  uint32_t finished;
  while ((finished = fan.finished.value.load(std::memory_order_acquire)) != round) {
    Wait(fan.finished.value, finished);
  }
}

}  // namespace

double FutexFanOutNs(uint32_t processes, uint32_t rounds) {
  if (processes == 0 || processes > kMaxProcesses || rounds == 0) return -1;
  void* memory =
      mmap(nullptr, sizeof(FanOut), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return -1;
  auto* fan = new (memory) FanOut{};
  std::vector<pid_t> children;
  for (uint32_t i = 0; i < processes; ++i) {
    const pid_t child = fork();
    // Serve never returns, so a child does not go on to fork children of its own.
    if (child == 0) Serve(*fan, i, processes);
    if (child > 0) children.push_back(child);
  }
  double ns = -1;
  // With a process short, ran could not reach processes and RunRound would wait for ever.
  if (children.size() == processes) {
    RunRound(*fan, processes, 1);  // every process has run once
    const auto start = std::chrono::steady_clock::now();
    // Starts at 2 since round 1 was the warm-up: 100 rounds run as 2 to 101.
    for (uint32_t round = 2; round < rounds + 2; ++round) RunRound(*fan, processes, round);
    ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        rounds;
  }
  for (uint32_t i = 0; i < children.size(); ++i) {
    fan->round[i].value.store(kStop, std::memory_order_release);
    Wake(fan->round[i].value);
  }
  for (pid_t child : children) waitpid(child, nullptr, 0);
  munmap(memory, sizeof(FanOut));
  return ns;
}

}  // namespace zemra::bench
