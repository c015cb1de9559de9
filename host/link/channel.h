// The transport between the kernel and one object host: whole frames, in order, each with at
// most one file descriptor riding along (a region's memory file). Both ends use it: the
// kernel's link to each object host is a ring channel (ring_channel.h), tests use the memory
// channel (memory_channel.h), and the rest of the platform sees only this interface.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/link/peer_run.h"

namespace zemra::link {

// Frames larger than this are refused by Send; receivers never see one. It leaves room for a
// frame's header beside the largest message.
inline constexpr uint32_t kMaxFrameBytes = 129 * 1024;

// More a receiver waits for beside its channel, on the channel's own doorbell: rings whose
// writers ring that bell when the receiver armed them (shm_ring.h, direct_ring.h).
class AlsoWaitFor {
 public:
  virtual ~AlsoWaitFor() = default;
  // Something there to run now. Called often while the receiver spins: cheap.
  virtual bool Ready() = 0;
  // The likeliest of these rings' writers to answer soon (doorbell.h OwnerRun), so that
  // spinning for it may pay.
  virtual PeerRun WritersRun() { return PeerRun::Away; }
  // Arms every ring to ring the bell's futex word (before the last look), and withdraws it.
  virtual void Arm() = 0;
  virtual void Disarm() = 0;
};

class Channel {
 public:
  virtual ~Channel() = default;

  // Sends one frame. fd (or -1) is duplicated to the peer; the caller keeps its own.
  // Returns false when the peer is gone or the frame is too large.
  virtual bool Send(const std::vector<uint8_t>& frame, int fd = -1) = 0;
  // The same frame given as its two parts, header and payload. This one joins them and calls
  // Send; a transport that can gather overrides it and spares the copy.
  virtual bool SendParts(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                         int fd = -1);
  // Blocks for the next frame. *fd receives a descriptor that came with it, or -1.
  // Returns false at the end of the stream (the peer closed or died).
  virtual bool Receive(std::vector<uint8_t>* frame, int* fd) = 0;
  // A descriptor that polls readable when a frame (or the end) waits.
  virtual int PollFd() const = 0;

  enum class Take { Frame, Nothing, End };
  // Takes a frame if one waits, never blocking: for a loop that polls PollFd and must not
  // hang on a peer that made it readable for nothing. The default asks PollFd.
  virtual Take TryReceive(std::vector<uint8_t>* frame, int* fd);
  // Receive, that also returns (Nothing) as soon as `also` is ready. The default looks at it
  // once and then blocks in Receive.
  virtual Take ReceiveOr(std::vector<uint8_t>* frame, int* fd, AlsoWaitFor& also);
  // False only when the transport can tell, cheaply and without taking anything, that no frame
  // (nor the end) waits now: a receiver that has more of its own to run may go on without a
  // look at the link. The default cannot tell.
  virtual bool MayHoldFrame() const { return true; }
  // For a loop that waits on PollFd and would rather look at MayHoldFrame itself for a while:
  // from WillLook on the peer's next frame need not make PollFd readable; TakeLooked takes a
  // frame so seen (it leaves PollFd exact, as TryReceive does); before the loop waits on PollFd
  // again without having taken one, WillPoll. The defaults leave PollFd as it is.
  virtual void WillLook() {}
  virtual Take TakeLooked(std::vector<uint8_t>* frame, int* fd) { return TryReceive(frame, fd); }
  virtual void WillPoll() {}

  // For the kernel's end of a link that has a doorbell at the peer (ring_channel.h): the
  // bell's memory file, to hand to the peer's direct senders, or -1.
  virtual int PeerBellFd() const { return -1; }
  // How the peer stands for this end, were it to spin for the peer's next frame (peer_run.h);
  // Away when the transport cannot tell.
  virtual PeerRun PeerState() const { return PeerRun::Away; }
  // Rings the peer's bell, for it to look at everything it waits for again (a host after a
  // hold, the kernel when a host ran out of direct messages).
  virtual void WakePeer() {}
};

}  // namespace zemra::link
