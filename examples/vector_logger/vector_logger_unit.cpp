// The image's application unit: the object, then its entry table.
#include "runtime/entry_rows.h"
#include "vector_logger.h"

VectorLogger vectorLogger;

namespace {

const OEntryTableFill fillEntryTable{EntryRows(
    LifecycleRows<vectorLogger>(),
    {{VectorLogger::kConnectEntry, &MessageEntry<vectorLogger, &VectorLogger::OnConnect>},
     {VectorLogger::kNotifyEntry, &MessageEntry<vectorLogger, &VectorLogger::OnNotify>}})};

}  // namespace
