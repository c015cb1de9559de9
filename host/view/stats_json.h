// The run's statistics (host/stats/run_statistics.h) as the live views write them: one JSON
// object for the dashboard's "stats" event and the /stats channel alike, times in nanoseconds.
//   {"timeNs",
//    "connections":[{"subject","observer","subjectSelector","observerSelector","notifies",
//                    "readies","regions","bytes","dropped","latencySamples","p50Ns","p99Ns",
//                    "maxNs","longestNotReadyNs"}],
//    "objects":[{"name","oid","messagesIn","messagesOut","handlerNs"}],
//    "checks":{"unjoined","stalled","dropping"}, "warnings":[line]}
#pragma once

#include <deque>
#include <string>

#include "host/stats/run_statistics.h"
#include "host/view/web_json.h"

namespace zemra::view {

// The JSON Schema of StatsJson's objects.
Json StatsSchema();
// warnings: the live checks' lines so far (the last ones).
Json StatsJson(const stats::StatsSnapshot& snapshot, const std::deque<std::string>& warnings);

}  // namespace zemra::view
