// Line handling shared by the configuration parsers: splitting a file's text into lines,
// dropping `#` comments, splitting words, and reading a whole file into memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/base/result.h"

namespace zemra::config {

// A line's words with its comment (from `#` to the end) cut off. A trailing carriage return
// counts as white space, so files written on other systems read the same.
std::vector<std::string_view> LineWords(std::string_view line);

// Calls visit(lineNumber, line) for every line of text; the last line needs no line end.
// Stops at the first visit that returns false, and returns that line's number (0 if none).
template <typename Visit>
int ForEachLine(std::string_view text, Visit visit) {
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!visit(number, line)) return number;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}

// The first byte in word that no service name or locator may hold (a control character or a
// byte outside printable ASCII), or npos.
size_t FindBadByte(std::string_view word);

// Configuration files are small; anything larger (or endless, like a device) is refused
// before it fills the memory.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// The whole file, or an error that says what the system said or names the size limit (the
// caller names the file).
Result<std::string> ReadWholeFile(const std::string& path);
// The same from an open descriptor, read from its start whatever its offset, which stays.
Result<std::string> ReadWholeFile(int fd);

}  // namespace zemra::config
