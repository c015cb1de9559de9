// What one reading of a clock costs in this process: the record stamp's clock
// (host/link/stamp_clock.h) beside the system clock it stands in for, as a floor.
#pragma once

#include <cstdint>

namespace zemra::bench {

// ns a reading, over `reads` readings in a row.
double ClockReadNs(int64_t (*read)(), uint32_t reads);

}  // namespace zemra::bench
