/*
 * Splits a line at its first space or tab into a time, turned into whole nanoseconds, and the
 * trimmed text after it; a line that does not fit gives nullopt.
 */
#include "host/expect/timed_line.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace zemra::expect {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<TimedLine> ParseTimedLine(std::string_view line) {
  line = Trim(line);
  const size_t space = line.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view time = line.substr(0, space);
  double scale = 0;
  // Tested before the plain "s", which also ends "5ms" and would leave "5m" to be refused below.
  if (time.size() > 2 && time.substr(time.size() - 2) == "ms") {
    scale = 1e6;
    time.remove_suffix(2);
  } else if (time.size() > 1 && time.back() == 's') {
    scale = 1e9;
    time.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  // Keeps out the signs, exponents, hex, inf and nan that strtod would accept.
  if (time.empty() || time.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string number(time);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // "1.2.3" passes the character check, but strtod stops at the second point, so *end is not the
  // terminator.
  if (*end != '\0' || !std::isfinite(value) || value * scale >= 1.8e19) return std::nullopt;
  const std::string_view text = Trim(line.substr(space));
  if (text.empty()) return std::nullopt;
  // A decimal such as 1.024 has no exact double; rounding avoids a result one nanosecond short.
  return TimedLine{static_cast<uint64_t>(std::llround(value * scale)), std::string(text)};
}

}  // namespace zemra::expect
