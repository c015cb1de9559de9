/*
 * Opens the file before the base class starts and closes it after the base has stopped. Outside
 * that span file_ is null, and OnVector then writes nothing.
 */
#include "vector_recorder.h"

#include "platform/system_log.h"
#include "vector_describe.h"

OStatus VectorRecorder::OnStart(const OLifecycleEvent& event) {
  // Mode "w" empties a file left by an earlier run, so each start begins afresh.
  file_ = std::fopen(kRecordFile, "w");
  if (file_ == nullptr) {
    SystemLog(1, "VectorRecorder: cannot make %s", kRecordFile);
    return StatusNotCreated;
  }
  return VectorObserver::OnStart(event);
}

OStatus VectorRecorder::OnStop(const OLifecycleEvent& event) {
  const OStatus stopped = VectorObserver::OnStop(event);
  if (file_ != nullptr && std::fclose(file_) != 0) {
    SystemLog(1, "VectorRecorder: cannot close %s", kRecordFile);
  }
  file_ = nullptr;
  return stopped;
}

void VectorRecorder::OnVector(int32_t number, const RCRegion* region) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "vector %d: %s\n", number, DescribeVector(region).c_str());
  std::fflush(file_);
}
