#include "host/link/doorbell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace zemra::link {
namespace {

bool EventReadable(const Doorbell& bell) {
  pollfd ready{bell.EventFd(), POLLIN, 0};
  return poll(&ready, 1, 0) == 1;
}

TEST(Doorbell, FutexSleepEndsWhenRungAndRunsOutWhenNot) {
  Doorbell bell = Doorbell::Create().value();
  const uint32_t seen = bell.Sequence();
  EXPECT_FALSE(bell.Sleep(seen, 1));
  EXPECT_TRUE(bell.Sleep(seen + 1, -1));  // the bell has moved: no sleep at all
  Doorbell ringer = Doorbell::Open(bell.MemoryFd(), bell.EventFd()).value();
  std::thread ringing([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ringer.Ring(WakeBy::Futex);
  });
  EXPECT_TRUE(bell.Sleep(seen, 30000));
  ringing.join();
  EXPECT_NE(seen, bell.Sequence());
}

// The coarse clock is the same clock as of its last tick: never ahead of it, and behind by a
// tick (the bound here is generous: a busy machine may stop the test between the reads).
TEST(Doorbell, CoarseClockIsTheMonotonicClockNeverAheadOfItAndCloseBehind) {
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = MonotonicNs();
    const int64_t coarse = CoarseMonotonicNs();
    const int64_t after = MonotonicNs();
    ASSERT_LE(coarse, after) << i;
    ASSERT_LT(before - coarse, int64_t{1'000'000'000}) << i;
  }
}

TEST(Doorbell, EventRingMakesTheEventFdReadableUntilDrained) {
  Doorbell bell = Doorbell::Create().value();
  Doorbell ringer = Doorbell::Open(bell.MemoryFd(), bell.EventFd()).value();
  const uint32_t seen = bell.Sequence();
  EXPECT_FALSE(EventReadable(bell));
  ringer.Ring(WakeBy::Event);
  ringer.Ring(WakeBy::None);
  EXPECT_TRUE(EventReadable(bell));
  EXPECT_EQ(seen, bell.Sequence());
  bell.DrainEvent();
  EXPECT_FALSE(EventReadable(bell));
}

// The state letter of a thread of this process in /proc ('S' while it sleeps), or 0.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() ? 0 : text[name + 2];
}

void SetRunningWord(Doorbell& bell, uint32_t word) {
  SharedMemory words = SharedMemory::Map(bell.MemoryFd(), kDoorbellBytes).value();
  std::memcpy(words.data() + offsetof(DoorbellWords, running), &word, sizeof word);
}

uint32_t RunningWord(const Doorbell& bell) {
  SharedMemory words = SharedMemory::Map(bell.MemoryFd(), kDoorbellBytes).value();
  uint32_t word = 0;
  std::memcpy(&word, words.data() + offsetof(DoorbellWords, running), sizeof word);
  return word;
}

TEST(Doorbell, RingMarksWakingOnlyAnOwnerItWokeFromASleepInWhichItMayMove) {
  struct Case {
    const char* name;
    uint32_t asleep;  // the running word the owner left as it slept
    bool sleeps;
    uint32_t after;
  };
  const Case cases[] = {
      {"woken, may move", kAsleepMayMove, true, kWaking},
      {"woken, held to one core", 0, true, 0},
      {"not asleep in the futex", kAsleepMayMove, false, kAsleepMayMove},
      {"running", 3, false, 3},
  };
  for (const Case& c : cases) {
    Doorbell bell = Doorbell::Create().value();
    Doorbell ringer = Doorbell::Open(bell.MemoryFd(), bell.EventFd()).value();
    SetRunningWord(bell, c.asleep);
    const uint32_t seen = bell.Sequence();
    std::atomic<pid_t> tid{0};
    std::thread owner;
    if (c.sleeps) {
      // Publishes nothing as it wakes, so that the word shows what the ringer left.
      owner = std::thread([&] {
        tid = gettid();
        bell.Sleep(seen, 30000);
      });
      while (tid == 0 || ThreadState(tid) != 'S') std::this_thread::yield();
    }
    ringer.Ring(WakeBy::Futex);
    if (owner.joinable()) owner.join();
    EXPECT_EQ(RunningWord(bell), c.after) << c.name;
  }
}

// Two cores this test may use, and a way to move its thread between them, as the machine's
// scheduler moves a host that waits for its core.
class MoveTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, sched_getaffinity(0, sizeof original_, &original_));
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &original_)) cores_[found++] = cpu;
    }
    if (cores_[1] < 0) GTEST_SKIP() << "one core only";
  }
  void TearDown() override { sched_setaffinity(0, sizeof original_, &original_); }
  static void MoveTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    ASSERT_EQ(cpu, sched_getcpu());
  }

  cpu_set_t original_;
  int cores_[2] = {-1, -1};
};

