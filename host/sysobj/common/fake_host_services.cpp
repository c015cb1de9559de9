/*
 * Implements the table of host services that system objects call, backed by one shared
 * FakeHostServices that tests read and set. The table's functions record what they are given or
 * answer from that state, apart from the sender and region size, which go to the kernel calls.
 * Timers are only queued: nothing is delivered until a test calls FireNextTimer, which takes the
 * earliest one, moves the clock and passes its message to the scripted kernel. RestartImage clears
 * both sides between runs.
 */
#include "host/sysobj/common/fake_host_services.h"

#include <algorithm>
#include <cstring>

#include "runtime/kernel.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"
#include "testkit/scripted_kernel.h"

namespace zemra::sysobj::testing {

FakeHostServices& Fake() {
  static FakeHostServices fake;
  return fake;
}

bool RestartImage() {
  // Both resets come before start-up, so timers armed and events published while it runs land in
  // the fresh state and stay there for the test.
  testkit::ScriptedKernel::Get().Reset();
  Fake().Reset();
  const uint32_t startupRecord[1] = {4096};
  return testkit::ScriptedKernel::Get().RunStartup(startupRecord);
}

bool FireNextTimer() {
  auto& timers = Fake().timers;
  if (timers.empty()) return false;
  // Among equal deadlines min_element picks the first, so those timers fire in the order they were
  // set.
  auto next = std::min_element(timers.begin(), timers.end(),
                               [](auto& a, auto& b) { return a.deadlineNs < b.deadlineNs; });
  // Copied and erased before delivery, because erase invalidates the iterator and a handler that
  // sets a new timer appends to this same vector.
  const PendingTimer timer = *next;
  timers.erase(next);
  // The clock moves first, so a handler woken at 50 that asks for a delay of 10 gets deadline 60.
  Fake().nowNs = timer.deadlineNs;
  testkit::ScriptedKernel::Get().DeliverTo(timer.selector, FakeHostServices::TimerMessageFor(timer),
                                           kKernelOID);
  return true;
}

std::vector<uint8_t> FakeHostServices::TimerMessageFor(const PendingTimer& timer) {
  // The 64-bit deadline travels as two words, low one first: 0x100000002 becomes 2, then 1.
  TimerMessage message{kTimerMessageType, timer.cookie, static_cast<uint32_t>(timer.deadlineNs),
                       static_cast<uint32_t>(timer.deadlineNs >> 32)};
  std::vector<uint8_t> bytes(sizeof message);
  StoreLayout(bytes.data(), message);
  return bytes;
}

namespace {

int32_t Now(uint64_t* ns) {
  *ns = Fake().nowNs;
  return 0;
}

int32_t SetTimer(uint64_t delayNs, int32_t selector, uint32_t cookie) {
  Fake().timers.push_back({Fake().nowNs + delayNs, selector, cookie});
  return 0;
}

int32_t MessageSender(OID* sender) {
  return GetMessageSender(sender);
}

int32_t RegionSize(ORegionHandle handle, uint32_t* size) {
  return GetRegionSize(handle, size);
}

int32_t PublishLed(int32_t index, const char* locator, int32_t value) {
  Fake().leds.push_back({index, locator != nullptr ? locator : "", value, Fake().nowNs});
  return 0;
}

// Kept with the time they show at: a test sees what the views would, and when.
int32_t PublishLeds(uint64_t delayNs, const ZemraLedState* leds, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    Fake().leds.push_back({leds[i].index, leds[i].locator != nullptr ? leds[i].locator : "",
                           leds[i].value, Fake().nowNs + delayNs});
  }
  ++Fake().ledPublications;
  return 0;
}

int32_t DropLedsAhead() {
  // Only strictly later entries go: at clock 150, one stamped 150 stays and one stamped 151 is
  // dropped.
  std::erase_if(Fake().leds, [](const PublishedLed& led) { return led.timeNs > Fake().nowNs; });
  ++Fake().aheadDrops;
  return 0;
}

int32_t PublishPower(int32_t on) {
  Fake().power.push_back(on);
  return 0;
}

int32_t PublishVectorPlayed(uint64_t count) {
  Fake().vectorsPlayed.push_back(count);
  return 0;
}

// Only the names a test gave; for any other object callers fall back to the OID.
int32_t ObjectName(OID oid, char* name, uint32_t size) {
  auto it = Fake().objectNames.find(oid);
  if (it == Fake().objectNames.end()) return kKernelNotFound;
  if (name == nullptr || size == 0) return kKernelBadArgument;
  // One byte is kept for the terminator, so a longer name is cut silently; the zero check above
  // keeps size - 1 from wrapping.
  const size_t length = std::min<size_t>(it->second.size(), size - 1);
  std::memcpy(name, it->second.data(), length);
  name[length] = '\0';
  return 0;
}

int32_t RegionOwner(ORegionHandle handle, OID* owner) {
  auto it = Fake().regionOwners.find(handle);
  if (it == Fake().regionOwners.end()) return kKernelNotFound;
  *owner = it->second;
  return 0;
}

int32_t WatchObjectEnds(int32_t selector) {
  Fake().watchSelectors.push_back(selector);
  return 0;
}

int32_t HeldDescriptor(int32_t* fd) {
  if (Fake().heldFd < 0) return kKernelNotFound;
  *fd = Fake().heldFd;
  return 0;
}

// Entries are positional and must follow the member order of ZemraHostServices. PublishPower and
// WatchObjectEnds share a signature, so swapping them would still compile.
const ZemraHostServices kServices = {&Now,
                                     &SetTimer,
                                     &MessageSender,
                                     &RegionSize,
                                     &PublishLed,
                                     &PublishPower,
                                     &PublishVectorPlayed,
                                     &ObjectName,
                                     &WatchObjectEnds,
                                     &RegionOwner,
                                     &HeldDescriptor,
                                     &PublishLeds,
                                     &DropLedsAhead};

}  // namespace

}  // namespace zemra::sysobj::testing

extern "C" const ZemraHostServices* ZemraLoaderHostServices() {
  return &zemra::sysobj::testing::kServices;
}
