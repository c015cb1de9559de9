// A Channel over shared memory: one ring each way (shm_ring.h), a doorbell for each end
// (doorbell.h), and a SOCK_SEQPACKET socket pair kept beside them. Frames go through the
// rings; the socket carries the descriptors that ride with frames (sent before the frame's
// record, so that the reader finds it queued) and tells each end of the other's end: a peer
// that dies closes its socket, whatever state its rings are in.
//
// Each end waits one of two ways, chosen when it is opened:
//   RingWait::Futex  a caller that blocks in Receive (an object host): it spins while the peer
//                    runs on another core, then sleeps on its doorbell's futex word. It looks
//                    at the socket only every kPeerCheckMs while asleep, so it learns of a
//                    crashed peer that late (a peer that closes its end wakes it at once).
//                    PollFd() is -1.
//   RingWait::Poll   a loop that waits on many descriptors (the kernel's): PollFd() is an epoll
//                    descriptor over the end's eventfd and the socket, readable while a frame
//                    waits or the peer has gone; the peer's writes signal the eventfd only
//                    when this end has drained its ring and armed it. Such a loop should call
//                    TryReceive, which never blocks, rather than Receive: a hostile peer can
//                    make the eventfd readable with nothing in the ring. The channel cannot
//                    see that loop sleep, so such an end counts as running from its first
//                    TryReceive on, and a peer waiting for it spins (its budget soon at the
//                    shortest, a microsecond, when that does not pay).
// Send and Receive (or TryReceive) may run on two threads, each on one thread at a time.
// A bad ring (a peer that scribbled on it) ends the channel: Receive and Send return false.
// Send blocks while the ring is full; a peer that stops reading holds it there until it dies
// or closes.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "host/base/result.h"
#include "host/link/channel.h"

namespace zemra::link {

inline constexpr uint32_t kDefaultRingCapacity = 256 * 1024;
inline constexpr int kPeerCheckMs = 100;

enum class RingWait { Futex, Poll };

// The descriptors of one end, all close-on-exec and owned (closed with it). To hand an end to
// another process, pass them (SCM_RIGHTS) or keep them across fork.
struct RingChannelEnd {
  RingChannelEnd() = default;
  ~RingChannelEnd();
  RingChannelEnd(RingChannelEnd&& other) noexcept;
  RingChannelEnd& operator=(RingChannelEnd&& other) = delete;
  RingChannelEnd(const RingChannelEnd&) = delete;
  void Close();

  int socket = -1;
  int inRing = -1;
  int outRing = -1;
  int ownBell = -1;
  int ownEvent = -1;
  int peerBell = -1;
  int peerEvent = -1;
  uint32_t capacity = 0;
};

// Two ends joined: rings of `capacity` bytes each way (a power of two that holds a whole
// frame, kMaxFrameBytes, for a Channel that carries every frame; smaller only in tests).
Result<std::pair<RingChannelEnd, RingChannelEnd>> MakeRingChannelEnds(
    uint32_t capacity = kDefaultRingCapacity);

// A channel opened on the first of two joined ends, made in one go (fewer system calls than
// making the ends and opening one), and the other end's descriptors to hand to the peer.
struct OpenedRingChannel {
  std::unique_ptr<Channel> channel;
  RingChannelEnd peer;
  // The channel's own socket (it stays the channel's): for handing `peer` over it
  // (ring_handover.h) before the first frame.
  int socket = -1;
};
Result<OpenedRingChannel> MakeRingChannel(RingWait wait, uint32_t capacity = kDefaultRingCapacity);

// Opens one end; the channel keeps copies of what it needs, `end` stays the caller's.
Result<std::unique_ptr<Channel>> OpenRingChannel(const RingChannelEnd& end, RingWait wait);

}  // namespace zemra::link
