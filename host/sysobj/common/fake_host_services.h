// FakeHostServices: the object host's host services for unit tests of system objects under
// the test kit. Linking it into a test binary makes HostServices() answer with a table whose
// clock the test sets, whose timers are kept for the test to fire, and whose view events are
// recorded. MessageSender and RegionSize answer as the test kit's kernel does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/link/host_services.h"

namespace zemra::sysobj::testing {

struct PublishedLed {
  int32_t index;
  std::string locator;
  int32_t value;
  uint64_t timeNs;
};

struct PendingTimer {
  uint64_t deadlineNs;
  int32_t selector;
  uint32_t cookie;
};

struct FakeHostServices {
  uint64_t nowNs = 0;
  std::vector<PendingTimer> timers;
  std::vector<PublishedLed> leds;
  int ledPublications = 0;  // PublishLeds calls
  int aheadDrops = 0;       // DropLedsAhead calls
  std::vector<int32_t> power;
  std::vector<uint64_t> vectorsPlayed;
  std::vector<int32_t> watchSelectors;        // WatchObjectEnds calls
  std::map<ORegionHandle, OID> regionOwners;  // what RegionOwner answers; others: not found
  std::map<OID, std::string> objectNames;     // what ObjectName answers; others: not found
  int heldFd = -1;                            // what HeldDescriptor answers; -1: none held

  void Reset() { *this = FakeHostServices{}; }
  // The timer message the kernel would deliver for a pending timer.
  static std::vector<uint8_t> TimerMessageFor(const PendingTimer& timer);
};

FakeHostServices& Fake();

// Moves the fake clock to the earliest pending timer and delivers its message from the kernel
// through the test kit; false when no timer is pending.
bool FireNextTimer();

// Starts the image under test afresh: the test kit's kernel and the fake services reset, then
// StartupEntry run. False when start-up did not finish.
bool RestartImage();

}  // namespace zemra::sysobj::testing