// The owner says it runs on one core and is moved to another while it runs: what its word says
// once it has passed its hot path again (a ring it sends, a spin), so that a waiter neither
// sleeps for it as if on its own core nor spins beside it.
TEST_F(MoveTest, RunningWordFollowsItsOwnerToAnotherCoreAtItsNextRingOrSpin) {
  enum class Pass { Ring, SpinAway, MovedMidSpin, AsleepThenRing };
  struct Case {
    const char* name;
    Pass pass;
  };
  const Case cases[] = {
      {"rings a peer", Pass::Ring},
      {"asks whether to spin for a sleeping peer", Pass::SpinAway},
      {"moved while it spins for a peer on another core", Pass::MovedMidSpin},
      {"moved after it said it sleeps, then rings", Pass::AsleepThenRing},
  };
  for (const Case& c : cases) {
    MoveTo(cores_[0]);
    Doorbell own = Doorbell::Create().value();
    Doorbell peer = Doorbell::Create().value();
    own.PublishRunning(true);
    ASSERT_EQ(RunningWord(own), static_cast<uint32_t>(cores_[0] + 1)) << c.name;
    uint32_t expected = static_cast<uint32_t>(cores_[1] + 1);
    SpinBudget budget;
    switch (c.pass) {
      case Pass::Ring:
        MoveTo(cores_[1]);
        peer.Ring(WakeBy::None);
        break;
      case Pass::SpinAway:
        MoveTo(cores_[1]);
        SetRunningWord(peer, 0);
        EXPECT_FALSE(SpinWhilePeerRuns(peer, budget, [] { return false; })) << c.name;
        break;
      case Pass::MovedMidSpin: {
        int asked = 0;
        const auto runs = [&] {
          if (++asked == 1) MoveTo(cores_[1]);
          return PeerRun::Elsewhere;
        };
        int looks = 0;
        EXPECT_TRUE(SpinWhileRunning(runs, budget, [&] { return ++looks == 40; })) << c.name;
        break;
      }
      case Pass::AsleepThenRing:
        own.PublishRunning(false);
        expected = RunningWord(own);
        MoveTo(cores_[1]);
        peer.Ring(WakeBy::None);
        break;
    }
    EXPECT_EQ(RunningWord(own), expected) << c.name;
  }
}

// A bell that goes while its owner runs is written no more: a ring after it touches no memory
// that is gone (a write there would fault).
TEST_F(MoveTest, ABellThatWentIsNotWrittenWhenItsOwnerMoves) {
  MoveTo(cores_[0]);
  Doorbell peer = Doorbell::Create().value();
  std::optional<Doorbell> own = Doorbell::Create().value();
  own->PublishRunning(true);
  own.reset();
  MoveTo(cores_[1]);
  peer.Ring(WakeBy::None);
  SpinBudget budget;
  EXPECT_FALSE(SpinWhilePeerRuns(peer, budget, [] { return false; }));
  EXPECT_EQ(RunningWord(peer), static_cast<uint32_t>(cores_[0] + 1));
}

// Keeps the test on the CPU it runs on, so that "this core" stays true while it looks, and
// gives it a peer whose running word it writes.
class SpinTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, sched_getaffinity(0, sizeof original_, &original_));
    here_ = sched_getcpu();
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    CPU_SET(here_, &pinned);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof pinned, &pinned));
    ASSERT_TRUE(words_.ok());
  }
  void TearDown() override { sched_setaffinity(0, sizeof original_, &original_); }
  void PeerRunningWord(uint32_t word) {
    std::memcpy(words_->data() + offsetof(DoorbellWords, running), &word, sizeof word);
  }

  cpu_set_t original_;
  int here_ = 0;
  Doorbell peer_ = Doorbell::Create().value();
  Result<SharedMemory> words_ = SharedMemory::Map(peer_.MemoryFd(), kDoorbellBytes);
  Result<SharedMemory> watched_ = WatchReadOnly(peer_.MemoryFd());

 private:
  static Result<SharedMemory> WatchReadOnly(int fd) {
    const int readOnly = ReopenReadOnly(fd);
    Result<SharedMemory> mapped = SharedMemory::MapReadOnly(readOnly, kDoorbellBytes);
    close(readOnly);
    return mapped;
  }
};

TEST_F(SpinTest, SpinsOnlyWhileThePeerRunsOnAnotherCoreAndShrinksWhenInVain) {
  struct Case {
    const char* name;
    uint32_t running;
    bool spins;
  };
  const Case cases[] = {
      {"peer asleep", 0, false},
      {"peer on this core", static_cast<uint32_t>(here_ + 1), false},
      {"peer on another core", static_cast<uint32_t>(here_ + 2), true},
      {"peer asleep, may move", kAsleepMayMove, false},
      {"peer woken from a sleep in which it may move", kWaking, true},
  };
  for (const Case& c : cases) {
    PeerRunningWord(c.running);
    SpinBudget budget;
    int looks = 0;
    EXPECT_FALSE(SpinWhilePeerRuns(peer_, budget, [&] { return ++looks < 0; })) << c.name;
    EXPECT_EQ(c.spins, looks > 1) << c.name;
    const bool shrank = budget.ns() < SpinBudget().ns() || budget.wakeNs() < SpinBudget().wakeNs();
    EXPECT_EQ(c.spins, shrank) << c.name;
    // A direct receiver looks at its writer's bell as this, through a read-only mapping.
    EXPECT_EQ(c.spins, OwnerRun(watched_.value().data()) != PeerRun::Away) << c.name;
  }
}

