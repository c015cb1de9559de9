// Two processes in turn on two doorbells, with sleeping processes beside them.
#include "bench/doorbell_turns_floor.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/sleeping_processes.h"
#include "host/link/doorbell.h"

namespace zemra::bench {
namespace {

using Clock = std::chrono::steady_clock;

// turn: whose move it is (0 the parent, 1 the child); asleep[i]: side i sleeps on its bell.
struct Turns {
  std::atomic<uint32_t> turn;
  std::atomic<uint32_t> asleep[2];
};

class Side {
 public:
  Side(Turns& turns, uint32_t side, link::Doorbell& own, link::Doorbell& peer)
      : turns_(turns), side_(side), own_(own), peer_(peer) {}

  // Spins first, and goes on to sleep on its own bell only if the spin ends without the turn.
  void Await() {
    const auto mine = [&] { return turns_.turn.load(std::memory_order_acquire) == side_; };
    if (mine() || link::SpinWhilePeerRuns(peer_, budget_, mine)) return;
    while (!mine()) {
      // The flag goes up before the turn is checked again; the other way round, Give could read 0
      // and not ring just before this side sleeps. The sequence is taken before both, so it is
      // older than any ring the flag brings about.
      const uint32_t seen = own_.Sequence();
      turns_.asleep[side_].store(1, std::memory_order_seq_cst);
      if (!mine()) {
        own_.PublishRunning(false);
        own_.Sleep(seen, -1);
        own_.PublishRunning(true);
      }
      // Relaxed is enough, as a peer that still reads 1 only rings for nothing.
      turns_.asleep[side_].store(0, std::memory_order_relaxed);
    }
  }

  void Give() {
    const uint32_t other = 1 - side_;
    // Stored before the flag is read: a flag read first could be 0 while the other side raises it,
    // finds the old turn and sleeps with no ring to come.
    turns_.turn.store(other, std::memory_order_seq_cst);
    if (turns_.asleep[other].load(std::memory_order_seq_cst) != 0) peer_.Ring(link::WakeBy::Futex);
  }

 private:
  Turns& turns_;
  const uint32_t side_;
  link::Doorbell& own_;
  link::Doorbell& peer_;
  link::SpinBudget budget_;
};

}  // namespace

double DoorbellTurnsNs(uint32_t rounds, uint32_t sleepers, double asleepUs) {
  void* memory =
      mmap(nullptr, sizeof(Turns), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return -1;
  // Zeroed, so the first move is the parent's, and mapped shared before the fork, so both
  // processes work on one Turns.
  auto* turns = new (memory) Turns{};
  zemra::Result<link::Doorbell> parentBell = link::Doorbell::Create();
  zemra::Result<link::Doorbell> childBell = link::Doorbell::Create();
  if (!parentBell.ok() || !childBell.ok()) return -1;
  const pid_t child = fork();
  if (child == 0) {
    childBell.value().PublishRunning(true);
    Side side(*turns, 1, childBell.value(), parentBell.value());
    // One turn more than rounds, for the parent's uncounted first: with 500 rounds each side gives
    // 501 times.
    for (uint32_t i = 0; i < rounds + 1; ++i) {
      side.Await();
      side.Give();
    }
    // Leaves without running the exit handlers or flushing the buffered output copied from the
    // parent.
    _exit(0);
  }
  parentBell.value().PublishRunning(true);
  Side side(*turns, 0, parentBell.value(), childBell.value());
  side.Give();  // the first turn, before the sleepers come
  side.Await();
  const SleepingProcesses beside(sleepers);
  std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(asleepUs));
  const auto start = Clock::now();
  for (uint32_t i = 0; i < rounds; ++i) {
    side.Give();
    side.Await();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  waitpid(child, nullptr, 0);
  munmap(memory, sizeof(Turns));
  return ns;
}

}  // namespace zemra::bench
