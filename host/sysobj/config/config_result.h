// The result of reading a configuration file: the value, or one error that names the file and
// the line. Parsers hand these back instead of throwing; a caller prints Text() as it is.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zemra::config {

struct ConfigError {
  std::string file;
  int line = 0;  // 1-based; 0 when the error is about the file as a whole
  std::string message;

  // "FILE:LINE: MESSAGE", or "FILE: MESSAGE" when no line is meant.
  std::string Text() const {
    if (line == 0) return file + ": " + message;
    return file + ":" + std::to_string(line) + ": " + message;
  }
};

template <typename T>
class ConfigResult {
 public:
  ConfigResult(T value) : value_(std::move(value)) {}
  ConfigResult(ConfigError error) : error_(std::move(error)) {}

  bool ok() const { return value_.has_value(); }
  // REQUIRES: ok().
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // REQUIRES: !ok().
  const ConfigError& error() const { return error_; }

 private:
  std::optional<T> value_;
  ConfigError error_;
};

}  // namespace zemra::config
