#include "shm/stack_allocator.h"

#include <gtest/gtest.h>

#include <set>

#include "testkit/stdout_capture.h"

namespace {

// Records every object's life so that a second destruction, or none, shows.
struct Probe {
  static std::set<const Probe*> live;
  static int doubleDestroyed;
  Probe() { live.insert(this); }
  ~Probe() {
    if (live.erase(this) == 0) ++doubleDestroyed;
  }
};
std::set<const Probe*> Probe::live;
int Probe::doubleDestroyed = 0;

TEST(StackAllocatorTest, HandsOutTheLastSlotFirstAndAGivenBackSlotNext) {
  StackAllocator<Probe, 3> pool;
  Probe* first = pool.Take();
  EXPECT_EQ(first, pool.Slot(2));
  Probe* second = pool.Take();
  EXPECT_EQ(second, pool.Slot(1));
  pool.Give(first);
  EXPECT_EQ(pool.Take(), first);
  EXPECT_TRUE(pool.Owns(second));
  EXPECT_FALSE(pool.Owns(pool.Slot(0) + 3));
  EXPECT_FALSE(pool.Owns(pool.Slot(0) - 1));
}

TEST(StackAllocatorTest, EmptyPoolYieldsNullWithoutALine) {
  StackAllocator<Probe, 2> pool;
  pool.Take();
  pool.Take();
  testkit::StdoutCapture out;
  EXPECT_EQ(pool.Take(), nullptr);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(pool.FreeCount(), 0u);
}

TEST(StackAllocatorTest, TeardownDestroysEveryObjectExactlyOnce) {
  Probe::live.clear();
  Probe::doubleDestroyed = 0;
  {
    StackAllocator<Probe, 3> pool;
    Probe* released = pool.Take();
    pool.Take();         // still in use at teardown
    released->~Probe();  // used and given back, as an owner's release operator does
    pool.Give(released);
  }
  EXPECT_EQ(Probe::doubleDestroyed, 0);
  EXPECT_TRUE(Probe::live.empty());
}

}  // namespace
