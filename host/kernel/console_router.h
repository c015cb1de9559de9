// Turns one object's raw console bytes (its standard output, standard error and console
// trap, all on one pipe) into lines with the object's name in front, and keeps the raw bytes
// in <logDir>/<name>.log when a log folder is given. A last line without its end is flushed
// when the object ends.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace zemra::kernel {

class ConsoleRouter {
 public:
  using LineSink = std::function<void(const std::string& object, const std::string& text)>;

  ConsoleRouter(std::string object, const std::string& logDir, LineSink sink);
  ~ConsoleRouter();
  ConsoleRouter(const ConsoleRouter&) = delete;
  ConsoleRouter& operator=(const ConsoleRouter&) = delete;

  void Feed(std::string_view bytes);
  void Flush();

 private:
  std::string object_;
  LineSink sink_;
  std::string partial_;
  std::FILE* log_ = nullptr;
};

}  // namespace zemra::kernel
