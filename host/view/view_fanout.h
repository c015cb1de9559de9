// Hands every event to several views in the order they were added: what the kernel's loop
// feeds when a run has more than one view (say the plain view and a VCD record).
#pragma once

#include <vector>

#include "host/view/view_event.h"

namespace zemra::view {

class ViewFanout : public ViewSink {
 public:
  // view must outlive the fan-out; a null view is ignored.
  void Add(ViewSink* view) {
    if (view != nullptr) views_.push_back(view);
  }
  bool empty() const { return views_.empty(); }

  void OnEvent(const ViewEvent& event) override {
    for (ViewSink* view : views_) view->OnEvent(event);
  }
  void Flush() override {
    for (ViewSink* view : views_) view->Flush();
  }
  void Finish(uint64_t endTimeNs) override {
    for (ViewSink* view : views_) view->Finish(endTimeNs);
  }

 private:
  std::vector<ViewSink*> views_;
};

}  // namespace zemra::view
