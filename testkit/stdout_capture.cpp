/*
 * Swaps the stream buffer of std::cout for a string buffer and splits the captured text into
 * lines.
 */
#include "testkit/stdout_capture.h"

#include <iostream>

namespace testkit {

StdoutCapture::StdoutCapture() : saved_(std::cout.rdbuf(captured_.rdbuf())) {}

// Must run before captured_ is destroyed, or std::cout would write into a dead buffer.
StdoutCapture::~StdoutCapture() { std::cout.rdbuf(saved_); }

std::vector<std::string> StdoutCapture::Lines() const {
  std::vector<std::string> lines;
  std::string text = captured_.str();
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testkit
