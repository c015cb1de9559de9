// A test image whose object dies when it is started: it writes through a null pointer.
#include <cstdint>

#include "runtime/entry_rows.h"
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

const OEntryTableFill fillEntryTable{EntryRows(LifecycleRows<crashOnStart>())};

}  // namespace
