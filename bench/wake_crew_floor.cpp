/*
 * Runs rounds of futex wakes between one process and its forked children, over a Crew in shared
 * memory. Measure forks the children into Serve, starts the helper threads in Help and drives the
 * rounds. In RunRound the calling thread does waker 0's part through WakeShare, then sleeps until
 * the last child to run posts `finished`. Round numbers only grow, and each sleeper remembers the
 * last one it saw, so a changed word is the signal and kStop ends the loops.
 */
#include "bench/wake_crew_floor.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <new>
#include <thread>
#include <vector>

namespace zemra::bench {
namespace {

// The array sizes in Crew; Measure refuses a plan beyond either.
constexpr uint32_t kMaxProcesses = 256;
constexpr uint32_t kMaxWakers = 32;
constexpr uint32_t kStop = ~0u;

// Each word on a cache line of its own, as each observer's bell is.
struct alignas(64) Word {
  std::atomic<uint32_t> value;
};

// One waker's tally, on a cache line of its own so that wakers adding at once do not slow each
// other.
struct alignas(64) WakeTime {
  std::atomic<uint64_t> ns;
  std::atomic<uint64_t> wakes;
};

struct Crew {
  Word round[kMaxProcesses];  // the round each process is to run; all on round[0] for one word
  Word wakerRound[kMaxWakers];
  WakeTime wakeTime[kMaxWakers];
  Word ran;       // processes that ran the current round
  Word finished;  // the last round every process ran
};

struct Plan {
  uint32_t processes;
  uint32_t wakers;
  CrewShape shape;
  bool oneWord;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The kernel sleeps only if the word still equals `seen`, so a post between the caller's load and
// this call is not missed. No FUTEX_PRIVATE_FLAG: waiter and waker may be different processes.
void Wait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}
// The store must come before the wake: a sleeper woken first could read the old value and sleep
// again with nobody left to wake it.
void Post(Word& word, uint32_t round, int sleepers = 1) {
  word.value.store(round, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word.value), FUTEX_WAKE, sleepers, nullptr,
          nullptr, 0);
}
void TimedPost(WakeTime& time, Word& word, uint32_t round, int sleepers = 1) {
  const int64_t start = NowNs();
  Post(word, round, sleepers);
  time.ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
  time.wakes.fetch_add(1, std::memory_order_relaxed);
}
// Loops because a futex wait may return with the word unchanged, on a signal for example. The
// acquire pairs with the release in Post.
uint32_t AwaitChange(Word& word, uint32_t seen) {
  uint32_t now;
  while ((now = word.value.load(std::memory_order_acquire)) == seen) Wait(word.value, seen);
  return now;
}

// A child's whole life; it never returns into the code that forked it. _exit skips the exit
// handlers and stdio buffers inherited from the parent.
[[noreturn]] void Serve(Crew& crew, Word& bell, uint32_t processes) {
  uint32_t seen = 0;
  for (;;) {
    const uint32_t round = AwaitChange(bell, seen);
    if (round == kStop) _exit(0);
    seen = round;
    // fetch_add gives the count before: of 10 processes, the one that gets 9 is the last. It
    // clears `ran` before posting `finished`, since the next round may start as soon as that is
    // seen.
    if (crew.ran.value.fetch_add(1, std::memory_order_acq_rel) + 1 == processes) {
      crew.ran.value.store(0, std::memory_order_relaxed);
      Post(crew.finished, round);
    }
  }
}

// Waker `index`: first the wakers below it, then its share of the processes.
void WakeShare(Crew& crew, const Plan& plan, uint32_t index, uint32_t round) {
  WakeTime& time = crew.wakeTime[index];
  if (plan.oneWord) {
    TimedPost(time, crew.round[0], round, INT_MAX);
    return;
  }
  if (plan.shape == CrewShape::Tree) {
    // With 8 wakers, 0 wakes 1 and 2, 1 wakes 3 and 4, 2 wakes 5 and 6, and 3 wakes 7; its other
    // child, 8, is out of range.
    for (uint32_t child : {2 * index + 1, 2 * index + 2}) {
      if (child < plan.wakers) TimedPost(time, crew.wakerRound[child], round);
    }
  } else if (index == 0) {
    for (uint32_t helper = 1; helper < plan.wakers; ++helper) {
      TimedPost(time, crew.wakerRound[helper], round);
    }
  }
  // Multiplying before dividing makes each share end where the next begins: 50 processes over 4
  // wakers give 0-12, 12-25, 25-37 and 37-50, ends excluded.
  const uint32_t begin = plan.processes * index / plan.wakers;
  const uint32_t end = plan.processes * (index + 1) / plan.wakers;
  for (uint32_t i = begin; i < end; ++i) TimedPost(time, crew.round[i], round);
}

void Help(Crew& crew, const Plan& plan, uint32_t index) {
  uint32_t seen = 0;
  for (;;) {
    const uint32_t round = AwaitChange(crew.wakerRound[index], seen);
    if (round == kStop) return;
    seen = round;
    WakeShare(crew, plan, index, round);
  }
}

// `round` must differ from the last one run, or the sleepers see no change.
void RunRound(Crew& crew, const Plan& plan, uint32_t round) {
  WakeShare(crew, plan, 0, round);
  uint32_t finished = crew.finished.value.load(std::memory_order_acquire);
  while (finished != round) finished = AwaitChange(crew.finished, finished);
}

CrewFigures Measure(const Plan& plan, uint32_t rounds) {
  if (plan.processes == 0 || plan.processes > kMaxProcesses || plan.wakers == 0 ||
      plan.wakers > kMaxWakers || rounds == 0) {
    return {};
  }
  void* memory =
      mmap(nullptr, sizeof(Crew), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {};
  // Built before the forks, so that the children share this mapping; the words start at 0, which
  // stands for no round yet.
  auto* crew = new (memory) Crew{};
  // The processes first, so that no thread but this one is copied into them.
  std::vector<pid_t> children;
  for (uint32_t i = 0; i < plan.processes; ++i) {
    const pid_t child = fork();
    if (child == 0) Serve(*crew, crew->round[plan.oneWord ? 0 : i], plan.processes);
    if (child > 0) children.push_back(child);
  }
  std::vector<std::thread> helpers;
  for (uint32_t index = 1; index < plan.wakers; ++index) {
    // `plan` is held by reference, which lasts because the helpers are joined before Measure
    // returns.
    helpers.emplace_back([crew, &plan, index] { Help(*crew, plan, index); });
  }
  CrewFigures figures;
  // With a child short, `ran` would never reach plan.processes and the round would not end, so the
  // figures stay at -1.
  if (children.size() == plan.processes) {
    RunRound(*crew, plan, 1);  // every process and thread has run once
    for (WakeTime& time : crew->wakeTime) time.ns = time.wakes = 0;
    const int64_t start = NowNs();
    // Numbered from 2 because the round above was 1: `rounds` = 3 runs 2, 3 and 4.
    for (uint32_t round = 2; round < rounds + 2; ++round) RunRound(*crew, plan, round);
    figures.roundNs = static_cast<double>(NowNs() - start) / rounds;
    uint64_t ns = 0;
    uint64_t wakes = 0;
    for (const WakeTime& time : crew->wakeTime) ns += time.ns, wakes += time.wakes;
    figures.wakeNs = static_cast<double>(ns) / static_cast<double>(wakes);
  }
  // Waker 0 is this thread and sleeps on no wakerRound word, so the stops start at 1. The joins
  // must precede munmap, as the helpers read `crew`.
  for (uint32_t index = 1; index < plan.wakers; ++index) Post(crew->wakerRound[index], kStop);
  for (std::thread& helper : helpers) helper.join();
  for (uint32_t i = 0; i < children.size(); ++i) Post(crew->round[i], kStop, INT_MAX);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  munmap(memory, sizeof(Crew));
  return figures;
}

}  // namespace

CrewFigures CrewFanOut(uint32_t processes, uint32_t wakers, CrewShape shape, uint32_t rounds) {
  return Measure({processes, wakers, shape, false}, rounds);
}

CrewFigures OneWordFanOut(uint32_t processes, uint32_t rounds) {
  // One waker means no helper threads; WakeShare returns after its single wake.
  return Measure({processes, 1, CrewShape::Flat, true}, rounds);
}

}  // namespace zemra::bench
