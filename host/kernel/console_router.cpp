/*
 * Writes incoming bytes raw to the log, then gathers them in partial_, from which complete lines
 * go to the sink and the rest waits for the next Feed or Flush.
 */
#include "host/kernel/console_router.h"

namespace zemra::kernel {

ConsoleRouter::ConsoleRouter(std::string object, const std::string& logDir, LineSink sink)
    : object_(std::move(object)), sink_(std::move(sink)) {
  // The "e" closes the log on exec, so started programs do not inherit it.
  if (!logDir.empty()) log_ = std::fopen((logDir + "/" + object_ + ".log").c_str(), "we");
}

ConsoleRouter::~ConsoleRouter() {
  Flush();
  if (log_ != nullptr) std::fclose(log_);
}

void ConsoleRouter::Feed(std::string_view bytes) {
  if (log_ != nullptr) {
    std::fwrite(bytes.data(), 1, bytes.size(), log_);
    std::fflush(log_);
  }
  partial_.append(bytes);
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    sink_(object_, partial_.substr(start, end - start));
  }
  // After "ab\ncd", "ab" has gone out, start is 3 and "cd" stays.
  partial_.erase(0, start);
}

void ConsoleRouter::Flush() {
  if (partial_.empty()) return;
  sink_(object_, partial_);
  partial_.clear();
}

}  // namespace zemra::kernel
