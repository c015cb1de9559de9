/*
 * Turns a raw lifecycle message into an event that borrows the parameter bytes.
 */
#include "runtime/lifecycle_event.h"

#include "runtime/wire.h"

OLifecycleEvent OLifecycleEvent::FromMessage(const void* message) {
  return OLifecycleEvent(ReadSignedWord(message, 1), static_cast<const uint8_t*>(message) + 12,
                         ReadWord(message, 2));
}
