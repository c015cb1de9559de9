// The --stats table printed at the end of a run, from a snapshot: one row per connection, one
// per object, and the live checks' counts. Durations in milliseconds.
#pragma once

#include <string>

#include "host/stats/run_statistics.h"

namespace zemra::stats {

std::string FormatStatsTable(const StatsSnapshot& snapshot);

}  // namespace zemra::stats
