#include "vector_logger.h"

#include <cstdio>

#include "comm/notify_record.h"
#include "vector_describe.h"

OStatus VectorLogger::OnInitialize(const OLifecycleEvent&) {
  observer.SetNotify(OEntryAddress{myOID, kNotifyEntry});
  return RegisterServiceEntry(OEntryAddress{myOID, kConnectEntry}, kLoggerObserverName);
}

// Connect orders come before any object starts; this is the first ask for data.
OStatus VectorLogger::OnStart(const OLifecycleEvent&) {
  observer.SignalReady();
  return StatusOk;
}

OStatus VectorLogger::OnStop(const OLifecycleEvent&) {
  observer.SignalNotReady();
  return StatusOk;
}

void VectorLogger::OnConnect(const void* message) {
  observer.ConnectHandler(message, StatusOk);
}

void VectorLogger::OnNotify(const void* message) {
  ONotifyRecord record;
  if (observer.NotifyHandler(message, record) != StatusOk) return;
  for (int32_t i = 0; i < record.dataCount; ++i) {
    std::printf("vector %d: %s\n", ++vectorsSeen, DescribeVector(record.RegionAt(i)).c_str());
  }
  std::fflush(stdout);
  observer.SignalReady();
}
