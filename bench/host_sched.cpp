// The scheduler's counts of a process from /proc/PID/sched ("name : value" lines).
#include "bench/host_sched.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace zemra::bench {

SchedCounts ReadSchedCounts(pid_t pid) {
  SchedCounts counts;
  if (pid <= 0) return counts;
  const std::string path = "/proc/" + std::to_string(pid) + "/sched";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return counts;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    unsigned long long value = 0;
    if (std::sscanf(colon + 1, "%llu", &value) != 1) continue;
    // The space after the name rules out longer names with the same beginning:
    // "nr_voluntary_switches   :   12" matches and gives 12.
    const auto named = [&](const char* name) {
      return std::strncmp(line, name, std::strlen(name)) == 0 && line[std::strlen(name)] == ' ';
    };
    if (named("nr_voluntary_switches")) counts.sleeps = value;
    if (named("nr_involuntary_switches")) counts.preemptions = value;
    if (named("se.nr_migrations")) counts.migrations = value;
  }
  std::fclose(file);
  return counts;
}

// A process that cannot be read adds zero. Take both readings of a difference while all the
// processes live: if one with 50 sleeps is gone by the second, the unsigned subtraction can wrap
// to a huge number.
SchedCounts ReadSchedCounts(std::initializer_list<pid_t> pids) {
  SchedCounts sum;
  for (pid_t pid : pids) {
    const SchedCounts one = ReadSchedCounts(pid);
    sum.sleeps += one.sleeps;
    sum.preemptions += one.preemptions;
    sum.migrations += one.migrations;
  }
  return sum;
}

}  // namespace zemra::bench
