// The floor of a direct Call beside idle processes: two processes hand each other a turn the
// way a direct Call's two hosts do (host/link/doorbell.h): each spins only while the other
// runs on another core and otherwise sleeps on its own doorbell, rung only when asleep. With
// `sleepers`, that many processes are started after the pair's first turn and sleep beside it
// for the rounds, as idle objects loaded after the two callers do. What this floor loses to
// them is the machine's scheduler, not the kernel's or the hosts' doing.
#pragma once

#include <cstdint>

namespace zemra::bench {

// Nanoseconds per round trip, or -1 when the processes could not be made.
double DoorbellTurnsNs(uint32_t rounds, uint32_t sleepers);

}  // namespace zemra::bench
