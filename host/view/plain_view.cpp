// Writes the plain lines; LED events of one time are held and merged into one line.
#include "host/view/plain_view.h"

#include <type_traits>

namespace zemra::view {

// printed_ starts as a copy of the initial LED state, so a first change that leaves that state as
// it was prints nothing. It is built from state_, which therefore has to be declared before it.
PlainView::PlainView(std::ostream& out, std::vector<std::string> ledNames, bool ascii, Lines lines)
    : out_(out),
      ascii_(ascii),
      lines_(lines),
      state_(std::move(ledNames), 0),
      printed_(state_.leds()) {}

void PlainView::FlushLeds() {
  if (!ledsPending_) return;
  ledsPending_ = false;
  // Only the net result counts: an LED switched on and off again at 100 ms equals what was last
  // printed, and no line is written.
  if (state_.leds() == printed_) return;
  printed_ = state_.leds();
  std::string line = FormatRunTime(pendingTimeNs_) + "  LEDs ";
  for (bool on : printed_) line += ascii_ ? (on ? "*" : ".") : (on ? "●" : "○");
  out_ << line << '\n';
}

void PlainView::OnEvent(const ViewEvent& event) {
  // With ConsoleOnly, LED events stop here, so none is ever pending and the FlushLeds calls in
  // Flush and Finish write nothing.
  if (lines_ == Lines::ConsoleOnly && !std::holds_alternative<ConsoleLine>(event.what)) return;
  const bool isLed = std::holds_alternative<LedChange>(event.what);
  // This must come before Apply: with LEDs held for 512 ms and a change arriving at 1024 ms,
  // applying first would print the new state under the old time.
  if (ledsPending_ && (!isLed || event.timeNs != pendingTimeNs_)) FlushLeds();
  state_.Apply(event);
  std::visit(
      [&](const auto& what) {
        using T = std::decay_t<decltype(what)>;
        const std::string time = FormatRunTime(event.timeNs);
        if constexpr (std::is_same_v<T, LedChange>) {
          // The line waits, because more LEDs of the same time may follow.
          ledsPending_ = true;
          pendingTimeNs_ = event.timeNs;
        } else if constexpr (std::is_same_v<T, PowerChange>) {
          out_ << time << "  power " << (what.on ? "on" : "off") << '\n';
        } else if constexpr (std::is_same_v<T, ConsoleLine>) {
          out_ << time << "  [" << SanitizeForTerminal(what.object) << "] "
               << SanitizeForTerminal(what.text) << '\n';
        } else if constexpr (std::is_same_v<T, RunStatus>) {
          if (what.kind == RunStatus::Kind::Problem) {
            out_ << time << "  !! " << SanitizeForTerminal(what.text) << '\n';
          } else {
            out_ << time << "  -- " << RunStatusText(what) << '\n';
          }
        }
      },
      event.what);
  // A reader tailing a pipe sees each LED line when the next event comes, not at the end.
  if (!isLed) out_.flush();
}

void PlainView::Flush() {
  FlushLeds();
  out_.flush();
}

void PlainView::Finish(uint64_t endTimeNs) {
  FlushLeds();
  if (lines_ == Lines::ConsoleOnly) {
    out_.flush();
    return;
  }
  out_ << FormatRunTime(endTimeNs) << "  -- end of run\n";
  out_.flush();
}

}  // namespace zemra::view
