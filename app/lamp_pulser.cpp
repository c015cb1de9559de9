/*
 * Drives the blinking from lifecycle calls and ready messages. OnInitialize builds what the later
 * calls use; OnStart makes the first step, and OnReady makes one more per ready message while
 * blinkState is 1. The steps go through BlinkStep, which picks the vector by blinkIndex and has
 * the subject deliver it. The vectors are filled once and then only handed over again.
 */
#include "app/lamp_pulser.h"

#include "comm/observer.h"
#include "comm/subject.h"
#include "platform/command_vector.h"
#include "platform/power_manager_proxy.h"
#include "platform/system_log.h"
#include "platform/virtual_robot_proxy.h"
#include "shm/rc_region.h"

const char* const ledLocators[kLedCount] = {
    "PRM:/r1/c1/c2/c3/l1-LED2:l1", "PRM:/r1/c1/c2/c3/l2-LED2:l2", "PRM:/r1/c1/c2/c3/l3-LED2:l3",
    "PRM:/r1/c1/c2/c3/l4-LED2:l4", "PRM:/r1/c1/c2/c3/l5-LED2:l5", "PRM:/r1/c1/c2/c3/l6-LED2:l6",
};

const char* const kSubjectServiceName = "LampPulser.Blink.OCommandVectorData.S";
const char* const kObserverServiceName = "LampPulser.DummyObserver.DoNotConnect.O";

int32_t blinkIndex = -1;

LampPulser::LampPulser() : blinkState(0), commandRegions{nullptr, nullptr} {
  for (int32_t& id : primitiveIds) id = -1;
}

LampPulser::~LampPulser() = default;

OStatus LampPulser::OnInitialize(const OLifecycleEvent&) {
  blinkSubject[0] = new OSubject();
  dummyObserver[0] = new OObserver();
  RegisterServiceEntry(OEntryAddress{myOID, kControlEntry}, kSubjectServiceName);
  RegisterServiceEntry(OEntryAddress{myOID, kConnectEntry}, kObserverServiceName);
  blinkSubject[0]->SetReadyEntry(OEntryAddress{myOID, kReadyEntry});
  dummyObserver[0]->SetNotify(OEntryAddress{myOID, kNotifyEntry});
  // Must come before NewCommandVectorData, which copies primitiveIds into the records once; ids
  // opened later would not reach them.
  OpenPrimitives();
  NewCommandVectorData();
  ZEMRA::SetPowerSwitch(1);
  return StatusOk;
}

OStatus LampPulser::OnStart(const OLifecycleEvent&) {
  // Called directly, because OnReady makes no step while blinkState is still 0.
  BlinkStep();
  blinkState = 1;
  if (dummyObserver[0] != nullptr) dummyObserver[0]->SignalReady();
  return StatusOk;
}

OStatus LampPulser::OnStop(const OLifecycleEvent&) {
  blinkState = 0;
  if (blinkSubject[0] != nullptr) blinkSubject[0]->DropBuffered();
  if (dummyObserver[0] != nullptr) dummyObserver[0]->SignalNotReady();
  return StatusOk;
}

OStatus LampPulser::OnDestroy(const OLifecycleEvent&) {
  return StatusOk;
}

void LampPulser::OnReady(const OReadyNotice&) {
  if (blinkState == 1) BlinkStep();
}

void LampPulser::OpenPrimitives() {
  for (int i = 0; i < kLedCount; ++i) {
    OStatus status = ZEMRA::OpenPrimitive(ledLocators[i], &primitiveIds[i]);
    if (status != StatusOk) {
      SystemLog(1, "%s : %s %d", "LampPulser::OpenPrimitives()", "ZEMRA::OpenPrimitive() FAILED",
                status);
    }
  }
}

void LampPulser::NewCommandVectorData() {
  for (int i = 0; i < 2; ++i) {
    ORegionHandle handle = 0;
    OCommandVectorData* vector = nullptr;
    OStatus status = ZEMRA::NewCommandVectorData(kLedCount, &handle, &vector);
    if (status != StatusOk) {
      SystemLog(1, "%s : %s %d", "LampPulser::NewCommandVectorData()",
                "ZEMRA::NewCommandVectorData() FAILED", status);
      continue;  // no block: nothing to wrap or fill
    }
    const OCommandVectorData header = LoadCommandVectorHeader(vector);
    commandRegions[i] = new RCRegion(header.handle, header.offset, vector, header.size);

    StoreCommandCount(vector, kLedCount);
    for (uint32_t j = 0; j < kLedCount; ++j) {
      std::optional<OCommandRecord> record = LoadCommandRecord(vector, j);
      if (!record) continue;
      // An LED that failed to open still gets its record, with id -1, so record j stays the one of
      // LED j.
      record->primitiveId = primitiveIds[j];
      record->frameCount = kLedFrames;
      record->type = kLEDFramesType;
      StoreCommandRecord(vector, j, *record);
      for (uint32_t k = 0; k < kLedFrames; ++k) {
        StoreLEDFrame(vector, j, k, OLEDFrame{ledPattern[j][k], kLedFramePeriod});
      }
    }
  }
}

void LampPulser::BlinkStep() {
  OSubject* subject = blinkSubject[0];
  if (subject == nullptr) return;
  bool handedOver = false;
  auto hand = [&](int32_t index) {
    if (commandRegions[index] == nullptr) return;
    subject->SetData(commandRegions[index]);
    handedOver = true;
  };
  // The very first step hands over vector 0 here and vector 1 below, so one delivery carries both,
  // and blinkIndex ends at (1 + 1) % 2 = 0. Later steps hand over one vector: 0, then 1, then 0
  // again.
  if (blinkIndex == -1) {
    blinkIndex = 0;
    hand(0);
    blinkIndex = 1;
  }
  hand(blinkIndex);
  // A cycle with nothing in it is not delivered.
  if (handedOver) subject->DeliverToObservers();
  // Moves on even if the vector was null or no observer took it, so with one vector missing every
  // other step delivers nothing.
  blinkIndex = (blinkIndex + 1) % 2;
}
