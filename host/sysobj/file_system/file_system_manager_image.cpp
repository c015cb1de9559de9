// The file system service's image: the object and its entry table.
#include "host/sysobj/file_system/file_system_manager.h"
#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"

namespace zemra::sysobj {

FileSystemManager fileSystemManager;

namespace {

struct FillEntryTable {
  FillEntryTable() {
    entryTable[0] = {0, &LifecycleEntry<fileSystemManager, &OObject::HandleInitialize>};
    entryTable[1] = {1, &FsOpenOrStartEntry};
    entryTable[2] = {2, &FsCloseOrStopEntry};
    entryTable[3] = {3, &FsReadOrDestroyEntry};
    entryTable[4] = {4, &FsRequestEntry4};
    entryTable[5] = {5, &FsRequestEntry5};
    entryTable[6] = {6, &FsRequestEntry6};
    entryTable[7] = {kFsObjectEndedSelector, &FsObjectEndedEntry};
    entryTable[8] = {-1, &StartupEntry};
  }
} fillEntryTable;

}  // namespace
}  // namespace zemra::sysobj
