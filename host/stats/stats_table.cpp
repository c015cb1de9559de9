/*
 * Lays a snapshot out as fixed-width text, taking the rows in the order the snapshot holds them.
 * Headings and rows are separate Row calls whose column widths must agree, so a width changed in
 * one has to be changed in the other. Row adds the newline itself, so the format strings carry
 * none.
 */
#include "host/stats/stats_table.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/base/decimal_text.h"

namespace zemra::stats {
namespace {

std::string Ms(uint64_t ns) {
  return DecimalText(static_cast<double>(ns) / 1e6);
}

// The attribute makes the compiler check the arguments against the format, as it does for printf.
__attribute__((format(printf, 1, 2))) std::string Row(const char* format, ...) {
  char line[512];
  va_list values;
  va_start(values, format);
  // A row longer than 511 characters is cut off here; the newline is added afterwards, so it still
  // ends properly.
  std::vsnprintf(line, sizeof line, format, values);
  va_end(values);
  return std::string(line) + "\n";
}

}  // namespace

std::string FormatStatsTable(const StatsSnapshot& s) {
  std::string text = "statistics at " + SecondsText(s.timeNs) + "\n";
  text +=
      Row("%-40s %8s %8s %8s %10s %8s %28s %13s", "connection (subject -> observer)", "notifies",
          "readies", "regions", "bytes", "dropped", "ready->notify ms p50/p99/max", "not ready ms");
  for (const ConnectionStats& c : s.connections) {
    // The selectors are part of the name because the same two objects can have several
    // connections, which would otherwise look alike.
    const std::string name = c.subjectName + ":" + std::to_string(c.key.subjectSelector) + " -> " +
                             c.observerName + ":" + std::to_string(c.key.observerSelector);
    const LatencySummary& l = c.readyToNotify;
    // A dash tells a connection without samples from one whose latencies were all zero.
    const std::string latency =
        l.samples == 0 ? "-" : Ms(l.p50Ns) + "/" + Ms(l.p99Ns) + "/" + Ms(l.maxNs);
    text +=
        Row("%-40s %8llu %8llu %8llu %10llu %8llu %28s %13s", name.c_str(),
            static_cast<unsigned long long>(c.notifies), static_cast<unsigned long long>(c.readies),
            static_cast<unsigned long long>(c.regions), static_cast<unsigned long long>(c.bytes),
            static_cast<unsigned long long>(c.dropped), latency.c_str(),
            Ms(c.longestNotReadyNs).c_str());
  }
  text += Row("%-40s %8s %8s %12s", "object", "in", "out", "handlers ms");
  for (const ObjectStats& o : s.objects) {
    text +=
        Row("%-40s %8llu %8llu %12s", o.name.c_str(), static_cast<unsigned long long>(o.messagesIn),
            static_cast<unsigned long long>(o.messagesOut), Ms(o.handlerNs).c_str());
  }
  uint64_t in = 0;
  uint64_t direct = 0;
  for (const ObjectStats& o : s.objects) {
    in += o.messagesIn;
    direct += o.directIn;
  }
  // The line is left out when no message came by a direct ring.
  if (direct != 0) {
    text += Row("direct road: %llu of the %llu messages in",
                static_cast<unsigned long long>(direct), static_cast<unsigned long long>(in));
  }
  text += Row("checks: %llu not joined, %llu stalled, %llu dropping",
              static_cast<unsigned long long>(s.checks.unjoined),
              static_cast<unsigned long long>(s.checks.stalled),
              static_cast<unsigned long long>(s.checks.dropping));
  return text;
}

}  // namespace zemra::stats
