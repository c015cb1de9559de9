// ObjectLink: how the kernel's core reaches one object, whatever carries it. The core hands
// an object its messages, the answers to its requests and the word to unload through this
// interface and nothing else; the frames of an object host's channel are one way to carry
// them (MakeChannelLink), a direct path between two objects' memories would be another.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "host/link/channel.h"
#include "host/link/frames.h"
#include "runtime/types.h"

namespace zemra::kernel {

class ObjectLink {
 public:
  virtual ~ObjectLink() = default;

  // One message, as `words` describe it (host/link/frames.h). REQUIRES: the object handles
  // no other.
  virtual void Deliver(const link::DeliverWords& words, std::span<const uint8_t> message) = 0;
  // The answer to the object's last request: a kernel result, the answer's six words, an
  // optional payload, and a descriptor (or -1) that the link passes on; the caller keeps it.
  virtual void Respond(int32_t result, const uint32_t (&words)[6], std::span<const uint8_t> payload,
                       int fd) = 0;
  // Run the image's static destructors and end.
  virtual void Unload() = 0;
  // A piece of a direct road (frames.h, Direct), with its memory file (or -1), kept by the
  // caller. A link that carries no direct road drops it.
  virtual void Direct(const link::DirectWords& words, int fd) {
    (void)words;
    (void)fd;
  }
  // The memory file of the object's doorbell, for its direct senders, or -1: no direct road
  // leads to this object.
  virtual int BellFd() const { return -1; }
  // Virtual time: run the direct record that `words` name (frames.h, Turn). A link that carries
  // no direct road drops it.
  virtual void Turn(const link::TurnWords& words) { (void)words; }
  // Makes the object's host look again at what it waits for (its rings, the run's hold).
  virtual void Wake() {}
};

// Frames over `channel`, which must outlive the link.
std::unique_ptr<ObjectLink> MakeChannelLink(link::Channel* channel);

}  // namespace zemra::kernel
