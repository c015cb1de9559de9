// The lifecycle entries (selectors 0 to 3) for an image's table; runtime/entry_rows.h makes the
// rows from them:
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

// The destroy entry of an object that registers no service entries, or of the service manager
// (it would only ask itself): OnDestroy and the reply, without the clean-up request.
template <auto& object>
void LocalDestroyEntry(const void* message) {
  {
    OLifecycleEvent event = OLifecycleEvent::FromMessage(message);
    ReplyStatus(object.OnDestroy(event));
  }
  ExitEntry();
}
