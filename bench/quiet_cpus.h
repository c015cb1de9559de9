// The cores a pinned figure runs on: on a machine that others use too, the first cores may
// be the busy ones, and a figure pinned there measures their load. QuietestCpus picks, of the
// cores this process may use, the `count` that were idle longest over a short look at the
// system's per-core times (/proc/stat); where those cannot be read, the first `count`.
#pragma once

#include <sched.h>

#include <string>

namespace zemra::bench {

cpu_set_t QuietestCpus(int count, int lookMs = 250);
// "3 7": the cores of a set, for a figure's reader.
std::string CpuList(const cpu_set_t& cpus);

}  // namespace zemra::bench
