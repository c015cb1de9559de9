// The system logger's image: the object and its entry table.
#include "host/sysobj/logger/system_logger.h"
#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"

namespace zemra::sysobj {

SystemLogger systemLogger;

namespace {

struct FillEntryTable {
  FillEntryTable() {
    entryTable[0] = {0, &LifecycleEntry<systemLogger, &OObject::HandleInitialize>};
    entryTable[1] = {1, &LifecycleEntry<systemLogger, &OObject::HandleStart>};
    entryTable[2] = {2, &LifecycleEntry<systemLogger, &OObject::HandleStop>};
    entryTable[3] = {3, &LifecycleEntry<systemLogger, &OObject::HandleDestroy>};
    entryTable[4] = {kLoggerLogSelector, &LoggerLogEntry};
    entryTable[5] = {-1, &StartupEntry};
  }
} fillEntryTable;

}  // namespace
}  // namespace zemra::sysobj
