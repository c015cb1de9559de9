// The four lifecycle entries (selectors 0 to 3), for the application unit to put in its table:
//   InitializeEntry: LifecycleEntry<object, &OObject::HandleInitialize>
// Each builds the OLifecycleEvent from the message, runs the Handle operation on the object
// (which replies to the sender), and ends the message.
#pragma once

#include "runtime/kernel.h"
#include "runtime/lifecycle_event.h"
#include "runtime/object.h"

template <auto& object, OLifecycleHandler handler>
void LifecycleEntry(const void* message) {
  {
    OLifecycleEvent event = OLifecycleEvent::FromMessage(message);
    (object.*handler)(event);
  }
  ExitEntry();
}
