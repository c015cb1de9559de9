// The messages a unit test hands an image, byte for byte, as the image's own decoders read them.
#include "testkit/image_messages.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/lifecycle_event.h"

namespace testkit {
namespace {

TEST(ImageMessagesTest, ALifecycleMessageCarriesCodeZeroAndNoParameter) {
  const std::vector<uint8_t> message = LifecycleMessage();
  const OLifecycleEvent event = OLifecycleEvent::FromMessage(message.data());
  EXPECT_EQ(event.Code(), 0);
  EXPECT_EQ(event.ParameterSize(), 0u);
  EXPECT_EQ(message, std::vector<uint8_t>(12, 0));
}

TEST(ImageMessagesTest, AStatusReplyIsTypeTwoThenTheStatus) {
  EXPECT_EQ(StatusReply(StatusOk), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(StatusReply(StatusNotCreated), (std::vector<uint8_t>{2, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(StatusReply(static_cast<OStatus>(-2)),
            (std::vector<uint8_t>{2, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}));
}

}  // namespace
}  // namespace testkit
