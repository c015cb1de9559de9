// StdoutCapture: while it lives, what the code writes to the standard output stream (std::cout)
// is kept instead of printed, so that a test can compare whole lines.
#pragma once

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace testkit {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Text() const { return captured_.str(); }
  // Complete lines, without their line ends; an unfinished last line is left out.
  std::vector<std::string> Lines() const;
  void Clear() { captured_.str(""); }

 private:
  std::ostringstream captured_;
  std::streambuf* saved_;
};

}  // namespace testkit
