// The members of OObject that reach the service manager. They live here, beside the static
// service manager proxy, so that the runtime's headers know nothing of the platform; an image
// gets them from the platform library, which every image links.
#include "platform/system_proxies.h"
#include "runtime/object.h"

OStatus OObject::RegisterServiceEntry(const OEntryAddress& entry, const char* name) {
  return serviceManagerProxy.RegisterServiceEntry(entry, name);
}

int32_t OObject::HandleDestroy(const OLifecycleEvent& event) {
  OStatus status = OnDestroy(event);
  // Runs whatever OnDestroy returned; a failed clean-up is nobody's business.
  serviceManagerProxy.CleanUpServiceEntriesOf(myOID);
  return ReplyStatus(status);
}
