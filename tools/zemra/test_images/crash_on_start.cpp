// A test image whose object dies when it is started: it writes through a null pointer.
#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"
#include "runtime/object.h"

namespace {

class CrashOnStart : public OObject {
 public:
  OStatus OnStart(const OLifecycleEvent&) override {
    *target = 1;
    return StatusOk;
  }
  int* volatile target = nullptr;
};

CrashOnStart crashOnStart;

struct FillEntryTable {
  FillEntryTable() {
    entryTable[0] = {0, &LifecycleEntry<crashOnStart, &OObject::HandleInitialize>};
    entryTable[1] = {1, &LifecycleEntry<crashOnStart, &OObject::HandleStart>};
    entryTable[2] = {2, &LifecycleEntry<crashOnStart, &OObject::HandleStop>};
    entryTable[3] = {3, &LifecycleEntry<crashOnStart, &OObject::HandleDestroy>};
    entryTable[4] = {-1, &StartupEntry};
  }
} fillEntryTable;

}  // namespace
