// Whether the run showed each expected line: a line of the same text at the expected time,
// exactly (to the plain view's millisecond) in virtual time, within the tolerance either way
// in real time. What was seen instead is the line of the same kind (the same first word:
// "LEDs", "power", "[object]") nearest to the expected time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/expect/expectation_file.h"
#include "host/expect/timed_line.h"

namespace zemra::expect {

inline constexpr uint64_t kDefaultToleranceNs = 20'000'000;

struct Verdict {
  Expectation expected;
  bool met = false;
  std::optional<TimedLine> seen;  // unmet: the nearest line of its kind, if any
};

class ExpectationCheck {
 public:
  // toleranceNs: 0 in virtual time.
  ExpectationCheck(std::vector<Expectation> expectations, uint64_t toleranceNs);

  void OnLine(const TimedLine& line);
  std::vector<Verdict> Verdicts() const;

 private:
  uint64_t toleranceNs_;
  std::vector<Verdict> verdicts_;
};

// "zemra: expected at 1.024s: LEDs ○●○○●●; seen: LEDs ●○○●○○ at 1.024s" (or "seen: no such
// line"), for an unmet verdict.
std::string UnmetLine(const Verdict& verdict);

}  // namespace zemra::expect
