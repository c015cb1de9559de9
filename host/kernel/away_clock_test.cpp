// The time away from the objects: counted once however the stints nest, and handed to the
// settler only after the stint that brings it to the mark, summed, never twice.
#include "host/kernel/away_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace zemra::kernel {
namespace {

using Clock = AwayClock::Clock;
using std::chrono::microseconds;

Clock::time_point fakeNow{};
Clock::time_point FakeNow() {
  return fakeNow;
}

// A stint: `inner` stints inside it, each `each` long, and `outside` of its own beside them.
struct Stint {
  Clock::duration outside;
  int inner = 0;
  Clock::duration each{};
};

TEST(AwayClockTest, SettlesEachStintOnceAndOnlyPastTheMark) {
  const Clock::duration half = AwayClock::kSettleAfter / 2;
  struct Case {
    const char* name;
    std::vector<Stint> stints;
    // What the settler got, and in which stint (counted from 1) each settling came.
    std::vector<Clock::duration> settled;
    std::vector<int> after;
  } cases[] = {
      {"one long stint", {{3 * AwayClock::kSettleAfter}}, {3 * AwayClock::kSettleAfter}, {1}},
      {"short stints, summed", {{half}, {half}, {half}}, {2 * half}, {2}},
      {"below the mark", {{half - microseconds(1)}}, {}, {}},
      {"nested stints count once",
       {{half, 2, half / 2}, {half, 1, half}},
       {2 * half, 2 * half},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AwayClock clock(&FakeNow);
    std::vector<Clock::duration> settled;
    std::vector<int> after;
    int begun = 0;
    bool inside = false;
    clock.SetSettler([&](Clock::duration away) {
      EXPECT_FALSE(inside);  // the settler sees the state after the stint, not within it
      settled.push_back(away);
      after.push_back(begun);
    });
    for (const Stint& stint : c.stints) {
      clock.Away([&] {
        inside = true;
        ++begun;
        fakeNow += stint.outside;
        for (int i = 0; i < stint.inner; ++i) clock.Away([&] { fakeNow += stint.each; });
        inside = false;
      });
      fakeNow += AwayClock::kSettleAfter * 10;  // time between the stints is nobody's
    }
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace zemra::kernel
