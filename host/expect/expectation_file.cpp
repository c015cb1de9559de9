/*
 * Cuts an expectation text into lines and parses each into an expectation that keeps its line
 * number, stopping at the first one that is not TIME TEXT; the path form loads the whole file and
 * hands it on.
 */
#include "host/expect/expectation_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zemra::expect {

Result<std::vector<Expectation>> ParseExpectations(std::string_view text,
                                                   const std::string& fileName) {
  std::vector<Expectation> expectations;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline still counts: substr takes the rest and the emptied text ends
    // the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    // Skipped lines are already counted, so after a comment and a blank line the next expectation
    // is number 3.
    if (first == std::string_view::npos || line[first] == '#') continue;
    std::optional<TimedLine> timed = ParseTimedLine(line);
    if (!timed) return Error(fileName, number, "not TIME TEXT (e.g. 1.024s LEDs ○●○○●●)");
    expectations.push_back({std::move(*timed), number});
  }
  return expectations;
}

Result<std::vector<Expectation>> ReadExpectations(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path, 0, std::string("cannot read: ") + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return ParseExpectations(text.str(), path);
}

}  // namespace zemra::expect
