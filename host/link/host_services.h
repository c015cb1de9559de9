// Host services: what a system object's image may use of the platform beyond the kernel
// interface. User images do not need it. The object host exports ZemraLoaderHostServices();
// an image calls HostServices() and gets the table, or null when it runs elsewhere (under the
// test kit, say), in which case it must do without.
//
// Every function returns a kernel error code (0 is success). They may be called from an entry
// (and from start-up, except MessageSender, which needs a message being handled).
//
// Timers: SetTimer(delay, selector, cookie) makes the kernel deliver a TimerMessage to the
// caller's own entry `selector` once `delay` nanoseconds of the run's clock have passed
// (virtual or real time). The sender of a timer message is the kernel (kKernelOID). Timers
// are one-shot; set the next one from the handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/kernel_abi.h"
#include "runtime/types.h"

// Message type word of a timer message.
inline constexpr uint32_t kTimerMessageType = 0x7001;

// Layout (little-endian words): type, cookie, deadline ns low, deadline ns high.
struct TimerMessage {
  uint32_t type;
  uint32_t cookie;
  uint32_t deadlineLow;
  uint32_t deadlineHigh;
};
static_assert(sizeof(TimerMessage) == 16);
static_assert(offsetof(TimerMessage, type) == 0);
static_assert(offsetof(TimerMessage, cookie) == 4);
static_assert(offsetof(TimerMessage, deadlineLow) == 8);
static_assert(offsetof(TimerMessage, deadlineHigh) == 12);

// Message type word of the message WatchObjectEnds asks for.
inline constexpr uint32_t kObjectEndedMessageType = 0x7002;

// Layout (little-endian words): type, the OID of the object that ended.
struct ObjectEndedMessage {
  uint32_t type;
  OID oid;
};
static_assert(sizeof(ObjectEndedMessage) == 8);
static_assert(offsetof(ObjectEndedMessage, type) == 0);
static_assert(offsetof(ObjectEndedMessage, oid) == 4);

extern "C" {

// One LED's new state, for PublishLeds.
struct ZemraLedState {
  int32_t index;
  int32_t value;
  const char* locator;  // may be null
};

struct ZemraHostServices {
  // The run's clock in nanoseconds since the run began.
  int32_t (*Now)(uint64_t* ns);
  int32_t (*SetTimer)(uint64_t delayNs, int32_t selector, uint32_t cookie);
  // The object that really sent the message being handled (as the kernel operation).
  int32_t (*MessageSender)(OID* sender);
  // Size of a region the caller created or may attach (as the kernel operation).
  int32_t (*RegionSize)(ORegionHandle handle, uint32_t* size);
  // View events. index is the LED's place in the robot description; locator may be null.
  int32_t (*PublishLed)(int32_t index, const char* locator, int32_t value);
  int32_t (*PublishPower)(int32_t on);
  int32_t (*PublishVectorPlayed)(uint64_t count);
  // The name of a live object, NUL-terminated and cut to fit `size` bytes. kKernelNotFound
  // when no object has that OID (the kernel is none); kKernelBadArgument for no buffer.
  int32_t (*ObjectName)(OID oid, char* name, uint32_t size);
  // From now on, whenever another object ends (it died, exited, or was unloaded while the
  // caller still runs), the kernel delivers an ObjectEndedMessage to the caller's own entry
  // `selector`, queued like any message. A later call moves the watch to its selector;
  // kKernelBadArgument for a selector that the caller's entry table lacks.
  int32_t (*WatchObjectEnds)(int32_t selector);
  // Who made a region that is not deleted. Only for an object with the right to write
  // granted buffers (the file system service); kKernelAccessDenied for any other.
  int32_t (*RegionOwner)(ORegionHandle handle, OID* owner);
  // The one host descriptor that zemra opened for this object and the kernel handed to its
  // object host (the file system service's root folder, the service manager's connection
  // file, the virtual robot's robot description). It stays the host's: use it, dup it, never
  // close it. kKernelNotFound when the object was given none.
  int32_t (*HeldDescriptor)(int32_t* fd);
  // What PublishLed says of each, for `count` LEDs that change in one moment, in one
  // publication: the views hear them in this order, delayNs after the kernel hears them, so
  // never before delayNs after a reading of Now that came first (0: at once, at the caller's
  // moment; later, the kernel holds them and shows them when the run's clock gets there, so
  // that a frame known ahead needs no wake-up of its own). kKernelBadArgument when they do not fit
  // in one message; kKernelLimit beyond what the kernel holds for one object.
  int32_t (*PublishLeds)(uint64_t delayNs, const ZemraLedState* leds, uint32_t count);
  // What the caller published to show later and is not shown yet goes (a robot that stops).
  int32_t (*DropLedsAhead)();
};

// Provided by the object host. Weak so that an image also links where nobody provides it.
const ZemraHostServices* ZemraLoaderHostServices() __attribute__((weak));
}

namespace zemra {

inline const ZemraHostServices* HostServices() {
  return ZemraLoaderHostServices != nullptr ? ZemraLoaderHostServices() : nullptr;
}

}  // namespace zemra
