// The system logger's image: the object and its entry table.
#include "host/sysobj/logger/system_logger.h"
#include "runtime/entry_rows.h"

namespace zemra::sysobj {

SystemLogger systemLogger;

namespace {

const OEntryTableFill fillEntryTable{
    EntryRows(LifecycleRows<systemLogger>(),
              {{kLoggerLogSelector, &MessageEntry<systemLogger, &SystemLogger::Log>}})};

}  // namespace
}  // namespace zemra::sysobj
