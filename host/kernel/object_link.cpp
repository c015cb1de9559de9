// The object host's frames as an ObjectLink.
#include "host/kernel/object_link.h"

#include <cstring>

#include "host/link/frames.h"
#include "host/link/operations.h"

namespace zemra::kernel {
namespace {

// Turns each call of the kernel's core into one frame on the object's channel: the header carries
// the kind and the call's words, and a message, payload or descriptor travels beside it. Nothing
// is queued or remembered here, and send results are dropped, so a caller learns nothing from a
// return. The channel is borrowed and must outlive the link.
class ChannelLink final : public ObjectLink {
 public:
  explicit ChannelLink(link::Channel* channel) : channel_(channel) {}

  void Deliver(const link::DeliverWords& words, std::span<const uint8_t> message) override {
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Deliver), 0, 0, 0, {}};
    link::StoreWords(header.args, words);
    // A failed send means the process is going; its end is reported by the process layer.
    link::SendFrame(*channel_, header, message);
  }

  void Respond(int32_t result, const uint32_t (&words)[6], std::span<const uint8_t> payload,
               int fd) override {
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Response), 0, result, 0, {}};
    // Copies as many bytes as the header's args hold, so the six words must fill args exactly.
    std::memcpy(header.args, words, sizeof header.args);
    link::SendFrame(*channel_, header, payload, fd);
  }

  void Unload() override {
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Unload), 0, 0, 0, {}};
    link::SendFrame(*channel_, header, {});
  }

  void Direct(const link::DirectWords& words, int fd) override {
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Direct), 0, 0, 0, {}};
    link::StoreWords(header.args, words);
    link::SendFrame(*channel_, header, {}, fd);
  }

  void Turn(const link::TurnWords& words) override {
    link::FrameHeader header{static_cast<uint32_t>(link::FrameKind::Turn), 0, 0, 0, {}};
    link::StoreWords(header.args, words);
    link::SendFrame(*channel_, header, {});
  }

  // The doorbell belongs to the channel; the link only passes on its descriptor and the wake.
  int BellFd() const override { return channel_->PeerBellFd(); }
  void Wake() override { channel_->WakePeer(); }

 private:
  link::Channel* channel_;
};

}  // namespace

std::unique_ptr<ObjectLink> MakeChannelLink(link::Channel* channel) {
  return std::make_unique<ChannelLink>(channel);
}

}  // namespace zemra::kernel
