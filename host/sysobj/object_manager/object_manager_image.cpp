// The object manager's image ("OObjectManager"). Objects look it up by name; it takes no
// requests of its own, only the lifecycle messages.
#include "runtime/entry_rows.h"
#include "runtime/object.h"

namespace {

class ObjectManager : public OObject {};

ObjectManager objectManager;

const OEntryTableFill fillEntryTable{EntryRows(LifecycleRows<objectManager>())};

}  // namespace
