/*
 * Refills a line buffer from the kernel's console once the previous line has been handed out, then
 * serves it by position, one character per call.
 */
#include "libc_binding/console_input.h"

#include "runtime/kernel.h"

namespace {
constexpr char kBackspace = 8;
constexpr char kNewline = 10;
}  // namespace

int ConsoleInput::ReadByte(char* out) {
  if (consoleReadPos >= consoleFill) {
    consoleReadPos = 0;
    consoleFill = 0;
    while (consoleFill < kConsoleLineBytes) {
      if (ConsoleRead(&consoleLine[consoleFill]) <= 0) break;
      char stored = consoleLine[consoleFill];
      if (stored == kBackspace) {
        // On an empty line the index must stay at 0, or the next character would land before the
        // array.
        if (consoleFill > 0) --consoleFill;
        continue;
      }
      ++consoleFill;
      if (stored == kNewline) break;
    }
    if (consoleFill == 0) return 0;
  }
  *out = consoleLine[consoleReadPos++];
  return 1;
}
