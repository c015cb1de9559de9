// The service manager's image: the object and its entry table.
#include <iterator>

#include "host/sysobj/service_manager/service_manager.h"
#include "runtime/entry_table.h"
#include "runtime/kernel.h"
#include "runtime/lifecycle_entries.h"

namespace zemra::sysobj {

ServiceManager serviceManager;

namespace {

// The service manager's own destroy has no registrations to drop elsewhere: it would only
// ask itself.
void ServiceManagerDestroyEntry(const void* message) {
  {
    OLifecycleEvent event = OLifecycleEvent::FromMessage(message);
    ReplyStatus(serviceManager.OnDestroy(event));
  }
  ExitEntry();
}

OEntryPoint table[] = {
    {0, &LifecycleEntry<serviceManager, &OObject::HandleInitialize>},
    {1, &LifecycleEntry<serviceManager, &OObject::HandleStart>},
    {2, &LifecycleEntry<serviceManager, &OObject::HandleStop>},
    {3, &ServiceManagerDestroyEntry},
    {kServiceRegisterSelector, &ServiceRegisterEntry},
    {kServiceCleanUpSelector, &ServiceCleanUpEntry},
    {kServiceConnectSelector, &ServiceConnectEntry},
    {kServiceDisconnectSelector, &ServiceDisconnectEntry},
    {kServicePassSelector, &ServicePassEntry},
    {kServiceObjectEndedSelector, &ServiceObjectEndedEntry},
    {-1, &StartupEntry},
};

}  // namespace
}  // namespace zemra::sysobj

extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  *rows = static_cast<int32_t>(std::size(zemra::sysobj::table));
  return zemra::sysobj::table;
}
