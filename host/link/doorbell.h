// The doorbell of one receiver: every ring into it (from the kernel, from each peer) rings
// this one bell, so that a receiver sleeps on one word however many rings it reads. A bell is
// a page of shared memory with two words, and an eventfd:
//   offset  0: bell (u32), the futex word; a ringer adds one and wakes the owner
//   offset 64: running (u32), the owner's CPU + 1 while it runs (kept true as it moves,
//              running_core.h); while it sleeps, 0, or
//              kAsleepMayMove when it may be woken onto another core than its ringer's;
//              kWaking once a ringer woke it from that sleep, until it runs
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
// sleeps will not answer soon. A peer that its ringer has just woken counts as running
// elsewhere when it may run on more than one core: it is on its way, and a ringer that slept
// now would have to be woken in turn, so that two sides that wake each other would go on
// sleeping every round once either slept, however many cores are free. Spinning meanwhile
// keeps the ringer's core busy, which leads the machine's scheduler to wake the peer on a free
// one. It does not always: after a long sleep, on a busy machine, it may wake the peer onto the
// ringer's core with other cores idle, and the two then stay there, each waking the other at
// the pace of a Call pinned to one core (fast_road_bench's Call beside plain sleepers).
// The spin is short and adapts: it grows while it pays off and shrinks while it does not,
// so an idle system sleeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/base/result.h"
#include "host/link/peer_run.h"
#include "host/link/running_core.h"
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
// Values of the running word beside CPU + 1, which never reaches them.
inline constexpr uint32_t kAsleepMayMove = 0xFFFFFFFE;
inline constexpr uint32_t kWaking = 0xFFFFFFFF;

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

  // Ringer: wakes the owner the way its arm asked (nothing for None); an owner woken from a
  // sleep in which it may move is marked waking.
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
  // Owner: before a sleep (false), whether it may then be woken onto another core is read
  // from its CPU affinity. From true on, the calling thread keeps its core in the word true
  // (running_core.h) until it says false.
  void PublishRunning(bool running);

  // Anyone: how the owner stands for a caller that would spin for it (OwnerRun).
  PeerRun Run() const;

 private:
  DoorbellWords& Words() const { return *reinterpret_cast<DoorbellWords*>(memory_.data()); }
  // Before the memory goes: this thread keeps its core in the word no more.
  void Forget();
  SharedMemory memory_;
  int eventFd_ = -1;
};

// How long to spin before sleeping, adapted to how often spinning paid off: between about a
// microsecond and a futex round trip or two, measured on the clock (the cost of a pause
// instruction differs tenfold between processors).
// The wait for a woken peer to come to run adapts apart (wakeNs), in the same bounds: a
// wake-up takes as long as it takes, whatever the peer then needs, and a peer marked waking
// that never comes (one that lied) soon costs little.
class SpinBudget {
 public:
  static constexpr int64_t kMinNs = 1000;
  static constexpr int64_t kMaxNs = 50000;
  int64_t ns() const { return ns_; }
  void Paid() { ns_ = Doubled(ns_); }
  void Wasted() { ns_ = Halved(ns_); }
  int64_t wakeNs() const { return wakeNs_; }
  // A sleep that ended, woken, within the longest spin would have been a spin that paid, had
  // the spin lasted as long as it and the sleep: the budget grows to that. Halving alone never
  // climbs back from the shortest spin once two sides that answer each other within
  // microseconds have each slept, so that they would go on waking each other every round.
  void Slept(int64_t sleptNs) {
    if (sleptNs >= 0 && sleptNs < kMaxNs) ns_ = ns_ + sleptNs > kMaxNs ? kMaxNs : ns_ + sleptNs;
  }
  void WakePaid() { wakeNs_ = Doubled(wakeNs_); }
  void WakeWasted() { wakeNs_ = Halved(wakeNs_); }

 private:
  static int64_t Doubled(int64_t ns) { return ns * 2 > kMaxNs ? kMaxNs : ns * 2; }
  static int64_t Halved(int64_t ns) { return ns / 2 < kMinNs ? kMinNs : ns / 2; }
  int64_t ns_ = 10000;
  int64_t wakeNs_ = 20000;
};

void CpuRelax();
// Lets another thread that waits for this core run first.
void YieldCore();
int64_t MonotonicNs();
// The same clock as of its last tick (a few ms behind at most, never ahead), for a quarter of
// the cost: for times that order or name things loosely, never for a measured span.
int64_t CoarseMonotonicNs();

// How the owner of the bell whose memory lies at `bell` (a read-only mapping will do) stands
// for the caller: asleep or on the caller's own core (Away), woken from a sleep in which it
// may move (Waking), or running on another core (Elsewhere).
PeerRun OwnerRun(const uint8_t* bell);
// This thread may run on more than one core (an affinity that cannot be read counts as so),
// as it was read at most 50 ms ago.
bool MayRunOnSeveralCores();

// Spins until ready() while runs() says a peer that would make it ready runs on another
// core, within the budget, or is on its way there, within the budget's wakeNs: the budget
// counts from the moment the peer runs, so that the latency of its wake-up does not use it
// up. While the peer is on its way the spin yields its core now and then, in case the
// scheduler woke the peer there: it then runs at once, and shows it runs on the spinner's
// core. True when ready.
template <typename Runs, typename Ready>
bool SpinWhileRunning(Runs runs, SpinBudget& budget, Ready ready) {
  KeepCoreTrue();  // before the peer reads it, as this side reads the peer's
  PeerRun peer = runs();
  if (peer == PeerRun::Away) return false;
  int64_t end = MonotonicNs() + (peer == PeerRun::Elsewhere ? budget.ns() : budget.wakeNs());
  for (uint32_t round = 1;; ++round) {
    if (ready()) {
      if (peer == PeerRun::Waking) budget.WakePaid();
      budget.Paid();
      return true;
    }
    CpuRelax();
    if (round % 16 != 0) continue;
    if (peer == PeerRun::Waking) YieldCore();
    KeepCoreTrue();  // a spinner that waits for its core is the one moved to a free one
    const PeerRun was = peer;
    peer = runs();
    const int64_t now = MonotonicNs();
    if (was == PeerRun::Waking && peer != PeerRun::Waking) {
      budget.WakePaid();  // it came to run, here or elsewhere
      end = now + budget.ns();
    }
    if (peer == PeerRun::Away) break;
    if (now >= end) break;
  }
  if (peer == PeerRun::Waking) {
    budget.WakeWasted();
  } else {
    budget.Wasted();
  }
  return ready();
}

template <typename Ready>
bool SpinWhilePeerRuns(const Doorbell& peer, SpinBudget& budget, Ready ready) {
  return SpinWhileRunning([&] { return peer.Run(); }, budget, ready);
}

}  // namespace zemra::link
