// The plain view: a log of the run for a stream that is not a terminal (a pipe, a file, CI).
//
// One line per event worth reading, each starting with the run's time in seconds:
//     "   0.512s  LEDs ●○●○●○"        the LEDs after a change, l1 first (● on, ○ off)
//     "   0.512s  LEDs *.*.*."        the same with ascii set (* on, . off)
//     "   0.600s  [lampPulser] text"  a console line of an object
//     "   0.000s  power on"           the power state ("power off" likewise)
//     "   0.000s  -- started"         the run's progress
//     "   1.024s  !! zemra: ..."      a problem line (a crash, a failed step), when it happens
//     "  60.000s  -- end of run"      at Finish
// LED changes that share one time (a frame switching several LEDs) make one line, written when
// the next event of another time or kind comes or at Flush; a change that leaves every LED as it
// was makes none. Vectors played are not listed. Text from objects is made safe for a terminal.
// With Lines::ConsoleOnly (`--view none`) only the console lines are written.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/view/view_event.h"
#include "host/view/view_state.h"

namespace zemra::view {

class PlainView : public ViewSink {
 public:
  enum class Lines { All, ConsoleOnly };
  // out must outlive the view. ledNames: the LEDs' locators in index order.
  PlainView(std::ostream& out, std::vector<std::string> ledNames, bool ascii = false,
            Lines lines = Lines::All);

  void OnEvent(const ViewEvent& event) override;
  void Flush() override;
  void Finish(uint64_t endTimeNs) override;

 private:
  void FlushLeds();

  std::ostream& out_;
  bool ascii_;
  Lines lines_;
  ViewState state_;
  std::vector<bool> printed_;
  bool ledsPending_ = false;
  uint64_t pendingTimeNs_ = 0;
};

}  // namespace zemra::view
