// The message buffer grows to the largest message seen and stays zero outside the message.
#include "host/objhost/message_buffer.h"

#include <cstring>

#include "runtime/kernel_abi.h"

namespace zemra::objhost {
namespace {

size_t WordsFor(uint32_t size) {
  return (size_t{size} + kDeliveryTail + 7) / 8;
}

}  // namespace

uint8_t* MessageBuffer::Place(uint32_t size) {
  if (words_.size() < WordsFor(size)) words_.resize(WordsFor(size), 0);
  size_ = size;
  return reinterpret_cast<uint8_t*>(words_.data());
}

void MessageBuffer::Clear() {
  const size_t words = WordsFor(size_) < words_.size() ? WordsFor(size_) : words_.size();
  if (words != 0) std::memset(words_.data(), 0, words * 8);
  size_ = 0;
}

}  // namespace zemra::objhost
