// LampPulser: the LED blinker, the one object of its image (the static lampPulser). At
// initialise it registers a subject and an observer, opens the six head LEDs, builds two
// identical command vectors in shared memory and switches the power on. While started it
// hands its subject one vector per ready signal, alternating between the two, so that the
// virtual robot always holds the next vector before it finishes the current one.
//
// The subject, the observer and both vectors live for the life of the image; the destructor
// releases nothing. Failures are logged and never reported: every lifecycle operation
// answers StatusOk.
#pragma once

#include <cstdint>

#include "comm/ready_notice.h"
#include "runtime/object.h"

class OSubject;
class OObserver;
class RCRegion;

inline constexpr int kLedCount = 6;
inline constexpr int kLedFrames = 8;
inline constexpr uint16_t kLedFramePeriod = 64;

extern const char* const ledLocators[kLedCount];
extern const int32_t ledPattern[kLedCount][kLedFrames];
extern const char* const kSubjectServiceName;
extern const char* const kObserverServiceName;
// Index into commandRegions of the vector to send next; -1 until the first step. It belongs
// to the image: stopping does not reset it.
extern int32_t blinkIndex;

class LampPulser : public OObject {
 public:
  static constexpr int32_t kControlEntry = 4;
  static constexpr int32_t kReadyEntry = 5;
  static constexpr int32_t kConnectEntry = 6;
  static constexpr int32_t kNotifyEntry = 7;

  LampPulser();
  ~LampPulser() override;

  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;
  OStatus OnDestroy(const OLifecycleEvent& event) override;
  // After the subject handled a ready message: one step while blinking, whatever the signal.
  void OnReady(const OReadyNotice& notice);

  OSubject* blinkSubject[1] = {};
  OObserver* dummyObserver[1] = {};
  int32_t blinkState;  // 0 idle, 1 blinking
  int32_t primitiveIds[kLedCount];
  // A vector that could not be created stays null and is never handed to the subject.
  RCRegion* commandRegions[2];

 private:
  void OpenPrimitives();
  void NewCommandVectorData();
  void BlinkStep();
};

extern LampPulser lampPulser;
