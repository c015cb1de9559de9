// A JSON file written piece by piece into one buffer of its own that goes to the file in large
// writes, so that writing an event costs no allocation and no call into stdio per field.
// Integers are written by std::to_chars; times as exact decimal microseconds from integer
// nanoseconds, with no double on the way. The caller writes valid JSON; nothing is escaped
// here (json_names.h quotes names).
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zemra::view {

// A time written as microseconds: "1234.567" for 1'234'567 ns, "10" for 10'000 ns.
struct Microseconds {
  uint64_t ns;
};

class JsonOut {
 public:
  // Takes the file; Close (or the destructor) flushes and closes it.
  explicit JsonOut(std::FILE* file);
  ~JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // Each piece in turn: text as it is, integers and Microseconds as numbers.
  // REQUIRES: IsOpen().
  template <typename... Pieces>
  void Write(const Pieces&... pieces) {
    (Put(pieces), ...);
  }
  // 0, or the errno of the first write that failed: what came after it was dropped.
  int Close();

 private:
  // The longest integer: 20 digits, or 19 and a sign.
  static constexpr size_t kNumberRoom = 32;

  // Inline, so that the text of each event goes in by copies of sizes known when compiled.
  void Put(std::string_view text) {
    if (buffer_.size() - used_ < text.size()) return PutPastRoom(text);
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void PutPastRoom(std::string_view text);
  template <std::integral Number>
  void Put(Number value) {
    if (buffer_.size() - used_ < kNumberRoom) Flush();
    used_ = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value).ptr -
            buffer_.data();
  }
  void Put(Microseconds time);
  void Flush();

  void Emit(const char* bytes, size_t size);

  std::FILE* file_;
  int error_ = 0;
  size_t used_ = 0;
  std::array<char, 64 * 1024> buffer_;
};

}  // namespace zemra::view
