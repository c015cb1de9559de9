// The view state after events, and the shared text helpers.
#include "host/view/view_state.h"

#include <gtest/gtest.h>

#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

TEST(ViewState, FollowsLedsClockCountsPowerAndStatus) {
  ViewState state(HeadLocators());
  EXPECT_EQ(state.leds(), std::vector<bool>(6, false));
  EXPECT_FALSE(state.powerKnown());

  EXPECT_TRUE(state.Apply(Led(512, 2, 7)));   // any nonzero value is on
  EXPECT_FALSE(state.Apply(Led(512, 2, 1)));  // still on: no change
  EXPECT_TRUE(state.Apply(Led(1024, 2, 0)));
  // A negative value also counts as on, as the test is against zero.
  EXPECT_TRUE(state.Apply(Led(1024, 5, -1)));
  EXPECT_EQ(state.leds(), (std::vector<bool>{false, false, false, false, false, true}));
  EXPECT_EQ(state.nowNs(), 1024u * 1000000);

  state.Apply(Power(1100, true));
  state.Apply(Played(1200, 3));
  // Neither power nor played vectors touch the status, so it is still the initial one.
  EXPECT_EQ(state.Headline(), "booting");
  // The text repeats the kind's word, so the status is "started" and not "started: started".
  state.Apply(Status(1250, RunStatus::Kind::Started, "started"));
  state.Apply(Status(1300, RunStatus::Kind::Problem, "lampPulser crashed"));
  EXPECT_TRUE(state.powerKnown());
  EXPECT_TRUE(state.powerOn());
  EXPECT_EQ(state.vectorsPlayed(), 3u);
  EXPECT_EQ(state.status(), "started");  // a problem is kept apart from the run's progress
  EXPECT_EQ(state.Headline(), "problem (1)");
  // Progress goes on being recorded after a problem, while the headline stays on the problem
  // count.
  state.Apply(Status(1400, RunStatus::Kind::Stopping, "stopping"));
  EXPECT_EQ(state.status(), "stopping");
  // Only the escape byte is replaced; the "[1m" after it is ordinary text and harmless without it.
  state.Apply(Status(1500, RunStatus::Kind::Stopped, "in order\x1b[1m"));
  EXPECT_EQ(state.status(), "stopped: in order?[1m");
  EXPECT_EQ(state.Headline(), "problem (1)");
}

TEST(ViewState, KeepsEveryProblemsCountAndTheLastLinesMadeSafe) {
  // With a limit of two, the third problem pushes out "first", but the count still reaches three.
  ViewState state(HeadLocators(), 2);
  for (const char* line : {"first", "second", "third \x1b[2J"}) {
    state.Apply(Status(1, RunStatus::Kind::Problem, line));
  }
  EXPECT_EQ(state.problemCount(), 3u);
  EXPECT_EQ(state.problems(), (std::deque<std::string>{"second", "third ?[2J"}));
  EXPECT_EQ(state.Headline(), "problem (3)");
  // Problem lines have a queue of their own with the same limit and take no room from the console
  // lines.
  EXPECT_TRUE(state.console().empty());
}

TEST(ViewState, IgnoresLedIndicesOutsideTheRobotAndOlderTimes) {
  ViewState state(HeadLocators());
  // Index 6 is the first one past the head's LEDs. The change is ignored but its time is not: the
  // clock moves to 10 ms.
  for (int index : {-1, 6, 1000}) EXPECT_FALSE(state.Apply(Led(10, index, 1))) << index;
  EXPECT_EQ(state.leds(), std::vector<bool>(6, false));
  // At 5 ms this is older than the clock, which must stay at 10 ms.
  state.Apply(Console(5, "a", "late"));
  EXPECT_EQ(state.nowNs(), 10u * 1000000);
}

TEST(ViewState, KeepsOnlyTheLastConsoleLines) {
  ViewState state(HeadLocators(), 3);
  for (int i = 0; i < 5; ++i) state.Apply(Console(1, "obj", "line " + std::to_string(i)));
  ASSERT_EQ(state.console().size(), 3u);
  EXPECT_EQ(state.console().front().text, "line 2");
  EXPECT_EQ(state.console().back().text, "line 4");
}

// 999999999 ns stays at 0.999 because the rest is cut, not rounded up to a full second. The last
// case has five digits of seconds and simply grows wider than the padding.
TEST(ViewState, FormatsRunTimeInMilliseconds) {
  const struct {
    uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "   0.000s"},           {512000000, "   0.512s"},       {999999999, "   0.999s"},
      {60000000000, "  60.000s"}, {12345678000000, "12345.678s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRunTime(c.ns), c.text) << c.ns;
}

// The last ':' counts, so the one after "PRM" is passed over. A name without a colon, or with
// nothing after it, comes back whole.
TEST(ViewState, ShortNamesTakeWhatFollowsTheLastColon) {
  EXPECT_EQ(ShortLedName("PRM:/r1/c1/c2/c3/l4-LED2:l4"), "l4");
  EXPECT_EQ(ShortLedName("plain"), "plain");
  EXPECT_EQ(ShortLedName("ends:"), "ends:");
}

// Refused sequences give one '?' for each byte: after a bad lead byte, the bytes that follow are
// strays and are replaced in turn. So ed a0 80, which decodes to the surrogate U+D800, gives
// three, and c2 9b, the control U+009B, gives two. Well-formed text such as c3 a9 must come
// through unchanged.
TEST(ViewState, SanitizingKeepsTextButDefusesTerminalControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"tab\there", "tab here"},
      {"\x1b[2Jwipe", "?[2Jwipe"},
      {"bell\a and del\x7f", "bell? and del?"},
      {"LEDs ●○ ok", "LEDs ●○ ok"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut \xe2\x97", "cut ??"},            // truncated sequence
      {"\xc0\xaf overlong", "?? overlong"},  // overlong '/'
      {"c1 \xc2\x9b control", "c1 ?? control"},
      {"\xed\xa0\x80 surrogate", "??? surrogate"},
      {"\xff", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeForTerminal(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zemra::view
