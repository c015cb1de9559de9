// VectorObserver: what the examples' observers share. An object with one observer, registered
// under its connect entry by the service name it is given, that asks for data from its start
// on, hands each vector it is given to OnVector, and asks for the next one at once.
#pragma once

#include <cstdint>

#include "comm/observer.h"
#include "runtime/object.h"

class RCRegion;

class VectorObserver : public OObject {
 public:
  static constexpr int32_t kConnectEntry = 4;
  static constexpr int32_t kNotifyEntry = 5;

  // REQUIRES: serviceName lives as long as the object (a literal).
  explicit VectorObserver(const char* serviceName) : serviceName_(serviceName) {}

  OStatus OnInitialize(const OLifecycleEvent& event) override;
  // Connect orders come before any object starts: starting is the first ask for data.
  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;

  // The observer's entries: the service manager's connect orders, and the subjects' data.
  void OnConnect(const void* message);
  void OnNotify(const void* message);

  OObserver observer;
  int32_t vectorsSeen = 0;

 protected:
  // Vector number (from 1) of this run; region is valid until the next ready signal.
  virtual void OnVector(int32_t number, const RCRegion* region) = 0;

 private:
  const char* serviceName_;
};
