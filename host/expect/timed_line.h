// A line in the plain view's form, "   1.024s  LEDs ○●○○●●": the run's time and the text after
// it. Expectation files are written in this form, and the run's lines are read back in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zemra::expect {

struct TimedLine {
  uint64_t timeNs;
  std::string text;  // without the spaces around it
};

// The time (seconds, or with an "ms" unit) and the text, or none when the line does not start
// with a time followed by a space.
std::optional<TimedLine> ParseTimedLine(std::string_view line);

}  // namespace zemra::expect
