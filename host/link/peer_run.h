// How a peer stands for a side that would spin until the peer answers (doorbell.h), least
// promising first: asleep or on the waiting side's own core, woken from a sleep in which it
// may move to another core, running on another core.
#pragma once

#include <cstdint>

namespace zemra::link {

enum class PeerRun : uint8_t { Away, Waking, Elsewhere };

inline PeerRun Likelier(PeerRun a, PeerRun b) {
  return a > b ? a : b;
}

}  // namespace zemra::link
