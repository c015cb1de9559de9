/*
 * Plays a running light by sending two prepared vectors in turn. Initialization opens the LEDs and
 * builds the vectors, starting sends two of them, and from then on each ready message from the
 * robot brings the next. Stopping ends this and drops what is still buffered.
 */
#include "pattern_player.h"

#include "comm/subject.h"
#include "platform/command_vector.h"
#include "platform/power_manager_proxy.h"
#include "platform/system_log.h"
#include "platform/virtual_robot_proxy.h"
#include "runtime/kernel.h"
#include "shm/rc_region.h"

namespace {

const char* const kLedLocators[kPlayerLeds] = {
    "PRM:/r1/c1/c2/c3/l1-LED2:l1", "PRM:/r1/c1/c2/c3/l2-LED2:l2", "PRM:/r1/c1/c2/c3/l3-LED2:l3",
    "PRM:/r1/c1/c2/c3/l4-LED2:l4", "PRM:/r1/c1/c2/c3/l5-LED2:l5", "PRM:/r1/c1/c2/c3/l6-LED2:l6",
};

}  // namespace

OStatus PatternPlayer::OnInitialize(const OLifecycleEvent&) {
  subject = new OSubject();
  subject->SetReadyEntry(OEntryAddress{myOID, kReadyEntry});
  RegisterServiceEntry(OEntryAddress{myOID, kControlEntry}, kPlayerSubjectName);
  if (FindObjectByName("OVirtualRobot", &robot) != 0) robot = kNoOID;
  for (int i = 0; i < kPlayerLeds; ++i) {
    if (ZEMRA::OpenPrimitive(kLedLocators[i], &ledIds[i]) != StatusOk) {
      SystemLog(1, "PatternPlayer: cannot open %s", kLedLocators[i]);
    }
  }
  // The vectors copy the LED ids, so they can be built only after the primitives are opened.
  BuildVector(0);
  BuildVector(1);
  ZEMRA::SetPowerSwitch(1);
  return StatusOk;
}

OStatus PatternPlayer::OnStart(const OLifecycleEvent&) {
  playing_ = true;
  Step();  // the first two, so that the robot has the next one when it needs it
  Step();
  return StatusOk;
}

OStatus PatternPlayer::OnStop(const OLifecycleEvent&) {
  playing_ = false;
  if (subject != nullptr) subject->DropBuffered();
  return StatusOk;
}

void PatternPlayer::OnControl(const void* message) {
  if (subject != nullptr) subject->ControlHandler(message, StatusOk);
}

void PatternPlayer::OnReady(const void* message, OID sender) {
  if (subject == nullptr) return;
  // The handler runs first, so that the ready signal is recorded before Step delivers again. It
  // also runs when not playing, so returned regions are still taken back.
  subject->ReadyHandler(message);
  // Other observers may send ready messages too, but only the robot's set the pace.
  if (playing_ && sender == robot) Step();
}

// Frame k lights LED k alone: one pass of the light is one vector.
void PatternPlayer::BuildVector(int index) {
  ORegionHandle handle = 0;
  OCommandVectorData* block = nullptr;
  if (ZEMRA::NewCommandVectorData(kPlayerLeds, &handle, &block) != StatusOk) return;
  const OCommandVectorData header = LoadCommandVectorHeader(block);
  vectors[index] = new RCRegion(header.handle, header.offset, block, header.size);
  StoreCommandCount(block, kPlayerLeds);
  for (uint32_t led = 0; led < kPlayerLeds; ++led) {
    // The record is a copy, so the changes count only once StoreCommandRecord writes it back.
    std::optional<OCommandRecord> record = LoadCommandRecord(block, led);
    if (!record) continue;
    record->primitiveId = ledIds[led];
    record->frameCount = kPlayerLeds;
    record->type = kLEDFramesType;
    StoreCommandRecord(block, led, *record);
    for (uint32_t frame = 0; frame < kPlayerLeds; ++frame) {
      // For LED 2 the value is 1 in frame 2 and 0 in the other five.
      StoreLEDFrame(block, led, frame, OLEDFrame{frame == led ? 1 : 0, kPlayerFramePeriod});
    }
  }
}

void PatternPlayer::Step() {
  // Steps 0, 2 and 4 send vector 0, the odd ones vector 1.
  RCRegion* next = vectors[steps % 2];
  if (subject == nullptr || next == nullptr) return;
  subject->SetData(next);
  subject->DeliverToObservers();
  ++steps;
}
