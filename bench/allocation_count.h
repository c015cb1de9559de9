// The allocations this process has made: the benchmark replaces the global operator new with
// one that counts, so that a figure can say how many the kernel's loop makes per message (its
// object hosts are other processes and count nothing here).
#pragma once

#include <cstdint>

namespace zemra::bench {

uint64_t AllocationsSoFar();

}  // namespace zemra::bench
