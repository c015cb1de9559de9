// The terminal picture at full size, at small sizes, and against hostile text.
#include "host/view/terminal_render.h"

#include <gtest/gtest.h>

#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

// Counts code points on its own, so the width checks do not rely on the renderer's counting.
size_t Width(const std::string& line) {
  size_t n = 0;
  for (char c : line) n += (c & 0xc0) != 0x80;
  return n;
}

// l1, l3 and l5 lit, power on, two vectors played, three console lines.
ViewState SampleState() {
  ViewState state(HeadLocators());
  state.Apply(Status(0, RunStatus::Kind::Started));
  state.Apply(Power(0, true));
  // Indices count from 0, so 0, 2 and 4 are l1, l3 and l5.
  for (int led : {0, 2, 4}) state.Apply(Led(4096, led, 1));
  state.Apply(Played(8192, 2));
  state.Apply(Console(8192, "lampPulser", "first"));
  state.Apply(Console(8200, "OSystemLogger", "second"));
  // The latest event time, 12345 ms, is what the clock shows in the tests below: 12.345s.
  state.Apply(Console(12345, "lampPulser", "third"));
  return state;
}

TEST(TerminalRender, FullScreenShowsStatusHeadAndConsole) {
  // The picture needs 12 lines, and the expected list ends there: unused rows are not filled with
  // blank lines.
  const std::vector<std::string> lines = RenderTerminalLines(SampleState(), 60, 16);
  const std::vector<std::string> expected = {
      " Zemra  started  clock   12.345s  vectors 2  power on",
      " q quits, space pauses, n frame, m message, + - pace",
      "     .------------------------------.",
      "    /                                \\",
      "   |   (●) l1                l4 (○)   |",
      "   |   (○) l2                l5 (●)   |",
      "   |   (●) l3                l6 (○)   |",
      "    \\________________________________/",
      " console --------------------------------------------------",
      "[lampPulser] first",
      "[OSystemLogger] second",
      "[lampPulser] third",
  };
  EXPECT_EQ(lines, expected);
}

TEST(TerminalRender, ConsoleAreaScrollsToTheLastLinesThatFit) {
  ViewState state(HeadLocators());
  for (int i = 0; i < 30; ++i) state.Apply(Console(1, "o", "line " + std::to_string(i)));
  const std::vector<std::string> lines = RenderTerminalLines(state, 50, kFullRows);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kFullRows));
  const int consoleRows = kFullRows - 9;
  for (int k = 0; k < consoleRows; ++k) {
    EXPECT_EQ(lines[9 + static_cast<size_t>(k)],
              "[o] line " + std::to_string(30 - consoleRows + k));
  }
}

TEST(TerminalRender, SmallScreenFallsBackToACompactForm) {
  const ViewState state = SampleState();
  // Falling short in one direction is enough for the compact form: 80x4 has too few rows, and
  // 30x20 has the rows but not the 44 columns. At 11 columns the LEDs just fit and the clock is
  // cut off. A size of zero gives no lines.
  const struct {
    int columns;
    int rows;
    std::vector<std::string> lines;
  } cases[] = {
      {80,
       4,
       {"LEDs ●○●○●○   12.345s", "v2 power on q quits", "[OSystemLogger] second",
        "[lampPulser] third"}},
      {30,
       20,
       {"LEDs ●○●○●○   12.345s", "v2 power on q quits", "[lampPulser] first",
        "[OSystemLogger] second", "[lampPulser] third"}},
      {11, 1, {"LEDs ●○●○●○"}},
      {4, 2, {"LEDs", "v2 p"}},
      {0, 10, {}},
      {80, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderTerminalLines(state, c.columns, c.rows), c.lines) << c.columns << "x" << c.rows;
  }
}

TEST(TerminalRender, ProblemsTurnTheStatusAndStandUnderTheConsoleAsTheyCome) {
  ViewState state = SampleState();
  state.Apply(Status(9000, RunStatus::Kind::Problem, "zemra: \"lampPulser\" crashed"));
  // The escape byte must come out as "?", while the rest of the sequence stays as readable text.
  state.Apply(Status(9500, RunStatus::Kind::Problem, "second \x1b[1m"));
  const std::vector<std::string> head = {
      " q quits, space pauses, n frame, m message, + - pace",
      "     .------------------------------.",
      "    /                                \\",
      "   |   (●) l1                l4 (○)   |",
      "   |   (○) l2                l5 (●)   |",
      "   |   (●) l3                l6 (○)   |",
      "    \\________________________________/",
      " console --------------------------------------------------",
  };
  const std::string status = " Zemra  problem (2)  clock   12.345s  vectors 2  power on";
  const std::string rule = " problems (2) ---------------------------------------------";
  const std::string crashed = "!! zemra: \"lampPulser\" crashed";
  const std::string second = "!! second ?[1m";
  // Builds the full-size picture around the given console lines, which are the one part that
  // differs between the full-size cases.
  auto full = [&](std::vector<std::string> console) {
    std::vector<std::string> lines = {status};
    lines.insert(lines.end(), head.begin(), head.end());
    lines.insert(lines.end(), console.begin(), console.end());
    for (const std::string& line : {rule, crashed, second}) lines.push_back(line);
    return lines;
  };
  // At 60x14 five rows remain after the fixed lines; the rule and two problems take three, so
  // "first" drops out of the console. The crash line is exactly 30 columns wide: it fits whole at
  // 30 and loses its last letter at 29. At 80x3 one row remains, for the newest problem.
  const struct {
    int columns;
    int rows;
    std::vector<std::string> lines;
  } cases[] = {
      {60, 16, full({"[lampPulser] first", "[OSystemLogger] second", "[lampPulser] third"})},
      {60, 14, full({"[OSystemLogger] second", "[lampPulser] third"})},
      // The problems take their rows before the console.
      {80, 4, {"LEDs ●○●○●○   12.345s", "v2 power on q quits", crashed, second}},
      {30,
       5,
       {"LEDs ●○●○●○   12.345s", "v2 power on q quits", "[lampPulser] third", crashed, second}},
      {29,
       5,
       {"LEDs ●○●○●○   12.345s", "v2 power on q quits", "[lampPulser] third",
        "!! zemra: \"lampPulser\" crashe", second}},
      {80, 3, {"LEDs ●○●○●○   12.345s", "v2 power on q quits", second}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderTerminalLines(state, c.columns, c.rows), c.lines) << c.columns << "x" << c.rows;
  }
}

