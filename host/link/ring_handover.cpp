/*
 * Carries a channel end's descriptors across a socket as six packets, one descriptor each, with
 * the capacity repeated as the payload. Sender and receiver walk the same list from Travelling, so
 * the order of the packets is also the order in which the fields are filled.
 */
#include "host/link/ring_handover.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "host/link/packet_socket.h"
#include "host/link/shm_ring.h"

namespace zemra::link {
namespace {

// The descriptors that travel, in their order on the socket.
template <typename End>
auto Travelling(End& end) {
  return std::array{&end.inRing, &end.outRing, &end.ownBell, &end.ownEvent, &end.peerBell,
                    &end.peerEvent};
}

}  // namespace

Status SendRingChannelEnd(int socket, const RingChannelEnd& end) {
  const uint32_t capacity = end.capacity;
  for (const int* fd : Travelling(end)) {
    if (*fd < 0) return Error("a ring channel end without all its descriptors");
    if (!SendPacket(socket, &capacity, sizeof capacity, *fd)) {
      return Error("cannot hand over a ring channel end");
    }
  }
  return {};
}

Result<RingChannelEnd> ReceiveRingChannelEnd(int socket) {
  RingChannelEnd end;
  // Taken over first, so that on every early return the destructor of `end` closes the socket and
  // the descriptors received so far.
  end.socket = socket;
  bool first = true;
  for (int* fd : Travelling(end)) {
    uint32_t capacity = 0;
    if (ReceivePacket(socket, &capacity, sizeof capacity, fd) != sizeof capacity || *fd < 0) {
      return Error("a ring channel end handed over short");
    }
    // The first packet sets the capacity; the later ones must repeat it.
    if (!first && capacity != end.capacity) {
      return Error("a ring channel end handed over with two capacities");
    }
    end.capacity = capacity;
    first = false;
  }
  if (!ValidRingCapacity(end.capacity)) {
    return Error("ring capacity " + std::to_string(end.capacity));
  }
  return end;
}

}  // namespace zemra::link
