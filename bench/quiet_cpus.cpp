// Idle time per core from two reads of /proc/stat ("cpuN user nice system idle iowait ...").
#include "bench/quiet_cpus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/floors.h"

namespace zemra::bench {
namespace {

// Idle and iowait ticks by core number; empty when the file cannot be read.
std::vector<unsigned long long> IdleTicks() {
  std::vector<unsigned long long> idle;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    int cpu = -1;
    unsigned long long user, nice, system, idleTicks, iowait;
    // The range check keeps cpu valid both as an index here and as a member of a cpu_set_t.
    if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                    &idleTicks, &iowait) != 6 ||
        cpu < 0 || cpu >= CPU_SETSIZE) {
      continue;
    }
    // Core numbers may have gaps: after 0, a line for core 2 grows the list to three and leaves
    // entry 1 at zero.
    if (idle.size() <= static_cast<size_t>(cpu)) idle.resize(cpu + 1, 0);
    idle[cpu] = idleTicks + iowait;
  }
  return idle;
}

}  // namespace

cpu_set_t QuietestCpus(int count, int lookMs) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return FirstCpus(count);
  const std::vector<unsigned long long> before = IdleTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(lookMs));
  const std::vector<unsigned long long> after = IdleTicks();
  std::vector<std::pair<unsigned long long, int>> idleByCpu;  // most idle first, then lowest
  // The shorter list sets the bound, since the two reads may differ in length. If either is empty,
  // no core is collected and the size check below falls back to FirstCpus.
  for (int cpu = 0; cpu < static_cast<int>(std::min(before.size(), after.size())); ++cpu) {
    if (CPU_ISSET(cpu, &mine)) idleByCpu.push_back({after[cpu] - before[cpu], cpu});
  }
  if (static_cast<int>(idleByCpu.size()) < count) return FirstCpus(count);
  // Cores were added in ascending order and a stable sort keeps ties that way: with idle ticks 25,
  // 10, 25 for cores 0, 1, 2, the order becomes 0, 2, 1.
  std::stable_sort(idleByCpu.begin(), idleByCpu.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int i = 0; i < count; ++i) CPU_SET(idleByCpu[i].second, &chosen);
  return chosen;
}

std::string CpuList(const cpu_set_t& cpus) {
  std::ostringstream list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &cpus)) continue;
    // The position is 0 until something is written, so no space leads the list, and an empty set
    // gives an empty string.
    if (list.tellp() > 0) list << ' ';
    list << cpu;
  }
  return list.str();
}

}  // namespace zemra::bench
