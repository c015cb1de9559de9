// The buffer in which a delivered message sits while its entry runs: 8-byte aligned, and zero
// for at least kDeliveryTail bytes behind the message, so that a handler that reads a field
// past a short message reads zero, never another message's bytes. It is the host's own memory:
// what a direct sender scribbles on its ring afterwards changes nothing here. One per host
// (one message runs at a time), kept from message to message so that no message allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zemra::objhost {

class MessageBuffer {
 public:
  // Room for a message of `size` bytes, to be written in full before the entry runs; the
  // bytes behind it are zero, whatever the message before it or its handler left there.
  uint8_t* Place(uint32_t size);
  const void* data() const { return words_.data(); }
  uint32_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  uint32_t size_ = 0;
  // Words from here on are zero: beyond the last message and its tail nothing was written.
  size_t dirtyWords_ = 0;
};

}  // namespace zemra::objhost
