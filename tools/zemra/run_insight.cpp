/*
 * Watches a run through its messages and its printed lines, and settles the final exit status.
 * Messages reach the connection checks and, when wanted, the statistics; printed lines reach the
 * expectations and the text that ends the run early. Warnings from the checks are fed back in as
 * console lines, so they can be matched like other output. Create wires these parts together with
 * callbacks into the object, and Finish reports once the run is over.
 */
#include "tools/zemra/run_insight.h"

#include "host/expect/expectation_file.h"
#include "host/expect/junit_report.h"
#include "host/stats/stats_table.h"

namespace zemra::tool {
namespace {

// The live checks' last word, as the run's views finish.
class ChecksAtTheEnd final : public view::ViewSink {
 public:
  explicit ChecksAtTheEnd(stats::ConnectionChecks* checks) : checks_(checks) {}
  void OnEvent(const view::ViewEvent&) override {}
  void Finish(uint64_t endTimeNs) override { checks_->Finish(endTimeNs); }

 private:
  // Not owned: the RunInsight that holds this sink holds the checks too.
  stats::ConnectionChecks* checks_;
};

}  // namespace

RunInsight::RunInsight(const RunConfig& config, InsightChoices choices)
    : config_(config), choices_(std::move(choices)) {}

Result<std::unique_ptr<RunInsight>> RunInsight::Create(const RunConfig& config,
                                                       InsightChoices choices) {
  // On the heap from the start, because the callbacks below keep its raw address; an early error
  // return frees what was built so far.
  std::unique_ptr<RunInsight> insight(new RunInsight(config, std::move(choices)));
  std::vector<stats::ServicePair> pairs;
  // Without the system objects nobody joins anything, so no pair is due.
  if (config.system) {
    // Read from the insight, since choices was moved into it above.
    for (const config::Connection& c : insight->choices_.connections) {
      pairs.push_back({c.subject, c.observer});
    }
  }
  RunInsight* self = insight.get();
  insight->checks_ = std::make_unique<stats::ConnectionChecks>(
      std::move(pairs), config.stallNs.value_or(stats::kDefaultStallNs),
      [self](uint64_t timeNs, const std::string& line) { self->Warn(timeNs, line); },
      insight->statistics_.checks());
  insight->endOfRun_ = std::make_unique<ChecksAtTheEnd>(insight->checks_.get());
  if (!config.expectFile.empty()) {
    Result<std::vector<expect::Expectation>> read = expect::ReadExpectations(config.expectFile);
    if (!read.ok()) return read.error();
    // Virtual time allows no deviation at all, even if a tolerance was configured.
    const uint64_t tolerance =
        config.virtualTime ? 0 : config.toleranceNs.value_or(expect::kDefaultToleranceNs);
    insight->expectations_ =
        std::make_unique<expect::ExpectationCheck>(std::move(read).value(), tolerance);
  }
  // The line tap exists only when something reads lines; elsewhere a null lines_ means nobody
  // does.
  if (insight->expectations_ || !config.untilText.empty()) {
    insight->lines_ = std::make_unique<expect::PlainLineTap>(
        insight->choices_.ledNames, [self](const expect::TimedLine& line) { self->OnLine(line); });
  }
  return insight;
}

std::vector<kernel::MessageSink*> RunInsight::sinks() {
  // The checks take part in every run, while the statistics join only for the final table or a
  // live display.
  std::vector<kernel::MessageSink*> sinks = {checks_.get()};
  if (config_.stats || choices_.liveStatistics) sinks.push_back(&statistics_);
  return sinks;
}

std::vector<view::ViewSink*> RunInsight::firstViews() {
  return {endOfRun_.get()};
}

std::vector<view::ViewSink*> RunInsight::lastViews() {
  if (!lines_) return {};
  return {lines_.get()};
}

void RunInsight::Warn(uint64_t timeNs, const std::string& line) {
  // A warning is no problem of the run: it shows as a line of zemra's own.
  const view::ViewEvent event{timeNs, view::ConsoleLine{"zemra", line}};
  if (choices_.views != nullptr) choices_.views->OnEvent(event);
  // Handed to the tap directly, so a warning can meet an expectation or end the run by its text.
  if (lines_) lines_->OnEvent(event);
  if (choices_.warnings != nullptr) *choices_.warnings << "zemra: " << line << std::endl;
}

void RunInsight::OnLine(const expect::TimedLine& line) {
  // Expectations come first, so the line that ends the run still counts for them.
  if (expectations_) expectations_->OnLine(line);
  if (!untilSeen_ && !config_.untilText.empty() &&
      line.text.find(config_.untilText) != std::string::npos) {
    // Set before stop is called, so a line arriving during the stop, or a later match, can't call
    // it again.
    untilSeen_ = true;
    if (choices_.stop) choices_.stop();
  }
}

int RunInsight::Finish(int status, uint64_t endNs, std::ostream& out, std::ostream& err) {
  if (config_.stats) out << stats::FormatStatsTable(statistics_.Snapshot(endNs)) << std::flush;
  // Without expectations the status passes through unchanged and no JUnit report is written.
  if (!expectations_) return status;
  const std::vector<expect::Verdict> verdicts = expectations_->Verdicts();
  bool allMet = true;
  for (const expect::Verdict& v : verdicts) {
    if (v.met) continue;
    allMet = false;
    err << expect::UnmetLine(v) << "\n";
  }
  err << std::flush;
  if (!config_.junitFile.empty()) {
    Status written = expect::WriteJUnitReport(config_.junitFile, "zemra run", verdicts, endNs);
    // A report that can't be written fails the run even when every expectation was met.
    if (!written.ok()) {
      err << "zemra: " << written.error().Text() << std::endl;
      return 1;
    }
  }
  // Unmet expectations replace whatever status came in with 1; met ones never improve it, so an
  // incoming 1 stays 1.
  return allMet ? status : 1;
}

}  // namespace zemra::tool
