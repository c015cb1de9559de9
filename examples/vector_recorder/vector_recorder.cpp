#include "vector_recorder.h"

#include "comm/notify_record.h"
#include "platform/system_log.h"
#include "vector_describe.h"

OStatus VectorRecorder::OnInitialize(const OLifecycleEvent&) {
  observer.SetNotify(OEntryAddress{myOID, kNotifyEntry});
  return RegisterServiceEntry(OEntryAddress{myOID, kConnectEntry}, kRecorderObserverName);
}

OStatus VectorRecorder::OnStart(const OLifecycleEvent&) {
  file_ = std::fopen(kRecordFile, "w");
  if (file_ == nullptr) {
    SystemLog(1, "VectorRecorder: cannot make %s", kRecordFile);
    return StatusNotCreated;
  }
  observer.SignalReady();
  return StatusOk;
}

OStatus VectorRecorder::OnStop(const OLifecycleEvent&) {
  observer.SignalNotReady();
  if (file_ != nullptr && std::fclose(file_) != 0) {
    SystemLog(1, "VectorRecorder: cannot close %s", kRecordFile);
  }
  file_ = nullptr;
  return StatusOk;
}

void VectorRecorder::OnConnect(const void* message) {
  observer.ConnectHandler(message, StatusOk);
}

void VectorRecorder::OnNotify(const void* message) {
  ONotifyRecord record;
  if (observer.NotifyHandler(message, record) != StatusOk) return;
  for (int32_t i = 0; i < record.dataCount && file_ != nullptr; ++i) {
    std::fprintf(file_, "vector %d: %s\n", ++vectorsSeen,
                 DescribeVector(record.RegionAt(i)).c_str());
  }
  if (file_ != nullptr) std::fflush(file_);
  observer.SignalReady();
}
