// What a live view shows at one moment, built up from the events as they come: the LEDs, the
// run's clock, the vectors played, the power state, the last console lines, the run's last
// status and its problems so far. The terminal and web views draw from it; it does no I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/view/view_event.h"

namespace zemra::view {

struct ConsoleEntry {
  std::string object;
  std::string text;
};

class ViewState {
 public:
  // ledNames: the LEDs' locators in index order. keptLines: how many console lines to keep.
  explicit ViewState(std::vector<std::string> ledNames, size_t keptLines = 200);

  // Returns whether something an LED shows changed. An LED index outside ledNames is ignored.
  bool Apply(const ViewEvent& event);

  const std::vector<std::string>& ledNames() const { return ledNames_; }
  const std::vector<bool>& leds() const { return leds_; }
  uint64_t nowNs() const { return nowNs_; }
  uint64_t vectorsPlayed() const { return vectorsPlayed_; }
  bool powerKnown() const { return powerKnown_; }
  bool powerOn() const { return powerOn_; }
  const std::deque<ConsoleEntry>& console() const { return console_; }
  // The run's progress ("started", "stopping", ...); a problem does not change it.
  const std::string& status() const { return status_; }
  void SetStatus(std::string text) { status_ = std::move(text); }
  // The last problem lines (as many as console lines are kept), made safe for a terminal, and
  // how many came in all.
  const std::deque<std::string>& problems() const { return problems_; }
  uint64_t problemCount() const { return problemCount_; }
  // What a view's status shows: "problem (N)" once a problem came, else status().
  std::string Headline() const;

 private:
  std::vector<std::string> ledNames_;
  std::vector<bool> leds_;
  size_t keptLines_;
  uint64_t nowNs_ = 0;
  uint64_t vectorsPlayed_ = 0;
  bool powerKnown_ = false;
  bool powerOn_ = false;
  std::deque<ConsoleEntry> console_;
  std::string status_ = "booting";
  std::deque<std::string> problems_;
  uint64_t problemCount_ = 0;
};

// The short name an LED is drawn with: what follows the locator's last ':' ("l1" for
// "PRM:/r1/c1/c2/c3/l1-LED2:l1"), or the whole locator when it has none.
std::string ShortLedName(const std::string& locator);

// "booted", "started", ... for a run status kind.
const char* RunStatusWord(RunStatus::Kind kind);

// The kind's word, then ": " and the text when there is one that does not just repeat the
// word: "started", "problem: lampPulser crashed". Made safe for a terminal.
std::string RunStatusText(const RunStatus& status);

// Seconds with three decimals (milliseconds cut, not rounded), at least nine columns wide:
// "   0.512s".
std::string FormatRunTime(uint64_t timeNs);

// Text from another object made safe to print on a terminal: control bytes (escape sequences
// included) and invalid UTF-8 become '?', so no object can move the cursor or recolour the screen.
std::string SanitizeForTerminal(const std::string& text);

}  // namespace zemra::view
