// A test image whose object dies when it is started: it writes through a null pointer.
#include <cstdint>

#include "runtime/entry_table.h"
#include "runtime/lifecycle_entries.h"
#include "runtime/object.h"

namespace {

volatile uintptr_t nullAddress = 0;

// The sanitizers' own null check would end the process more kindly than the fault.
__attribute__((no_sanitize("null"), noinline)) void WriteThroughNull() {
  *reinterpret_cast<volatile int*>(nullAddress) = 1;
}

class CrashOnStart : public OObject {
 public:
  OStatus OnStart(const OLifecycleEvent&) override {
    WriteThroughNull();
    return StatusOk;
  }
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
