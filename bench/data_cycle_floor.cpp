// One subject and one observer in this process, through the scripted kernel.
#include "bench/data_cycle_floor.h"

#include <chrono>

#include "comm/comm_test_support.h"
#include "shm/rc_region.h"

namespace zemra::bench {

DataCycle InProcessDataCycle(uint32_t cycles) {
  using namespace commtest;
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  InstalledPair pair(kernel);
  OSubject& subject = pair.subject;
  OObserver& observer = pair.observer;
  SentMessages& sent = pair.sent;
  kernel.Deliver(&ConnectEntry, ConnectOrderBytes(0, kOwnControl), testkit::kLoaderOID);
  RCRegion* region = new RCRegion(64);
  observer.SignalReady();
  // Delivers the opening ready signal before any data is set, so that the first cycle finds the
  // observer ready.
  sent.Pump(kernel, nullptr);
  DataCycle cycle;
  // The first cycle apart: it cuts the units the others reuse, and shows the sizes.
  subject.SetData(region);
  subject.DeliverToObservers();
  // The size is taken only if exactly one message is waiting, so it cannot be that of some other
  // message in the queue.
  if (sent.Size() == 1) cycle.notifyBytes = static_cast<uint32_t>(sent.bytes.front().size());
  sent.Pump(kernel, [&] {
    observer.SignalReady();
    if (sent.Size() == 1) cycle.readyBytes = static_cast<uint32_t>(sent.bytes.front().size());
  });
  kernel.ClearRecord();
  uint32_t notifies = 0;
  const auto signalReady = [&] {
    ++notifies;
    observer.SignalReady();
  };
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < cycles; ++i) {
    subject.SetData(region);
    subject.DeliverToObservers();
    sent.Pump(kernel, signalReady);
    // Cleared inside the timed loop, so that the kernel's record does not grow with the number of
    // cycles; the clearing is part of the figure.
    kernel.ClearRecord();
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // ns is set only after a whole run: as many notifies as cycles, both sizes seen, and our own
  // reference the last one left.
  if (notifies == cycles && cycle.notifyBytes != 0 && cycle.readyBytes != 0 &&
      region->ReferenceCount() == 1) {
    cycle.ns = ns / cycles;
  }
  region->DropRef();
  kernel.Reset();
  return cycle;
}

}  // namespace zemra::bench
