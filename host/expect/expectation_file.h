// --expect FILE: lines in the plain view's form ("1.024s LEDs ○●○○●●", "0.600s [lampPulser]
// text") that the run must show at those times; blank lines and lines starting with # are
// left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/base/result.h"
#include "host/expect/timed_line.h"

namespace zemra::expect {

struct Expectation {
  TimedLine line;
  int lineNumber;  // in the file
};

// fileName only labels errors ("FILE:LINE: ...").
Result<std::vector<Expectation>> ParseExpectations(std::string_view text,
                                                   const std::string& fileName);
Result<std::vector<Expectation>> ReadExpectations(const std::string& path);

}  // namespace zemra::expect
