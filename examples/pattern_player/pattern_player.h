// PatternPlayer: plays a running light over the robot's six head LEDs, one LED at a time for
// 256 ms each, instead of the blinker's pattern. An object has no timer: it acts when a
// message comes. The virtual robot asks for the next command vector (a ready signal) while it
// holds fewer than two, so handing over one vector per ready of the robot keeps the LEDs
// playing at the vectors' own pace. Readies of other observers (a logger, say) only take
// what is buffered for them; they never make the player step, so the robot sets the pace
// whoever else listens.
#pragma once

#include <cstdint>

#include "runtime/object.h"
#include "runtime/types.h"

class OSubject;
class RCRegion;

inline constexpr int kPlayerLeds = 6;
inline constexpr uint16_t kPlayerFramePeriod = 32;  // frame ticks of 8 ms: 256 ms
inline constexpr const char* kPlayerSubjectName = "PatternPlayer.Leds.OCommandVectorData.S";

class PatternPlayer : public OObject {
 public:
  static constexpr int32_t kControlEntry = 4;
  static constexpr int32_t kReadyEntry = 5;

  OStatus OnInitialize(const OLifecycleEvent& event) override;
  OStatus OnStart(const OLifecycleEvent& event) override;
  OStatus OnStop(const OLifecycleEvent& event) override;

  // The subject's entries: observers joining and leaving, and their ready signals.
  void OnControl(const void* message);
  void OnReady(const void* message, OID sender);

  OSubject* subject = nullptr;
  OID robot = kNoOID;
  int32_t ledIds[kPlayerLeds] = {-1, -1, -1, -1, -1, -1};
  RCRegion* vectors[2] = {};  // alternate, so the robot always holds the next one
  int32_t steps = 0;          // vectors handed over

 private:
  void BuildVector(int index);
  void Step();
  bool playing_ = false;
};

extern PatternPlayer patternPlayer;
