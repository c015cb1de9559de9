// What the machine's scheduler did with a process, as Linux counts it in /proc/PID/sched: how
// often it went to sleep of its own accord, how often it was put off a core, how often it moved
// between cores. Read before and after a figure's rounds, the difference per round says which
// regime the rounds ran in: two sides that hand each other turns by spinning sleep about never,
// two that wake each other by futex sleep once a round each. Counts of a process that is gone,
// or of a kernel that keeps no scheduler statistics, read as zero.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>

namespace zemra::bench {

struct SchedCounts {
  uint64_t sleeps = 0;       // voluntary switches
  uint64_t preemptions = 0;  // involuntary switches
  uint64_t migrations = 0;

  SchedCounts operator-(const SchedCounts& before) const {
    return {sleeps - before.sleeps, preemptions - before.preemptions,
            migrations - before.migrations};
  }
};

SchedCounts ReadSchedCounts(pid_t pid);
// The sum over several processes.
SchedCounts ReadSchedCounts(std::initializer_list<pid_t> pids);

}  // namespace zemra::bench
