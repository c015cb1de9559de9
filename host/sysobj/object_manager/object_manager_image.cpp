// The object manager's image ("OObjectManager"). Objects look it up by name; it takes no
// requests of its own, only the lifecycle messages.
#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"
#include "runtime/object.h"

namespace {

class ObjectManager : public OObject {};

ObjectManager objectManager;

struct FillEntryTable {
  FillEntryTable() {
    entryTable[0] = {0, &LifecycleEntry<objectManager, &OObject::HandleInitialize>};
    entryTable[1] = {1, &LifecycleEntry<objectManager, &OObject::HandleStart>};
    entryTable[2] = {2, &LifecycleEntry<objectManager, &OObject::HandleStop>};
    entryTable[3] = {3, &LifecycleEntry<objectManager, &OObject::HandleDestroy>};
    entryTable[4] = {-1, &StartupEntry};
  }
} fillEntryTable;

}  // namespace
