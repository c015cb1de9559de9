#include "host/view/json_out.h"

#include <cerrno>

namespace zemra::view {

JsonOut::JsonOut(std::FILE* file) : file_(file) {
  // Every write already comes as a large block; a second buffer would only copy it again.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

JsonOut::~JsonOut() {
  Close();
}

// A file that refused bytes gets none after them: a hole inside it would read as a whole file.
void JsonOut::Emit(const char* bytes, size_t size) {
  if (error_ != 0) return;
  errno = 0;
  if (std::fwrite(bytes, 1, size, file_) != size) error_ = errno != 0 ? errno : EIO;
}

void JsonOut::PutPastRoom(std::string_view text) {
  Flush();
  if (text.size() > buffer_.size()) {
    Emit(text.data(), text.size());
    return;
  }
  std::memcpy(buffer_.data(), text.data(), text.size());
  used_ = text.size();
}

void JsonOut::Put(Microseconds time) {
  Put(time.ns / 1000);
  const auto fraction = static_cast<uint32_t>(time.ns % 1000);
  if (fraction == 0) return;
  const char digits[] = {'.', static_cast<char>('0' + fraction / 100),
                         static_cast<char>('0' + fraction / 10 % 10),
                         static_cast<char>('0' + fraction % 10)};
  size_t length = sizeof digits;
  while (digits[length - 1] == '0') --length;
  Put(std::string_view(digits, length));
}

void JsonOut::Flush() {
  if (used_ != 0) Emit(buffer_.data(), used_);
  used_ = 0;
}

int JsonOut::Close() {
  if (file_ == nullptr) return error_;
  Flush();
  errno = 0;
  if (std::fclose(file_) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
  file_ = nullptr;
  return error_;
}

}  // namespace zemra::view
