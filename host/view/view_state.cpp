// Folds events into the view state, and the text helpers the views share.
#include "host/view/view_state.h"

#include <cstdio>
#include <type_traits>

namespace zemra::view {

// leds_ takes its size from the member, since the parameter has been moved from; ledNames_ must
// stay declared before it.
ViewState::ViewState(std::vector<std::string> ledNames, size_t keptLines)
    : ledNames_(std::move(ledNames)), leds_(ledNames_.size(), false), keptLines_(keptLines) {}

bool ViewState::Apply(const ViewEvent& event) {
  // The clock only moves forward. An event with an older time is still applied below, but leaves
  // nowNs_ as it is.
  if (event.timeNs > nowNs_) nowNs_ = event.timeNs;
  return std::visit(
      [this](const auto& what) -> bool {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, LedChange>) {
          if (what.index < 0 || static_cast<size_t>(what.index) >= leds_.size()) return false;
          const bool on = what.value != 0;
          // What counts is on or off, not the number: 7 followed by 1 is no change.
          if (leds_[static_cast<size_t>(what.index)] == on) return false;
          leds_[static_cast<size_t>(what.index)] = on;
          return true;
        } else if constexpr (std::is_same_v<T, PowerChange>) {
          powerKnown_ = true;
          powerOn_ = what.on;
          return false;
        } else if constexpr (std::is_same_v<T, VectorPlayed>) {
          vectorsPlayed_ = what.count;
          return false;
        } else if constexpr (std::is_same_v<T, ConsoleLine>) {
          // Needed before the size check: with a limit of 0 the empty queue would count as full,
          // and pop_front on an empty deque is undefined.
          if (keptLines_ == 0) return false;
          if (console_.size() == keptLines_) console_.pop_front();
          // Kept as written; unlike a problem line, it is not passed through SanitizeForTerminal
          // here.
          console_.push_back(ConsoleEntry{what.object, what.text});
          return false;
        } else if constexpr (std::is_same_v<T, RunStatus>) {
          if (what.kind != RunStatus::Kind::Problem) {
            status_ = RunStatusText(what);
            return false;
          }
          // Counted before the limit is looked at, so the count includes problems whose lines were
          // dropped or never kept.
          ++problemCount_;
          if (keptLines_ == 0) return false;
          if (problems_.size() == keptLines_) problems_.pop_front();
          problems_.push_back(SanitizeForTerminal(what.text));
          return false;
        } else {
          return false;  // an object's state is the dashboard's; no LED changes
        }
      },
      event.what);
}

// Once a problem has come, later progress changes status_ but no longer shows here, as
// problemCount_ never goes down.
std::string ViewState::Headline() const {
  if (problemCount_ == 0) return status_;
  return "problem (" + std::to_string(problemCount_) + ")";
}

std::string ShortLedName(const std::string& locator) {
  const size_t colon = locator.rfind(':');
  // A locator that ends in ':' would give an empty name, so it is returned whole.
  if (colon == std::string::npos || colon + 1 == locator.size()) return locator;
  return locator.substr(colon + 1);
}

const char* RunStatusWord(RunStatus::Kind kind) {
  switch (kind) {
    case RunStatus::Kind::Booted:
      return "booted";
    case RunStatus::Kind::Started:
      return "started";
    case RunStatus::Kind::Paused:
      return "paused";
    case RunStatus::Kind::Resumed:
      return "running";
    case RunStatus::Kind::Stopping:
      return "stopping";
    case RunStatus::Kind::Stopped:
      return "stopped";
    case RunStatus::Kind::Problem:
      return "problem";
  }
  return "unknown";
}

std::string RunStatusText(const RunStatus& status) {
  std::string text = RunStatusWord(status.kind);
  if (!status.text.empty() && status.text != text) text += ": " + SanitizeForTerminal(status.text);
  return text;
}

// Four places for the seconds, the point, three digits and the "s" make nine columns. Even the
// largest uint64_t gives 11 digits of seconds, 16 characters in all, which fits the buffer.
std::string FormatRunTime(uint64_t timeNs) {
  char text[32];
  const uint64_t ms = timeNs / 1000000;
  std::snprintf(text, sizeof text, "%4llu.%03llus", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return text;
}

std::string SanitizeForTerminal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a byte such as 0xc3 would be negative and be taken for a control byte
    // below.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      out += ' ';
      ++i;
      continue;
    }
    if (byte < 0x20 || byte == 0x7f) {
      out += '?';
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // A well-formed multi-byte sequence passes whole; anything else is one '?' per byte.
    size_t length = 0;
    uint32_t codePoint = 0;
    // The lead byte tells the length and gives the top bits. A stray continuation byte, or 0xf8
    // and above, matches no case and leaves length at 0.
    if ((byte & 0xe0) == 0xc0) {
      length = 2;
      codePoint = byte & 0x1f;
    } else if ((byte & 0xf0) == 0xe0) {
      length = 3;
      codePoint = byte & 0x0f;
    } else if ((byte & 0xf8) == 0xf0) {
      length = 4;
      codePoint = byte & 0x07;
    }
    // Checks the length before any following byte is read, so a sequence cut off by the end of the
    // text is refused.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      // Each following byte adds six bits: c3 a9 gives 0x03, then (0x03 << 6) | 0x29 = 0xe9.
      codePoint = (codePoint << 6) | (next & 0x3f);
    }
    // The smallest code point that needs each length, indexed by length. It refuses overlong
    // forms: c0 af decodes to 0x2f, below 0x80.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // C1 controls (U+0080 to U+009F) act as escapes on some terminals.
    valid = valid && codePoint >= smallest[length] && codePoint <= 0x10ffff &&
            !(codePoint >= 0xd800 && codePoint <= 0xdfff) &&
            !(codePoint >= 0x80 && codePoint < 0xa0);
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      out += '?';
      // Moves on by one byte only, so the next byte is judged afresh and valid text after a broken
      // sequence is kept.
      ++i;
    }
  }
  return out;
}

}  // namespace zemra::view
