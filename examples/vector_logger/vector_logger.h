// VectorLogger: an observer that prints one line for each command vector it is handed, through
// the C library's stdout, which the platform shows as the object's console.
#pragma once

#include "vector_observer.h"

inline constexpr const char* kLoggerObserverName = "VectorLogger.Vectors.O";

class VectorLogger : public VectorObserver {
 public:
  VectorLogger() : VectorObserver(kLoggerObserverName) {}

 protected:
  void OnVector(int32_t number, const RCRegion* region) override;
};

extern VectorLogger vectorLogger;
