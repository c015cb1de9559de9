// VectorRecorder: an observer that writes one line for each command vector it is handed to
// the file vectors.txt, with fopen and fprintf as on any machine. In an image the C library's
// file calls go to the file system service, so the file lands in the run's --fs-root folder.
// The file is made at start and closed at stop.
#pragma once

#include <cstdint>
#include <cstdio>

#include "comm/observer.h"
#include "runtime/object.h"

inline constexpr const char* kRecorderObserverName = "VectorRecorder.Vectors.O";
inline constexpr const char* kRecordFile = "vectors.txt";

class VectorRecorder : public OObject {
 public:
  static constexpr int32_t kConnectEntry = 4;
  static constexpr int32_t kNotifyEntry = 5;

  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;

  void OnConnect(const void* message);
  void OnNotify(const void* message);

  OObserver observer;
  int32_t vectorsSeen = 0;

 private:
  FILE* file_ = nullptr;
};

extern VectorRecorder vectorRecorder;