// The bell a receiver gets of its writer is read-only: it maps no other way.
TEST_F(SpinTest, AWritersBellHandedToItsReaderMapsOnlyReadOnly) {
  const int readOnly = ReopenReadOnly(peer_.MemoryFd());
  ASSERT_GE(readOnly, 0);
  EXPECT_FALSE(SharedMemory::Map(readOnly, kDoorbellBytes).ok());
  EXPECT_FALSE(SharedMemory::MapReadOnly(readOnly, kDoorbellBytes - 64).ok());
  EXPECT_TRUE(SharedMemory::MapReadOnly(readOnly, kDoorbellBytes).ok());
  close(readOnly);
  EXPECT_EQ(ReopenReadOnly(-1), -1);
}

TEST_F(SpinTest, SpinThatPaysGrowsItsBudget) {
  PeerRunningWord(static_cast<uint32_t>(here_ + 2));
  SpinBudget budget;
  int looks = 0;
  EXPECT_TRUE(SpinWhilePeerRuns(peer_, budget, [&] { return ++looks == 3; }));
  EXPECT_GT(budget.ns(), SpinBudget().ns());
}

// The spin for a peer on its way: a wake-up slower than the whole budget does not end the
// spin; the budget counts from the moment the peer runs.
TEST_F(SpinTest, WakeUpOfThePeerDoesNotUseUpTheBudget) {
  SpinBudget budget;
  while (budget.ns() > SpinBudget::kMinNs) budget.Wasted();
  int runsAsked = 0;
  bool running = false;
  const auto runs = [&] {
    if (++runsAsked == 1) return PeerRun::Waking;
    const int64_t until = MonotonicNs() + 2 * budget.ns();
    while (MonotonicNs() < until) CpuRelax();
    running = true;
    return PeerRun::Elsewhere;
  };
  int looksWhileRunning = 0;
  // Ready at the second look once the peer runs.
  EXPECT_TRUE(SpinWhileRunning(runs, budget, [&] { return running && ++looksWhileRunning == 2; }));
}

// A peer marked waking that never comes to run (a lie, or a mark left behind): each spin for
// it is shorter than the last, down to the least, and the budget for a running peer stays.
TEST_F(SpinTest, APeerThatNeverComesCostsLessEachTime) {
  PeerRunningWord(kWaking);
  SpinBudget budget;
  int64_t last = budget.wakeNs();
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(SpinWhilePeerRuns(peer_, budget, [] { return false; }));
    EXPECT_LE(budget.wakeNs(), last);
    last = budget.wakeNs();
  }
  EXPECT_EQ(budget.wakeNs(), SpinBudget::kMinNs);
  EXPECT_EQ(budget.ns(), SpinBudget().ns());
}

// A spin that ran out and the sleep after it: a wake-up within the longest spin would have been
// a spin that paid, had it lasted as long as both, so the budget grows to that; without it two
// sides that each slept once would stay at the shortest spin and wake each other every round.
TEST(SpinBudget, ASleepWokenWithinTheLongestSpinGrowsTheBudgetToCoverIt) {
  struct Case {
    const char* what;
    int64_t startNs;
    int64_t sleptNs;
    int64_t grownNs;
  } cases[] = {
      {"a short sleep after the shortest spin", SpinBudget::kMinNs, 4000,
       SpinBudget::kMinNs + 4000},
      {"a sleep past the longest spin", SpinBudget::kMinNs, SpinBudget::kMaxNs, SpinBudget::kMinNs},
      {"a short sleep after a long spin", 40000, 20000, SpinBudget::kMaxNs},
      {"a sleep that the clock saw end before it began", SpinBudget::kMinNs, -5,
       SpinBudget::kMinNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpinBudget budget;
    while (budget.ns() > c.startNs) budget.Wasted();
    while (budget.ns() < c.startNs) budget.Paid();
    ASSERT_EQ(budget.ns(), c.startNs);
    budget.Slept(c.sleptNs);
    EXPECT_EQ(budget.ns(), c.grownNs);
    EXPECT_EQ(budget.wakeNs(), SpinBudget().wakeNs());
  }
}

// A callee that the kernel is about to wake: on its way until it is first seen to run, then as
// it stands, so that its caller stops spinning once it has run and gone to sleep.
TEST(WokenSoon, APeerNotYetSeenToRunIsOnItsWay) {
  WokenSoon callee;
  const PeerRun seen[] = {PeerRun::Away,      PeerRun::Away, PeerRun::Waking,
                          PeerRun::Elsewhere, PeerRun::Away, PeerRun::Elsewhere};
  const PeerRun counted[] = {PeerRun::Waking,    PeerRun::Waking, PeerRun::Waking,
                             PeerRun::Elsewhere, PeerRun::Away,   PeerRun::Elsewhere};
  for (size_t i = 0; i < std::size(seen); ++i) {
    EXPECT_EQ(callee(seen[i]), counted[i]) << "look " << i;
  }
}

}  // namespace
}  // namespace zemra::link
