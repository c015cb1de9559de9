// The buffer is cleaned as the next message is placed, not after each entry: the bytes the new
// message covers are written anyway, so only those behind it that the last one (its tail
// included, which its handler may have written) reached are zeroed, in one pass.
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
  const size_t words = WordsFor(size);
  if (words_.size() < words) words_.resize(words, 0);
  // From the word the message ends in: its bytes before the end are written after this.
  const size_t from = size / 8;
  if (dirtyWords_ > from) std::memset(words_.data() + from, 0, (dirtyWords_ - from) * 8);
  dirtyWords_ = words;
  size_ = size;
  return reinterpret_cast<uint8_t*>(words_.data());
}

}  // namespace zemra::objhost
