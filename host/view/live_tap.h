// The live views' message sink: every message and reply from the kernel's tap, decoded by name,
// goes to each live view (web, Foxglove) as it comes; the connection table's figures go with
// the views' flush, and at least every tenth of a second of run time while messages flow.
// Runs on the kernel's loop, like every sink; the views queue what they get.
#pragma once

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

  void OnMessage(const kernel::TappedMessage& message) override;
  void OnReply(const kernel::TappedReply& reply) override;

  void OnEvent(const ViewEvent& event) override;
  void Flush() override;
  void Finish(uint64_t endTimeNs) override;

 private:
  void Changed(uint64_t timeNs);
  void SendFigures();

  std::vector<LiveSink*> views_;
  ConnectionTable table_;
  bool dirty_ = false;
  uint64_t lastNs_ = 0;
  uint64_t sentNs_ = 0;
};

}  // namespace zemra::view
