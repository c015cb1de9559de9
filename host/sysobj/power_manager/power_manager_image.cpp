// The power manager's image: the object, and a table with the lifecycle entries and every
// selector that clients of the power manager know.
#include <iterator>

#include "host/sysobj/power_manager/power_manager.h"
#include "platform/power_manager_proxy.h"
#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"

namespace zemra::sysobj {

PowerManager powerManager;

namespace {

constexpr int kRows = 4 + OPowerManagerProxy::kEntryCount + 1;

struct PowerManagerTable {
  OEntryPoint rows[kRows];
  PowerManagerTable() {
    rows[0] = {0, &LifecycleEntry<powerManager, &OObject::HandleInitialize>};
    rows[1] = {1, &LifecycleEntry<powerManager, &OObject::HandleStart>};
    rows[2] = {2, &LifecycleEntry<powerManager, &OObject::HandleStop>};
    rows[3] = {3, &LifecycleEntry<powerManager, &OObject::HandleDestroy>};
    for (int i = 0; i < OPowerManagerProxy::kEntryCount; ++i) {
      int32_t selector = OPowerManagerProxy::kSelectors[i];
      rows[4 + i] = {selector, selector == kPowerSwitchSelector ? &PowerSwitchEntry
                                                                : &UnsupportedPowerRequestEntry};
    }
    rows[kRows - 1] = {-1, &StartupEntry};
  }
} table;

}  // namespace
}  // namespace zemra::sysobj

extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  *rows = zemra::sysobj::kRows;
  return zemra::sysobj::table.rows;
}
