// Builds the terminal picture line by line; widths count code points, one column each.
#include "host/view/terminal_render.h"

#include <algorithm>

namespace zemra::view {
namespace {

// An array and not a pointer, because RenderTerminalFrame takes the symbol's byte length from
// sizeof: 3 bytes in UTF-8, without the final null.
constexpr const char kOn[] = "●";
constexpr const char kOff[] = "○";
// The LED rows do not use this constant: their inner width is 3 + 10 + 18 + 3 = 34, which is
// kHeadInner + 4. The top edge is 30 wide and the lines next to it 32, so a change here needs a
// matching change in the rows.
constexpr int kHeadInner = 30;  // columns inside the head's outline

std::string Repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "●" with its three bytes
// counts as one.
size_t CodePoints(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// Pads by code points, since padding by bytes would leave a line with symbols too short. Text that
// is already wide enough is not cut.
std::string PadTo(std::string text, size_t width) {
  const size_t have = CodePoints(text);
  if (have < width) text.append(width - have, ' ');
  return text;
}

std::string LedMark(const ViewState& state, size_t index) {
  return state.leds()[index] ? kOn : kOff;
}

std::string LedName(const ViewState& state, size_t index) {
  return SanitizeForTerminal(ShortLedName(state.ledNames()[index]));
}

std::string StatusLine(const ViewState& state) {
  std::string power = !state.powerKnown() ? "?" : state.powerOn() ? "on" : "off";
  return " Zemra  " + SanitizeForTerminal(state.Headline()) + "  clock " +
         FormatRunTime(state.nowNs()) + "  vectors " + std::to_string(state.vectorsPlayed()) +
         "  power " + power;
}

std::vector<std::string> Head(const ViewState& state) {
  const size_t count = state.leds().size();
  // Rounds up, so an odd LED goes to the left column. Seven LEDs give four rows: indices 0 to 3 on
  // the left, 4 to 6 on the right, and the last row's right side stays blank.
  const size_t rows = (count + 1) / 2;
  std::vector<std::string> lines;
  lines.push_back("     ." + Repeat("-", kHeadInner) + ".");
  lines.push_back("    /" + Repeat(" ", kHeadInner + 2) + "\\");
  for (size_t row = 0; row < rows; ++row) {
    // The mark takes 3 columns, the space 1 and the name at most 6, which makes 10. The right side
    // has the same limit, so the unsigned padding sum 8 + 10 - CodePoints(right) cannot go below
    // 8.
    std::string left = "(" + LedMark(state, row) + ") " + FitToColumns(LedName(state, row), 6);
    std::string right;
    if (row + rows < count) {
      right = FitToColumns(LedName(state, row + rows), 6) + " (" + LedMark(state, row + rows) + ")";
    }
    // Three columns of margin, two LED columns of ten, eight between.
    const std::string inner =
        "   " + PadTo(left, 10) + PadTo("", 8 + 10 - CodePoints(right)) + right + "   ";
    lines.push_back("   |" + inner + "|");
  }
  lines.push_back("    \\" + Repeat("_", kHeadInner + 2) + "/");
  return lines;
}

void AppendConsole(const ViewState& state, int room, int columns, std::vector<std::string>* lines) {
  // A negative room would turn into a huge count in the cast to size_t below.
  if (room <= 0) return;
  const auto& console = state.console();
  const size_t shown = std::min(console.size(), static_cast<size_t>(room));
  // Starts so that the newest lines are shown, oldest of them first: with 30 lines and room for 5
  // it runs from 25 to 29.
  for (size_t i = console.size() - shown; i < console.size(); ++i) {
    const std::string line =
        "[" + SanitizeForTerminal(console[i].object) + "] " + SanitizeForTerminal(console[i].text);
    lines->push_back(FitToColumns(line, columns));
  }
}

// How many problem lines to show in room rows: the last ones, at most kProblemRows, so that
// the console keeps some room.
constexpr size_t kProblemRows = 3;

size_t ProblemRows(const ViewState& state, int room) {
  if (room <= 0) return 0;
  return std::min({state.problems().size(), kProblemRows, static_cast<size_t>(room)});
}

void AppendProblems(const ViewState& state, size_t shown, int columns,
                    std::vector<std::string>* lines) {
  const auto& problems = state.problems();
  for (size_t i = problems.size() - shown; i < problems.size(); ++i) {
    lines->push_back(FitToColumns("!! " + problems[i], columns));
  }
}

}  // namespace

// Cuts at the first byte of the code point that no longer fits, so a multi-byte character is not
// split. "●ab" cut to 2 columns ends before byte 4 and gives "●a".
std::string FitToColumns(const std::string& text, int columns) {
  if (columns <= 0) return {};
  int seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] & 0xc0) != 0x80 && seen++ == columns) return text.substr(0, i);
  }
  return text;
}

