/*
 * Drives LedPlayer with hand-built playlists and chosen ticks, and compares the changes, finished
 * tokens and next ticks of its steps with values worked out by hand. Ticks within a test go
 * forward, as AdvanceTo requires. The addresses of local ints serve as tokens; the ints' values
 * play no part.
 */
#include "host/sysobj/virtual_robot/led_player.h"

#include <gtest/gtest.h>

namespace zemra::sysobj {
namespace {

// The duration is the sum of the periods, as CheckCommandVector would compute it for a single
// record.
Playlist OneLed(int index, std::vector<LedFrame> frames) {
  Playlist p;
  uint64_t ticks = 0;
  for (const LedFrame& f : frames) ticks += f.period;
  p.tracks.push_back({index, "led" + std::to_string(index), std::move(frames)});
  p.durationTicks = ticks;
  return p;
}

std::vector<std::pair<int, int32_t>> Changes(const LedPlayer::Step& step) {
  std::vector<std::pair<int, int32_t>> out;
  for (const LedChange& c : step.changes) out.emplace_back(c.ledIndex, c.value);
  return out;
}

TEST(LedPlayerTest, PlaysFramesForTheirPeriodsAndQueuedVectorsWithoutAGap) {
  LedPlayer player;
  int first = 0, second = 0;
  player.Enqueue(OneLed(0, {{1, 64}, {0, 64}}), &first, 10);
  // The first runs from 10 to 138, so the second gets 138 to 266 and its tick 500 is not used.
  player.Enqueue(OneLed(0, {{5, 64}, {1, 64}}), &second, 500);  // queued: starts when first ends
  EXPECT_EQ(player.Held(), 2u);

  LedPlayer::Step step = player.AdvanceTo(0);  // before the start
  EXPECT_TRUE(step.changes.empty());
  EXPECT_EQ(step.nextTick, 10u);

  step = player.AdvanceTo(10);
  EXPECT_EQ(Changes(step), (std::vector<std::pair<int, int32_t>>{{0, 1}}));
  EXPECT_EQ(step.nextTick, 74u);
  step = player.AdvanceTo(74);
  EXPECT_EQ(Changes(step), (std::vector<std::pair<int, int32_t>>{{0, 0}}));
  EXPECT_EQ(step.nextTick, 138u);

  step = player.AdvanceTo(138);  // the first ends, the second begins on the same tick
  EXPECT_EQ(step.finished, (std::vector<LedPlayer::Token>{&first}));
  EXPECT_EQ(Changes(step), (std::vector<std::pair<int, int32_t>>{{0, 1}}));  // 5 shows as on
  EXPECT_EQ(step.nextTick, 202u);
  step = player.AdvanceTo(202);
  // Values 5 and 1 both show as 1, so passing from one frame to the next changes nothing.
  EXPECT_TRUE(step.changes.empty());  // on stays on
  step = player.AdvanceTo(266);
  EXPECT_EQ(step.finished, (std::vector<LedPlayer::Token>{&second}));
  EXPECT_FALSE(step.nextTick.has_value());
  EXPECT_EQ(player.Held(), 0u);
  EXPECT_EQ(player.Played(), 2u);
}

TEST(LedPlayerTest, TracksOfDifferentLengthsHoldTheirLastFrame) {
  LedPlayer player;
  Playlist p = OneLed(0, {{1, 10}});
  p.tracks.push_back({1, "led1", {{1, 5}, {0, 5}, {1, 20}}});
  // The longer track sets the duration, 5 + 5 + 20 ticks; OneLed had put in 10.
  p.durationTicks = 30;
  int token = 0;
  player.Enqueue(std::move(p), &token, 0);
  EXPECT_EQ(Changes(player.AdvanceTo(0)), (std::vector<std::pair<int, int32_t>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(Changes(player.AdvanceTo(5)), (std::vector<std::pair<int, int32_t>>{{1, 0}}));
  LedPlayer::Step step = player.AdvanceTo(10);
  // The only frame of LED 0 ended at 10 and is held, so LED 1 alone changes.
  EXPECT_EQ(Changes(step), (std::vector<std::pair<int, int32_t>>{{1, 1}}));
  EXPECT_EQ(step.nextTick, 30u);
  EXPECT_EQ(player.AdvanceTo(30).finished.size(), 1u);
}

TEST(LedPlayerTest, AVectorWithNothingToShowStillTakesItsTime) {
  LedPlayer player;
  // No tracks but a duration: what the check returns when all records of a vector are skipped.
  Playlist silent;
  silent.durationTicks = 128;
  int first = 0, second = 0;
  player.Enqueue(std::move(silent), &first, 0);
  player.Enqueue(OneLed(2, {{1, 64}}), &second, 0);
  LedPlayer::Step step = player.AdvanceTo(0);
  EXPECT_TRUE(step.changes.empty());
  EXPECT_EQ(step.nextTick, 128u);
  step = player.AdvanceTo(128);
  EXPECT_EQ(step.finished, (std::vector<LedPlayer::Token>{&first}));
  EXPECT_EQ(Changes(step), (std::vector<std::pair<int, int32_t>>{{2, 1}}));
}

}  // namespace
}  // namespace zemra::sysobj
