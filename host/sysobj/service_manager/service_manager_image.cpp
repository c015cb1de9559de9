// The service manager's image: the object and its entry table. Its destroy is local: it would
// only ask itself to drop its own registrations.
#include "host/sysobj/service_manager/service_manager.h"
#include "runtime/entry_rows.h"

namespace zemra::sysobj {

ServiceManager serviceManager;

namespace {

constinit auto table = EntryRows(
    LifecycleRows<serviceManager, ODestroy::kLocal>(),
    {{kServiceRegisterSelector, &MessageEntry<serviceManager, &ServiceManager::Register>},
     {kServiceCleanUpSelector, &MessageEntry<serviceManager, &ServiceManager::CleanUp>},
     {kServiceConnectSelector, &MessageEntry<serviceManager, &ServiceManager::Connect>},
     {kServiceDisconnectSelector, &MessageEntry<&RefuseDisconnect>},
     {kServicePassSelector, &MessageEntry<serviceManager, &ServiceManager::PassTimer>},
     {kServiceObjectEndedSelector, &MessageEntry<serviceManager, &ServiceManager::ObjectEnded>},
     {kServiceReportSelector, &MessageEntry<serviceManager, &ServiceManager::ReportTimer>}});

}  // namespace
}  // namespace zemra::sysobj

extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  return OwnEntryTable(zemra::sysobj::table, rows);
}
