#include "host/view/json_out.h"

namespace zemra::view {

JsonOut::JsonOut(std::FILE* file) : file_(file) {
  // Every write already comes as a large block; a second buffer would only copy it again.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

JsonOut::~JsonOut() {
  Close();
}

void JsonOut::PutPastRoom(std::string_view text) {
  Flush();
  if (text.size() > buffer_.size()) {
    std::fwrite(text.data(), 1, text.size(), file_);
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
  if (used_ != 0) std::fwrite(buffer_.data(), 1, used_, file_);
  used_ = 0;
}

void JsonOut::Close() {
  if (file_ == nullptr) return;
  Flush();
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace zemra::view
