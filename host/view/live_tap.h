// The live views' message sink: every message and reply from the kernel's tap, decoded by name,
// goes to each live view (web, Foxglove, a recording) as it comes; the connection table's
// figures go with the views' flush, and at least every tenth of a second of run time while
// messages flow. Its cadence follows the run's clock, so a virtual-time run feeds the same
// items every time.
// Runs on the kernel's loop, like every sink; the views queue what they get.
#pragma once

#include <optional>
#include <vector>

#include "host/kernel/message_tap.h"
#include "host/view/connection_table.h"
#include "host/view/live_feed.h"

namespace zemra::view {

class LiveTap final : public kernel::MessageSink, public ViewSink {
 public:
  // view must outlive the tap; a null view is ignored.
  void Add(LiveSink* view) {
    if (view != nullptr) views_.push_back(view);
  }
  bool empty() const { return views_.empty(); }
  // The run's statistics to hand the views, at most once a second of run time and at the end;
  // statistics must outlive the tap and be fed by the kernel's tap too.
  void WatchStatistics(const stats::RunStatistics* statistics) { statistics_ = statistics; }

  void OnMessage(const kernel::TappedMessage& message) override;
  void OnReply(const kernel::TappedReply& reply) override;

  void OnEvent(const ViewEvent& event) override;
  void Flush() override;
  void Finish(uint64_t endTimeNs) override;

 private:
  void Changed(uint64_t timeNs);
  void SendFigures();
  void SendStatistics(bool due);

  std::vector<LiveSink*> views_;
  ConnectionTable table_;
  bool dirty_ = false;
  uint64_t lastNs_ = 0;
  uint64_t sentNs_ = 0;
  const stats::RunStatistics* statistics_ = nullptr;
  std::optional<uint64_t> statsSentNs_;
};

}  // namespace zemra::view
