// The floor of a notify round: what this machine needs at least for one process to wake
// `processes` others, one after another through a futex word of each, and to learn that every
// one of them has run (the last to run wakes it). No data moves and nobody spins, so that a
// round of the kernel's observers can be put beside what waking as many processes costs.
// The processes are forked and inherit the caller's CPU affinity.
#pragma once

#include <cstdint>

namespace zemra::bench {

// Nanoseconds per round, or -1 when the processes could not be made.
double FutexFanOutNs(uint32_t processes, uint32_t rounds);

}  // namespace zemra::bench
