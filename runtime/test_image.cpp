/*
 * Defines the test object and the plain entries, and fills the entry table during static
 * initialisation, before StartupEntry counts its rows.
 */
#include "runtime/test_image.h"

#include "runtime/entry_rows.h"
#include "runtime/kernel.h"

TestObject testObject;
int plainEntryRuns = 0;

void ReturningEntry(const void*) {
  ++plainEntryRuns;
}

void ExitingEntry(const void*) {
  ++plainEntryRuns;
  ExitEntry();
  // A second increment would show that ExitEntry had returned.
  ++plainEntryRuns;  // never reached while a kernel runs the entry
}

namespace {

const OEntryTableFill fillEntryTable{
    EntryRows(LifecycleRows<testObject>(),
              {{4, &ReturningEntry}, {5, &ExitingEntry}, {6, &ExitingEntry}, {7, &ExitingEntry}})};

}  // namespace
