// ConsoleInput: the console's line-edited input. A line is read from the kernel's console one
// character at a time (up to a newline, which stays in the line, the end of input, or 256
// characters; a backspace removes itself and the character before it) and then handed out
// one character per call.
#pragma once

#include <cstdint>

inline constexpr int32_t kConsoleLineBytes = 256;

class ConsoleInput {
 public:
  // Stores the next character at *out and returns 1, or returns 0 when no line could be read.
  // REQUIRES: out not null.
  int ReadByte(char* out);

 private:
  char consoleLine[kConsoleLineBytes] = {};
  int32_t consoleFill = 0;
  int32_t consoleReadPos = 0;
};
