/*
 * Forwards each view call to its own plain view, which writes into a string stream, then takes the
 * complete lines out, parses them and gives those that start with a time to the callback.
 */
#include "host/expect/plain_line_tap.h"

namespace zemra::expect {

PlainLineTap::PlainLineTap(std::vector<std::string> ledNames, OnLine onLine)
    : plain_(written_, std::move(ledNames)), onLine_(std::move(onLine)) {}

void PlainLineTap::OnEvent(const view::ViewEvent& event) {
  plain_.OnEvent(event);
  HandOut();
}

void PlainLineTap::Flush() {
  plain_.Flush();
  HandOut();
}

void PlainLineTap::Finish(uint64_t endTimeNs) {
  plain_.Finish(endTimeNs);
  HandOut();
}

void PlainLineTap::HandOut() {
  std::string text = written_.str();
  const size_t complete = text.rfind('\n');
  if (complete == std::string::npos) return;
  written_.str(text.substr(complete + 1));
  // Replacing the string puts the write position at its start, so without this seek the next
  // output would overwrite the unfinished line just kept.
  written_.seekp(0, std::ios::end);
  size_t at = 0;
  while (at <= complete) {
    const size_t end = text.find('\n', at);
    std::optional<TimedLine> line = ParseTimedLine(std::string_view(text).substr(at, end - at));
    if (line) onLine_(*line);
    at = end + 1;
  }
}

}  // namespace zemra::expect
