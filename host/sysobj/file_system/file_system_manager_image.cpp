// The file system service's image: the object and its entry table. Selectors 1 to 3 carry
// requests and lifecycle messages both, so only the initialize row is the plain lifecycle one.
#include "host/sysobj/file_system/file_system_manager.h"
#include "runtime/entry_rows.h"

namespace zemra::sysobj {

FileSystemManager fileSystemManager;

namespace {

const OEntryTableFill fillEntryTable{EntryRows(std::to_array<OEntryPoint>({
    {0, &LifecycleEntry<fileSystemManager, &OObject::HandleInitialize>},
    {1, &FsOpenOrStartEntry},
    {2, &FsCloseOrStopEntry},
    {3, &FsReadOrDestroyEntry},
    {4, &MessageEntry<fileSystemManager, &FileSystemManager::ServeAt<4>>},
    {5, &MessageEntry<fileSystemManager, &FileSystemManager::ServeAt<5>>},
    {6, &MessageEntry<fileSystemManager, &FileSystemManager::ServeAt<6>>},
    {kFsObjectEndedSelector, &MessageEntry<fileSystemManager, &FileSystemManager::ObjectEnded>},
}))};

}  // namespace
}  // namespace zemra::sysobj
