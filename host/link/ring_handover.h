// Hands one end of a ring channel (ring_channel.h) to a process that holds only the end's
// socket, over that socket itself: one packet per descriptor, each naming the rings'
// capacity, in the order of RingChannelEnd's fields. The receiver checks every packet (its
// size, its descriptor, one capacity for all) before it opens anything; OpenRingChannel then
// checks the rings' seals and sizes.
#pragma once

#include "host/base/result.h"
#include "host/link/ring_channel.h"

namespace zemra::link {

// Sends `end`'s descriptors but its socket through `socket`, the socket of the other end.
Status SendRingChannelEnd(int socket, const RingChannelEnd& end);

// Receives them on `socket` (blocking), which becomes the end's own; it is closed on failure.
Result<RingChannelEnd> ReceiveRingChannelEnd(int socket);

}  // namespace zemra::link
