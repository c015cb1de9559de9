// The plain view's lines, compared whole, for LED changes and the other events.
#include "host/view/plain_view.h"

#include <gtest/gtest.h>

#include <sstream>

#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PlainView, WritesOneLinePerLedChangeWithTheSixStates) {
  std::ostringstream out;
  PlainView view(out, HeadLocators());
  // One frame switching three LEDs at once, then a frame that switches one back.
  view.OnEvent(Led(512, 0, 1));
  view.OnEvent(Led(512, 2, 1));
  view.OnEvent(Led(512, 4, 1));
  view.OnEvent(Led(1024, 2, 0));
  view.Finish(1500000000);
  EXPECT_EQ(Lines(out.str()), (std::vector<std::string>{
                                  "   0.512s  LEDs ●○●○●○",
                                  "   1.024s  LEDs ●○○○●○",
                                  "   1.500s  -- end of run",
                              }));
}

TEST(PlainView, AsciiFormUsesStarAndDot) {
  std::ostringstream out;
  PlainView view(out, HeadLocators(), /*ascii=*/true);
  view.OnEvent(Led(8, 1, 1));
  view.OnEvent(Led(8, 5, 64));
  view.Flush();
  EXPECT_EQ(out.str(), "   0.008s  LEDs .*...*\n");
}

TEST(PlainView, AChangeThatUndoesItselfOrRepeatsAStateWritesNothing) {
  std::ostringstream out;
  PlainView view(out, HeadLocators(), true);
  view.OnEvent(Led(100, 0, 1));
  view.OnEvent(Led(100, 0, 0));  // same time: net no change
  view.OnEvent(Led(200, 3, 0));  // already off
  view.OnEvent(Led(300, 9, 1));  // not an LED of this robot
  view.Flush();
  EXPECT_EQ(out.str(), "");
}

TEST(PlainView, WritesConsolePowerAndStatusLinesInOrderAmongLedLines) {
  std::ostringstream out;
  PlainView view(out, HeadLocators(), true);
  view.OnEvent(Status(0, RunStatus::Kind::Started, "started"));  // the word is not repeated
  view.OnEvent(Power(0, true));
  view.OnEvent(Led(512, 0, 1));
  view.OnEvent(Console(512, "lampPulser", "hello\x1b[31m"));
  view.OnEvent(Played(600, 1));
  view.OnEvent(Status(700, RunStatus::Kind::Problem, "lampPulser crashed"));
  view.OnEvent(Power(800, false));
  view.Finish(900000000);
  EXPECT_EQ(Lines(out.str()), (std::vector<std::string>{
                                  "   0.000s  -- started",
                                  "   0.000s  power on",
                                  "   0.512s  LEDs *.....",
                                  "   0.512s  [lampPulser] hello?[31m",
                                  "   0.700s  !! lampPulser crashed",
                                  "   0.800s  power off",
                                  "   0.900s  -- end of run",
                              }));
}

TEST(PlainView, WritesEachProblemAsOneLineWhenItComesAfterTheFrameItFollows) {
  std::ostringstream out;
  PlainView view(out, HeadLocators(), true);
  view.OnEvent(Led(1024, 1, 1));
  view.OnEvent(Status(1024, RunStatus::Kind::Problem, "zemra: \"o\" crashed\x1b[2J"));
  // Written at once, not held for the end of the run.
  EXPECT_EQ(Lines(out.str()), (std::vector<std::string>{
                                  "   1.024s  LEDs .*....",
                                  "   1.024s  !! zemra: \"o\" crashed?[2J",
                              }));
}

TEST(PlainView, FlushWritesTheHeldFrameAtOnce) {
  std::ostringstream out;
  PlainView view(out, HeadLocators(), true);
  view.OnEvent(Led(512, 0, 1));
  EXPECT_EQ(out.str(), "");  // more LEDs of this time may follow
  view.Flush();
  EXPECT_EQ(out.str(), "   0.512s  LEDs *.....\n");
  view.Flush();
  EXPECT_EQ(out.str(), "   0.512s  LEDs *.....\n");
}

}  // namespace
}  // namespace zemra::view
