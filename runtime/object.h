// OObject: the base of the application object. It holds the object's own OID and turns each
// lifecycle message into a call of the matching On operation followed by the {2, status}
// reply to the sender. Subclasses override only the On operations.
#pragma once

#include "runtime/entry_address.h"
#include "runtime/lifecycle_event.h"
#include "runtime/status.h"
#include "runtime/types.h"

class OObject {
 public:
  // Asks the kernel for the object's own OID; runs while the image's statics are built.
  OObject();
  virtual ~OObject();

  virtual OStatus OnInitialize(const OLifecycleEvent& event);
  virtual OStatus OnStart(const OLifecycleEvent& event);
  virtual OStatus OnStop(const OLifecycleEvent& event);
  virtual OStatus OnDestroy(const OLifecycleEvent& event);

  // Each runs its On operation and replies {2, status}; the result is that of the Reply.
  int32_t HandleInitialize(const OLifecycleEvent& event);
  int32_t HandleStart(const OLifecycleEvent& event);
  int32_t HandleStop(const OLifecycleEvent& event);
  // Also drops the object's service entries at the service manager before it replies,
  // whatever OnDestroy returned. Defined by the platform library, beside the service manager
  // proxy it uses.
  int32_t HandleDestroy(const OLifecycleEvent& event);

  // Registers the entry under a service name with the image's service manager proxy and
  // returns its status. The entry's OID is the caller's, not necessarily myOID. Defined by
  // the platform library.
  OStatus RegisterServiceEntry(const OEntryAddress& entry, const char* name);

  OID MyOID() const { return myOID; }

 protected:
  OID myOID;
};

// One of the four Handle operations, as a lifecycle entry names it.
using OLifecycleHandler = int32_t (OObject::*)(const OLifecycleEvent&);

// Hands the status of a lifecycle operation back to whoever sent the lifecycle message.
int32_t ReplyStatus(OStatus status);