std::vector<std::string> RenderTerminalLines(const ViewState& state, int columns, int rows) {
  std::vector<std::string> lines;
  if (columns <= 0 || rows <= 0) return lines;
  if (columns >= kFullColumns && rows >= kFullRows) {
    lines.push_back(FitToColumns(StatusLine(state), columns));
    lines.push_back(" q quits, space pauses, n frame, m message, + - pace");
    for (const std::string& line : Head(state)) lines.push_back(line);
    // The label is 9 columns wide, so the rule ends one column short of the screen's edge.
    lines.push_back(" console " + Repeat("-", columns - 10));
    // The problems go under the console, with a rule of their own, and take their rows first.
    const int room = rows - static_cast<int>(lines.size());
    // One row is kept for the rule above the problems. At 14 rows with six LEDs, 9 lines are
    // already used and 5 remain; two problems and their rule take 3, which leaves the console 2.
    const size_t problems = ProblemRows(state, room - 1);
    const int problemArea = problems == 0 ? 0 : static_cast<int>(problems) + 1;
    AppendConsole(state, room - problemArea, columns, &lines);
    if (problems > 0) {
      const std::string rule = " problems (" + std::to_string(state.problemCount()) + ") ";
      lines.push_back(rule + Repeat("-", columns - 1 - static_cast<int>(rule.size())));
      AppendProblems(state, problems, columns, &lines);
    }
  } else {
    std::string leds = "LEDs ";
    for (size_t i = 0; i < state.leds().size(); ++i) leds += LedMark(state, i);
    lines.push_back(FitToColumns(leds + " " + FormatRunTime(state.nowNs()), columns));
    if (rows >= 2) {
      std::string power = !state.powerKnown() ? "?" : state.powerOn() ? "on" : "off";
      lines.push_back(FitToColumns(
          "v" + std::to_string(state.vectorsPlayed()) + " power " + power + " q quits", columns));
    }
    const int room = rows - static_cast<int>(lines.size());
    // There is no rule here, so the problems may take the whole room. With 3 rows one is left
    // after the two fixed lines, and it goes to the newest problem.
    const size_t problems = ProblemRows(state, room);
    AppendConsole(state, room - static_cast<int>(problems), columns, &lines);
    AppendProblems(state, problems, columns, &lines);
  }
  // A head with many LEDs can be taller than the screen: 30 LEDs need 21 lines before the console,
  // and at 14 rows the excess is dropped here.
  if (lines.size() > static_cast<size_t>(rows)) lines.resize(static_cast<size_t>(rows));
  for (std::string& line : lines) line = FitToColumns(line, columns);
  return lines;
}

std::string RenderTerminalFrame(const ViewState& state, int columns, int rows, bool color,
                                bool ascii) {
  std::string frame = "\x1b[H";
  const std::string on = ascii ? "*" : kOn;
  const std::string off = ascii ? "." : kOff;
  const std::vector<std::string> lines = RenderTerminalLines(state, columns, rows);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // Symbols are replaced after the layout is done. That keeps the widths right, because * and .
    // take one column like the symbols and the colour codes take none.
    if (color || ascii) {
      std::string marked;
      for (size_t pos = 0; pos < line.size();) {
        if (line.compare(pos, sizeof kOn - 1, kOn) == 0) {
          marked += color ? "\x1b[1;31m" + on + "\x1b[0m" : on;
          pos += sizeof kOn - 1;
        } else if (line.compare(pos, sizeof kOff - 1, kOff) == 0) {
          marked += color ? "\x1b[2m" + off + "\x1b[0m" : off;
          pos += sizeof kOff - 1;
        } else {
          marked += line[pos++];
        }
      }
      line = marked;
    }
    frame += line + "\x1b[K";
    // No line end after the last row: it would scroll the screen by one.
    if (i + 1 < lines.size()) frame += "\r\n";
  }
  // Clears rows that a longer earlier frame left below this one.
  frame += "\x1b[J";
  return frame;
}

}  // namespace zemra::view
