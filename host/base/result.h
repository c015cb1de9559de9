// How host code reports a failure: a function that may fail returns Result<T>, the value or
// one Error, and Status (Result<void>) when there is no value. No exceptions cross a host
// interface. An Error is a line for the user; errors about a file carry the file and the line,
// and Text() writes them as "FILE:LINE: MESSAGE", which callers print as it is.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zemra {

struct Error {
  Error() = default;
  explicit Error(std::string what) : message(std::move(what)) {}
  Error(std::string fileName, int lineNumber, std::string what)
      : file(std::move(fileName)), line(lineNumber), message(std::move(what)) {}

  std::string file;  // empty when the error is not about a file
  int line = 0;      // 1-based; 0 when the error is about the file as a whole
  std::string message;

  // "FILE:LINE: MESSAGE", "FILE: MESSAGE" without a line, or MESSAGE without a file.
  std::string Text() const {
    if (file.empty()) return message;
    if (line == 0) return file + ": " + message;
    return file + ":" + std::to_string(line) + ": " + message;
  }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  // REQUIRES: ok().
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  // REQUIRES: !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace zemra
