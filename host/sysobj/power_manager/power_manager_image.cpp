// The power manager's image: the object, and a table with the lifecycle entries and every
// selector that clients of the power manager know.
#include <array>

#include "host/sysobj/power_manager/power_manager.h"
#include "platform/power_manager_proxy.h"
#include "runtime/entry_rows.h"

namespace zemra::sysobj {

PowerManager powerManager;

namespace {

constexpr std::array<OEntryPoint, OPowerManagerProxy::kEntryCount> RequestRows() {
  std::array<OEntryPoint, OPowerManagerProxy::kEntryCount> rows{};
  for (int i = 0; i < OPowerManagerProxy::kEntryCount; ++i) {
    int32_t selector = OPowerManagerProxy::kSelectors[i];
    rows[i] = {selector, selector == kPowerSwitchSelector
                             ? &MessageEntry<powerManager, &PowerManager::Switch>
                             : &MessageEntry<&UnsupportedPowerRequest>};
  }
  return rows;
}

constinit auto table = EntryRows(LifecycleRows<powerManager>(), RequestRows());

}  // namespace
}  // namespace zemra::sysobj

extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  return OwnEntryTable(zemra::sysobj::table, rows);
}
