// OLifecycleEvent: what a lifecycle message carries. The parameter bytes stay in the message
// and are valid only while the entry that received it runs.
#pragma once

#include <cstdint>

// The selectors of the four lifecycle messages, which only the kernel sends.
enum LifecycleSelector : int32_t {
  kInitializeSelector = 0,
  kStartSelector = 1,
  kStopSelector = 2,
  kDestroySelector = 3,
};

class OLifecycleEvent {
 public:
  OLifecycleEvent(int32_t code, const void* parameter, uint32_t parameterSize)
      : code_(code), parameter_(parameter), parameterSize_(parameterSize) {}

  // A lifecycle message: word 1 the code, word 2 the parameter size, parameter from byte 12.
  static OLifecycleEvent FromMessage(const void* message);

  int32_t Code() const { return code_; }
  const void* Parameter() const { return parameterSize_ == 0 ? nullptr : parameter_; }
  uint32_t ParameterSize() const { return parameterSize_; }

 private:
  int32_t code_;
  const void* parameter_;
  uint32_t parameterSize_;
};
