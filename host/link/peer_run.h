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

// A peer that another is about to wake (as the kernel wakes the callee it hands a turn):
// asleep until first seen to run counts as on its way; from then on, as it stands.
class WokenSoon {
 public:
  PeerRun operator()(PeerRun now) {
    if (now != PeerRun::Away) seen_ = true;
    return seen_ ? now : PeerRun::Waking;
  }

 private:
  bool seen_ = false;
};

}  // namespace zemra::link
