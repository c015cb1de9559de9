#include "runtime/test_image.h"

#include "runtime/entry_table.h"
#include "runtime/kernel.h"
#include "runtime/lifecycle_entries.h"

TestObject testObject;
int plainEntryRuns = 0;

void ReturningEntry(const void*) { ++plainEntryRuns; }

void ExitingEntry(const void*) {
  ++plainEntryRuns;
  ExitEntry();
  ++plainEntryRuns;  // never reached while a kernel runs the entry
}

namespace {

struct FillEntryTable {
  FillEntryTable() {
    entryTable[0] = {0, &LifecycleEntry<testObject, &OObject::HandleInitialize>};
    entryTable[1] = {1, &LifecycleEntry<testObject, &OObject::HandleStart>};
    entryTable[2] = {2, &LifecycleEntry<testObject, &OObject::HandleStop>};
    entryTable[3] = {3, &LifecycleEntry<testObject, &OObject::HandleDestroy>};
    entryTable[4] = {4, &ReturningEntry};
    entryTable[5] = {5, &ExitingEntry};
    entryTable[6] = {6, &ExitingEntry};
    entryTable[7] = {7, &ExitingEntry};
    entryTable[8] = {-1, &StartupEntry};
  }
} fillEntryTable;

}  // namespace
