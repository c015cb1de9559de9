// One data cycle of the communication library through the test kit: SetData, delivery, the
// notify message handled by the observer, and the ready message back at the subject.
#include <benchmark/benchmark.h>

#include <cstring>

#include "comm/comm_test_support.h"
#include "shm/rc_region.h"

namespace {

using namespace commtest;

void BM_DataCycle(benchmark::State& state, uint32_t connectCommand) {
  testkit::ScriptedKernel& kernel = testkit::ScriptedKernel::Get();
  InstalledPair pair(kernel);
  OSubject& subject = pair.subject;
  OObserver& observer = pair.observer;
  SentMessages& sent = pair.sent;
  const bool v10 = connectCommand == ControlAddObserverV10;
  // Both ends in this object: the observer's own connect order, or, for V10, the subject's
  // record made directly and the observer told by a peer's answer.
  if (v10) {
    kernel.OnRequest(kPeerOID, [](const testkit::Request&, std::span<uint8_t> reply) {
      const Bytes answer = ControlReplyBytes(0, kOwnReady, -1);
      std::memcpy(reply.data(), answer.data(), reply.size());
      return 0;
    });
    kernel.Deliver(&ControlEntry, ControlBytes(ControlAddObserverV10, kOwnNotify),
                   testkit::kOwnOID);
    kernel.Deliver(&ConnectEntry, ConnectOrderBytes(0, kPeerControl), testkit::kLoaderOID);
  } else {
    kernel.Deliver(&ConnectEntry, ConnectOrderBytes(0, kOwnControl), testkit::kLoaderOID);
  }
  RCRegion* vector = new RCRegion(64);
  observer.SignalReady();
  sent.Pump(kernel, nullptr);
  const auto signalReady = [&observer] { observer.SignalReady(); };
  for (auto _ : state) {
    subject.SetData(vector);
    subject.DeliverToObservers();
    benchmark::DoNotOptimize(sent.Pump(kernel, signalReady));
    kernel.ClearRecord();
  }
  if (vector->ReferenceCount() != 1) state.SkipWithError("a reference was left over");
  vector->DropRef();
}

BENCHMARK_CAPTURE(BM_DataCycle, Region, ControlAddObserverSelf);
BENCHMARK_CAPTURE(BM_DataCycle, V10, ControlAddObserverV10);

}  // namespace
