// Line splitting and whole-file reading for the configuration parsers.
#include "host/sysobj/config/config_text.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zemra::config {

std::vector<std::string_view> LineWords(std::string_view line) {
  const size_t hash = line.find('#');
  // The cut needs no space before the hash, so "A B#C" gives the words A and B.
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> words;
  size_t pos = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (pos < line.size()) {
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    size_t end = pos;
    while (end < line.size() && !isSpace(line[end])) ++end;
    // Trailing white space leaves end equal to pos, and no empty word is added.
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

size_t FindBadByte(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    const auto byte = static_cast<unsigned char>(word[i]);
    // The range leaves out the space (0x20) and DEL (0x7f) as well.
    if (byte < 0x21 || byte > 0x7e) return i;
  }
  return std::string_view::npos;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(std::strerror(errno));
  }
  // The error text is already copied into the result, so close cannot change it through errno.
  Result<std::string> text = ReadWholeFile(fd);
  ::close(fd);
  return text;
}

Result<std::string> ReadWholeFile(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // The bytes gathered so far are the next offset, so a short read simply continues where it
    // stopped.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // Checked after each append, so text overshoots by at most one buffer; exactly 1048576 bytes
    // still pass.
    if (text.size() > kMaxConfigFileSize) {
      return Error("larger than " + std::to_string(kMaxConfigFileSize / 1024) + " KiB");
    }
  }
  return text;
}

}  // namespace zemra::config
