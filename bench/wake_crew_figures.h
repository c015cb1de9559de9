// The wake crew's figures for fast_road_bench: each way of spreading a round's wakes
// (wake_crew_floor.h) beside one waker's fan-out to as many processes and beside the fan-out
// to 1, and what one wake costs its waker. The ways are measured in turn, repetition after
// repetition, so that a machine that grows busier mid-run shifts them all alike. Last, the
// best crew's fan-out to 50 beside the notify round of one observer: what waking a round's
// observers from a crew of threads could at best bring the round of 50 to.
#pragma once

#include <cstdint>

namespace zemra::bench {

// `fanOne` and `roundOne` in microseconds, from the same run.
void PrintWakeCrewFigures(double fanOne, double roundOne, uint32_t rounds, int repetitions);

}  // namespace zemra::bench
