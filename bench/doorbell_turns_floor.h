// The floor of a direct Call beside idle processes: two processes hand each other a turn the
// way a direct Call's two hosts do (host/link/doorbell.h): each spins only while the other
// runs on another core or is on its way there, and otherwise sleeps on its own doorbell, rung
// only when asleep. After
// the pair's first turn, `sleepers` processes are started and sleep beside it for the rounds,
// and the pair waits asleep for `asleepUs` before them, as two callers do while idle objects
// load after them. What this floor loses is the machine's scheduler's doing: nothing of the
// kernel or the hosts is in it.
#pragma once

#include <cstdint>

namespace zemra::bench {

// Nanoseconds per round trip, or -1 when the processes could not be made.
double DoorbellTurnsNs(uint32_t rounds, uint32_t sleepers, double asleepUs);

}  // namespace zemra::bench
