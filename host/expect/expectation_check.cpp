/*
 * Matches each line of a run against the expectations not yet met, by text and by time. A verdict
 * starts unmet and, once met, stays so; until then it keeps the nearest line of the same kind,
 * which UnmetLine quotes. One line may meet several expectations.
 */
#include "host/expect/expectation_check.h"

#include "host/base/decimal_text.h"

namespace zemra::expect {
namespace {

// The first word, or the whole text when it has no space.
std::string_view Kind(std::string_view text) {
  return text.substr(0, text.find(' '));
}

// Subtracts the smaller, as unsigned values would wrap below zero.
uint64_t Distance(uint64_t a, uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

ExpectationCheck::ExpectationCheck(std::vector<Expectation> expectations, uint64_t toleranceNs)
    : toleranceNs_(toleranceNs) {
  for (Expectation& e : expectations) verdicts_.push_back({std::move(e), false, std::nullopt});
}

void ExpectationCheck::OnLine(const TimedLine& line) {
  // The plain view writes whole milliseconds.
  const uint64_t seenMs = line.timeNs / 1'000'000;
  for (Verdict& v : verdicts_) {
    if (v.met) continue;
    const uint64_t wantNs = v.expected.line.timeNs;
    if (line.text == v.expected.line.text &&
        (toleranceNs_ == 0 ? seenMs == wantNs / 1'000'000
                           : Distance(line.timeNs, wantNs) <= toleranceNs_)) {
      v.met = true;
      v.seen.reset();
      continue;
    }
    if (Kind(line.text) != Kind(v.expected.line.text)) continue;
    // On a tie the line seen first is kept.
    if (!v.seen || Distance(line.timeNs, wantNs) < Distance(v.seen->timeNs, wantNs)) v.seen = line;
  }
}

std::vector<Verdict> ExpectationCheck::Verdicts() const {
  return verdicts_;
}

std::string UnmetLine(const Verdict& v) {
  std::string line =
      "zemra: expected at " + SecondsText(v.expected.line.timeNs) + ": " + v.expected.line.text;
  if (!v.seen) return line + "; seen: no such line";
  return line + "; seen: " + v.seen->text + " at " + SecondsText(v.seen->timeNs);
}

}  // namespace zemra::expect
