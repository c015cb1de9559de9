// Whether the wakes of a notify round go faster spread over several waking threads: one
// process (the subject's stand-in) with `wakers` threads, itself among them, wakes
// `processes` others through a futex word of each, and learns when every one has run (the
// last to run wakes it). The first thread wakes the other wakers, directly (Flat) or through
// a binary tree of them (Tree), then each thread wakes its even share of the processes. With
// one waker this is FutexFanOutNs (fan_out_floor.h). Nobody spins; the wakers sleep between
// rounds on a futex word each, as a host's waking threads would. The processes are forked and
// inherit the caller's CPU affinity.
#pragma once

#include <cstdint>

namespace zemra::bench {

enum class CrewShape { Flat, Tree };

struct CrewFigures {
  double roundNs = -1;  // per round; -1 when the processes or threads could not be made
  double wakeNs = -1;   // one wake as its waker saw it, the mean over every wake of every waker
};

CrewFigures CrewFanOut(uint32_t processes, uint32_t wakers, CrewShape shape, uint32_t rounds);

// The same round with every process asleep on one word, which one FUTEX_WAKE of them all
// wakes: the kernel's own loop over the sleepers, in the waker's context.
CrewFigures OneWordFanOut(uint32_t processes, uint32_t rounds);

}  // namespace zemra::bench
