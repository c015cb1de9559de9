// The doorbell of one receiver: every ring into it (from the kernel, from each peer) rings
// this one bell, so that a receiver sleeps on one word however many rings it reads. A bell is
// a page of shared memory with two words, and an eventfd:
//   offset  0: bell (u32), the futex word; a ringer adds one and wakes the owner
//   offset 64: running (u32), the owner's CPU + 1 while it runs, 0 while it sleeps
// An owner sleeps one of two ways, and says which in the arm of each ring it waits on
// (shm_ring.h): on the futex word (Sleep), which is the fast road for a receiver that
// blocks, or in poll/epoll on the eventfd (EventFd), the way in for a loop that waits on
// many descriptors, the kernel's: the ring's writer then writes the eventfd instead.
// Ringers may write both words, so a hostile peer can wake the owner for nothing or make its
// peers spin a little longer. A sleeper is woken by FUTEX_WAKE whatever the word holds; only
// a peer that puts the bell back to the very value the owner read, in the instant between
// another ringer's add and the owner's sleep, can hold that wake-up back, and then only until
// the sleep's time limit (a Channel sleeps kPeerCheckMs at a time).
// How to wake the owner is said by the arm in each ring, not here, so that a peer can only
// misdirect the wake-ups of its own ring.
//
// Waiting sides spin before they sleep only while the peer they wait for runs on another
// core (SpinWhilePeerRuns): on one core a spin only takes the peer's time, and a peer that
// sleeps will not answer soon. The spin is short and adapts: it grows while it pays off and
// shrinks while it does not, so an idle system sleeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/base/result.h"
#include "host/link/shared_memory.h"
#include "host/link/shm_ring.h"

namespace zemra::link {

struct DoorbellWords {
  uint32_t bell;
  uint8_t bellLineRest[60];
  uint32_t running;
  uint8_t runningLineRest[60];
};
static_assert(sizeof(DoorbellWords) == 128);
static_assert(offsetof(DoorbellWords, bell) == 0);
static_assert(offsetof(DoorbellWords, running) == 64);

inline constexpr size_t kDoorbellBytes = 4096;

class Doorbell {
 public:
  // A new bell: its memory and a non-blocking eventfd. Its owner counts as running.
  static Result<Doorbell> Create();
  // Another process's bell from its two descriptors (duplicated; the caller keeps its own).
  static Result<Doorbell> Open(int memoryFd, int eventFd);
  // Another process's bell to ring its futex word only (a direct sender's): no eventfd.
  static Result<Doorbell> OpenToRing(int memoryFd);

  Doorbell() = default;
  ~Doorbell();
  Doorbell(Doorbell&& other) noexcept;
  Doorbell& operator=(Doorbell&& other) noexcept;

  int MemoryFd() const { return memory_.fd(); }
  // The bell stays mapped; MemoryFd() is -1 from then on.
  void CloseMemoryFd() { memory_.CloseFd(); }
  int EventFd() const { return eventFd_; }

  // Ringer: wakes the owner the way its arm asked (nothing for None).
  void Ring(WakeBy how);

  // Owner: the word to hand to Sleep, read before the last look at the rings.
  uint32_t Sequence() const;
  // Owner: sleeps while the bell still holds `seen`, at most timeoutMs (< 0: no limit).
  // False when the time ran out.
  bool Sleep(uint32_t seen, int timeoutMs);
  // Owner: empties the eventfd's count.
  void DrainEvent();
  // Owner: keeps its own eventfd readable (a frame waits that no ringer announced).
  void SignalEvent();
  void PublishRunning(bool running);

  // Anyone: the owner runs, on another core than the caller's.
  bool RunningElsewhere() const;

 private:
  DoorbellWords& Words() const { return *reinterpret_cast<DoorbellWords*>(memory_.data()); }
  SharedMemory memory_;
  int eventFd_ = -1;
};

// How long to spin before sleeping, adapted to how often spinning paid off: between about a
// microsecond and a futex round trip or two, measured on the clock (the cost of a pause
// instruction differs tenfold between processors).
class SpinBudget {
 public:
  static constexpr int64_t kMinNs = 1000;
  static constexpr int64_t kMaxNs = 50000;
  int64_t ns() const { return ns_; }
  void Paid() { ns_ = ns_ * 2 > kMaxNs ? kMaxNs : ns_ * 2; }
  void Wasted() { ns_ = ns_ / 2 < kMinNs ? kMinNs : ns_ / 2; }

 private:
  int64_t ns_ = 10000;
};

void CpuRelax();
int64_t MonotonicNs();
// The same clock as of its last tick (a few ms behind at most, never ahead), for a quarter of
// the cost: for times that order or name things loosely, never for a measured span.
int64_t CoarseMonotonicNs();

// The owner of the bell whose memory lies at `bell` (a read-only mapping will do) runs, on
// another core than the caller's.
bool OwnerRunsElsewhere(const uint8_t* bell);

// Spins until ready() while runs() says a peer that would make it ready runs on another
// core, within the budget. True when ready.
template <typename Runs, typename Ready>
bool SpinWhileRunning(Runs runs, SpinBudget& budget, Ready ready) {
  if (!runs()) return false;
  const int64_t end = MonotonicNs() + budget.ns();
  for (uint32_t round = 1;; ++round) {
    if (ready()) {
      budget.Paid();
      return true;
    }
    CpuRelax();
    if (round % 16 == 0 && (MonotonicNs() >= end || !runs())) break;
  }
  budget.Wasted();
  return ready();
}

template <typename Ready>
bool SpinWhilePeerRuns(const Doorbell& peer, SpinBudget& budget, Ready ready) {
  return SpinWhileRunning([&] { return peer.RunningElsewhere(); }, budget, ready);
}

}  // namespace zemra::link
