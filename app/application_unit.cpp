// The application unit of the blinker's image: the static lampPulser and the entry table.
// Its statics carry no priority, so they are built after every static of the runtime; the
// object comes first (its constructor asks the kernel for the object's OID), then the table.
#include "app/connection_entries.h"
#include "app/lamp_pulser.h"
#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"

LampPulser lampPulser;

namespace {

struct FillEntryTable {
  FillEntryTable() {
    entryTable[0] = {0, &LifecycleEntry<lampPulser, &OObject::HandleInitialize>};
    entryTable[1] = {1, &LifecycleEntry<lampPulser, &OObject::HandleStart>};
    entryTable[2] = {2, &LifecycleEntry<lampPulser, &OObject::HandleStop>};
    entryTable[3] = {3, &LifecycleEntry<lampPulser, &OObject::HandleDestroy>};
    entryTable[4] = {4, &SubjectControlEntry};
    entryTable[5] = {5, &SubjectReadyEntry};
    entryTable[6] = {6, &ObserverConnectEntry};
    entryTable[7] = {7, &ObserverNotifyEntry};
    entryTable[8] = {-1, &StartupEntry};
  }
} fillEntryTable;

}  // namespace
