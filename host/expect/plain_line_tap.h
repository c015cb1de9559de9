// The run's lines as the plain view writes them, whatever view is on the screen: a view that
// runs a plain view of its own and hands each of its lines, read back as a TimedLine, to a
// callback. LED changes of one moment come as one line, as in the plain view.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/expect/timed_line.h"
#include "host/view/plain_view.h"
#include "host/view/view_event.h"

namespace zemra::expect {

class PlainLineTap final : public view::ViewSink {
 public:
  using OnLine = std::function<void(const TimedLine& line)>;
  PlainLineTap(std::vector<std::string> ledNames, OnLine onLine);

  void OnEvent(const view::ViewEvent& event) override;
  void Flush() override;
  void Finish(uint64_t endTimeNs) override;

 private:
  void HandOut();

  std::ostringstream written_;
  view::PlainView plain_;
  OnLine onLine_;
};

}  // namespace zemra::expect
