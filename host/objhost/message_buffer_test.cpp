#include "host/objhost/message_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/kernel_abi.h"

namespace zemra::objhost {
namespace {

// Bytes of the buffer from `from` on that are not zero.
size_t NonZeroFrom(const MessageBuffer& buffer, uint32_t from, uint32_t to) {
  const auto* bytes = static_cast<const uint8_t*>(buffer.data());
  size_t count = 0;
  for (uint32_t i = from; i < to; ++i) count += bytes[i] != 0;
  return count;
}

// Each message sits at an 8-byte boundary with zero behind it for the delivery tail, whatever
// longer message came before it and whatever its handler wrote in its own bytes and tail.
TEST(MessageBufferTest, BehindEachMessageLiesZeroWhateverCameBefore) {
  MessageBuffer buffer;
  struct Case {
    uint32_t size;
    uint8_t fill;
  } cases[] = {{0, 0}, {24, 0x11}, {4000, 0x22}, {3, 0x33}, {4000, 0x44}, {0, 0}, {17, 0x55}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    uint8_t* at = buffer.Place(c.size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 8, 0u);
    EXPECT_EQ(at, buffer.data());
    EXPECT_EQ(buffer.size(), c.size);
    EXPECT_EQ(NonZeroFrom(buffer, c.size, c.size + kDeliveryTail), 0u);
    std::memset(at, c.fill, c.size + kDeliveryTail);  // the message, and a handler's scribble
  }
}

}  // namespace
}  // namespace zemra::objhost
