// What `zemra run` learns of a run beside its views: --stats and the live checks of the
// connection graph (message sinks on the tap), --expect, --until and --junit (over the run's
// lines in the plain view's form). Made before the kernel, fed on its loop, finished once the
// run is over, when it prints the table and the unmet expectations and writes the report.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/expect/expectation_check.h"
#include "host/expect/plain_line_tap.h"
#include "host/kernel/message_tap.h"
#include "host/stats/connection_checks.h"
#include "host/stats/run_statistics.h"
#include "host/sysobj/config/connection_file.h"
#include "host/view/view_event.h"
#include "tools/zemra/run_options.h"

namespace zemra::tool {

struct InsightChoices {
  std::vector<std::string> ledNames;
  // The pairs the service manager joins, as the run's setup read them (system_setup.h).
  std::vector<config::Connection> connections;
  // Where a warning goes: the views, and a stream when no main view shows it (else null).
  view::ViewSink* views = nullptr;
  std::ostream* warnings = nullptr;
  std::function<void()> stop;   // ends the run in order (--until)
  bool liveStatistics = false;  // a live view or a recording shows the statistics, --stats or not
};

class RunInsight {
 public:
  // Reads the expectations; an error is a line for status 2.
  static Result<std::unique_ptr<RunInsight>> Create(const RunConfig& config,
                                                    InsightChoices choices);

  std::vector<kernel::MessageSink*> sinks();
  // Fed by sinks() when --stats or InsightChoices::liveStatistics asks.
  const stats::RunStatistics* statistics() const { return &statistics_; }
  // Views to hand the kernel: `first` before the run's own views (what is due at the end is
  // said there before they close), `last` after them.
  std::vector<view::ViewSink*> firstViews();
  std::vector<view::ViewSink*> lastViews();
  // The run ended at endNs with exit status `status`, its views closed: the table, the unmet
  // expectations (one line each) and the report. The run's status, 1 when an expectation was
  // not met.
  int Finish(int status, uint64_t endNs, std::ostream& out, std::ostream& err);

 private:
  RunInsight(const RunConfig& config, InsightChoices choices);
  void Warn(uint64_t timeNs, const std::string& line);
  void OnLine(const expect::TimedLine& line);

  RunConfig config_;
  InsightChoices choices_;
  stats::RunStatistics statistics_;
  std::unique_ptr<stats::ConnectionChecks> checks_;
  std::unique_ptr<view::ViewSink> endOfRun_;
  std::unique_ptr<expect::PlainLineTap> lines_;
  std::unique_ptr<expect::ExpectationCheck> expectations_;
  bool untilSeen_ = false;
};

}  // namespace zemra::tool
