// The terminal view's picture: a pure function from a ViewState and a screen size to the text
// on the screen, so that what the view draws can be tested without a terminal.
//
// On a screen of at least kFullColumns x kFullRows: a status line (run status, clock, vectors
// played, power), the robot's head with its LEDs in two columns (● on, ○ off, each with its
// short name), and below it the console area with the last lines that fit. Once a problem came,
// the status says "problem (N)" and the last problems (at most three) stand under the console
// behind a rule of their own, each as "!! LINE"; they take their rows before the console does.
// On a smaller screen: one line with the LEDs and the clock, one with the counts, console lines
// in what is left, and the last problem lines at the bottom. No line is wider than the screen;
// text from objects is made safe first.
#pragma once

#include <string>
#include <vector>

#include "host/view/view_state.h"

namespace zemra::view {

inline constexpr int kFullColumns = 44;
inline constexpr int kFullRows = 14;

// At most rows lines, each at most columns characters wide (one column per code point).
std::vector<std::string> RenderTerminalLines(const ViewState& state, int columns, int rows);

// The lines as one redraw in place: cursor home, each line followed by clear-to-end-of-line,
// then clear-to-end-of-screen. With color, lit LEDs are drawn bright and dark ones dim; with
// ascii, as * and . (one column each, like the symbols).
std::string RenderTerminalFrame(const ViewState& state, int columns, int rows, bool color,
                                bool ascii = false);

// text cut to at most columns code points.
std::string FitToColumns(const std::string& text, int columns);

}  // namespace zemra::view
