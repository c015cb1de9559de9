// VectorLogger: an observer that prints one line for each command vector it is handed,
// through the C library's stdout, which the platform shows as the object's console. It gives
// each vector back, and asks for the next, as soon as it has printed it.
#pragma once

#include <cstdint>

#include "comm/observer.h"
#include "runtime/object.h"

inline constexpr const char* kLoggerObserverName = "VectorLogger.Vectors.O";

class VectorLogger : public OObject {
 public:
  static constexpr int32_t kConnectEntry = 4;
  static constexpr int32_t kNotifyEntry = 5;

  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;

  // The observer's entries: the service manager's connect orders, and the subjects' data.
  void OnConnect(const void* message);
  void OnNotify(const void* message);

  OObserver observer;
  int32_t vectorsSeen = 0;
};

extern VectorLogger vectorLogger;
