// The application unit of the blinker's image: the static lampPulser and the entry table.
// Its statics carry no priority, so they are built after every static of the runtime; the
// object comes first (its constructor asks the kernel for the object's OID), then the table.
#include "app/connection_entries.h"
#include "app/lamp_pulser.h"
#include "runtime/entry_rows.h"

LampPulser lampPulser;

namespace {

const OEntryTableFill fillEntryTable{
    EntryRows(LifecycleRows<lampPulser>(), {{4, &SubjectControlEntry},
                                            {5, &SubjectReadyEntry},
                                            {6, &ObserverConnectEntry},
                                            {7, &ObserverNotifyEntry}})};

}  // namespace
