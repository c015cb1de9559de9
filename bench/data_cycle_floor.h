// The in-process data cycle: what one notify and its ready cost through the runtime's
// publish/subscribe library alone, with no IPC. A subject and an observer of one object,
// joined by the region protocol, hand one region back and forth through the test kit's
// scripted kernel (SetData, DeliverToObservers, the notify through the observer's entry,
// SignalReady, the ready through the subject's entry), as comm/round_trip_test.cpp drives
// them. The cross-process notify->ready figure is measured beside this plus a two-process
// turn. Runs in the calling thread; uses the test kit's one scripted kernel.
#pragma once

#include <cstdint>

namespace zemra::bench {

struct DataCycle {
  double ns = -1;  // per cycle, or -1 when a cycle did not come round
  uint32_t notifyBytes = 0;
  uint32_t readyBytes = 0;
};

DataCycle InProcessDataCycle(uint32_t cycles);

}  // namespace zemra::bench