TEST(TerminalRender, ShowsOnlyTheLastThreeProblemsAndCountsThemAll) {
  ViewState state(HeadLocators());
  for (int i = 1; i <= 5; ++i) {
    state.Apply(Status(1, RunStatus::Kind::Problem, "problem " + std::to_string(i)));
  }
  const std::vector<std::string> lines = RenderTerminalLines(state, 50, 30);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind(" Zemra  problem (5)  clock", 0), 0u) << lines[0];
  // The tail is the rule and three problems. At 50 columns the rule has 50 - 1 - 14 = 35 dashes,
  // since " problems (5) " is 14 characters long. The 5 counts the problems that came, not those
  // shown.
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{" problems (5) " + std::string(35, '-'), "!! problem 3",
                                            "!! problem 4", "!! problem 5"}));
}

TEST(TerminalRender, NoLineIsWiderThanTheScreenAtAnySize) {
  ViewState state = SampleState();
  // Longer than the widest screen tried, as is the problem line after it, so both must be cut at
  // each size that shows them.
  state.Apply(Console(20000, "obj", std::string(300, 'x').append("●")));
  state.Apply(Status(20000, RunStatus::Kind::Problem, std::string(200, 'p')));
  // The ranges cross 44 columns and 14 rows, so both the compact and the full form are checked.
  for (int columns = 1; columns <= 120; ++columns) {
    for (int rows = 1; rows <= 30; rows += 3) {
      const auto lines = RenderTerminalLines(state, columns, rows);
      EXPECT_LE(lines.size(), static_cast<size_t>(rows));
      for (const std::string& line : lines) {
        ASSERT_LE(Width(line), static_cast<size_t>(columns))
            << columns << "x" << rows << ": " << line;
      }
    }
  }
}

TEST(TerminalRender, ObjectTextCannotInjectEscapes) {
  ViewState state(HeadLocators());
  state.Apply(Console(1, "evil\x1b]0;title\a", "\x1b[2J\x1b[Hgone"));
  // The frame's own sequences are cursor home, clear to end of line and clear to end of screen.
  // None of them contains the two searched for below, so a match could come from the object's text
  // alone.
  const std::string frame = RenderTerminalFrame(state, 60, 16, false);
  EXPECT_EQ(frame.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(frame.find("\x1b]"), std::string::npos);
  // Escape and bell bytes turn into "?" in the object's name as well as in its text.
  EXPECT_NE(frame.find("[evil?]0;title?] ?[2J?[Hgone"), std::string::npos);
}

TEST(TerminalRender, FrameRedrawsInPlaceAndColoursOnlyTheLeds) {
  const ViewState state = SampleState();
  const std::string plain = RenderTerminalFrame(state, 60, 16, false);
  const std::vector<std::string> lines = RenderTerminalLines(state, 60, 16);
  // Built from RenderTerminalLines, so this part checks what the frame adds: cursor moves,
  // clearing, and line ends between rows but not after the last.
  std::string expected = "\x1b[H";
  for (size_t i = 0; i < lines.size(); ++i) {
    expected += lines[i] + "\x1b[K" + (i + 1 < lines.size() ? "\r\n" : "");
  }
  expected += "\x1b[J";
  EXPECT_EQ(plain, expected);

  const std::string colored = RenderTerminalFrame(state, 60, 16, true);
  size_t lit = 0;
  // Matches a symbol together with its colour and its reset, so a colour left switched on would
  // not be counted. Moving pos on by one keeps find from returning the same match again.
  for (size_t pos = 0; (pos = colored.find("\x1b[1;31m●\x1b[0m", pos)) != std::string::npos; ++pos)
    ++lit;
  size_t dark = 0;
  for (size_t pos = 0; (pos = colored.find("\x1b[2m○\x1b[0m", pos)) != std::string::npos; ++pos)
    ++dark;
  EXPECT_EQ(lit, 3u);
  EXPECT_EQ(dark, 3u);
}

// An odd count tests the uneven columns: seven LEDs make four rows, with e5 to e7 on the right and
// nothing beside e4.
TEST(TerminalRender, HeadDrawsEveryLedOfALargerRobot) {
  std::vector<std::string> names;
  for (int i = 1; i <= 7; ++i) names.push_back("PRM:/x:e" + std::to_string(i));
  ViewState state(names);
  // Index 6 is e7. It stands in the right column beside index 6 - 4 = 2, which is the third LED
  // row; those rows start at lines[4], so it is found in lines[6].
  state.Apply(Led(1, 6, 1));
  const auto lines = RenderTerminalLines(state, 60, 20);
  // The highest index read below is 7, so a shorter picture has to stop the test here.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[4], "   |   (○) e1                e5 (○)   |");
  EXPECT_EQ(lines[7], "   |   (○) e4                         |");
  EXPECT_EQ(lines[6], "   |   (○) e3                e7 (●)   |");
}

}  // namespace
}  // namespace zemra::view
