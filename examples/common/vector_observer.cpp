/*
 * Ties an observer to an object's life: starting asks for data, stopping withdraws, and each
 * accepted message is handed on region by region.
 */
#include "vector_observer.h"

#include "comm/notify_record.h"

OStatus VectorObserver::OnInitialize(const OLifecycleEvent&) {
  observer.SetNotify(OEntryAddress{myOID, kNotifyEntry});
  return RegisterServiceEntry(OEntryAddress{myOID, kConnectEntry}, serviceName_);
}

OStatus VectorObserver::OnStart(const OLifecycleEvent&) {
  observer.SignalReady();
  return StatusOk;
}

OStatus VectorObserver::OnStop(const OLifecycleEvent&) {
  observer.SignalNotReady();
  return StatusOk;
}

void VectorObserver::OnConnect(const void* message) {
  observer.ConnectHandler(message, StatusOk);
}

void VectorObserver::OnNotify(const void* message) {
  ONotifyRecord record;
  if (observer.NotifyHandler(message, record) != StatusOk) return;
  for (int32_t i = 0; i < record.dataCount; ++i) OnVector(++vectorsSeen, record.RegionAt(i));
  // Must come after the loop, since the regions are valid only until this signal.
  observer.SignalReady();
}
