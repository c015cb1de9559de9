// VectorRecorder: an observer that writes one line for each command vector it is handed to the
// file vectors.txt, with fopen and fprintf as on any machine. In an image the C library's file
// calls go to the file system service, so the file lands in the run's --fs-root folder. The
// file is made at start and closed at stop.
#pragma once

#include <cstdio>

#include "vector_observer.h"

inline constexpr const char* kRecorderObserverName = "VectorRecorder.Vectors.O";
inline constexpr const char* kRecordFile = "vectors.txt";

class VectorRecorder : public VectorObserver {
 public:
  VectorRecorder() : VectorObserver(kRecorderObserverName) {}

  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;

 protected:
  void OnVector(int32_t number, const RCRegion* region) override;

 private:
  FILE* file_ = nullptr;
};

extern VectorRecorder vectorRecorder;
