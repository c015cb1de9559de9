// A small image for the runtime's tests: one OObject subclass whose On operations answer
// what the test sets, and an application unit that fills the entry table as a real image
// does (lifecycle entries 0 to 3, four more entries, StartupEntry last).
#pragma once

#include <vector>

#include "runtime/object.h"

class TestObject : public OObject {
 public:
  OStatus OnInitialize(const OLifecycleEvent& event) override { return Note(event, 0); }
  OStatus OnStart(const OLifecycleEvent& event) override { return Note(event, 1); }
  OStatus OnStop(const OLifecycleEvent& event) override { return Note(event, 2); }
  OStatus OnDestroy(const OLifecycleEvent& event) override { return Note(event, 3); }

  OStatus answer[4] = {StatusOk, StatusOk, StatusOk, StatusOk};
  std::vector<int> calledOperations;
  std::vector<OLifecycleEvent> events;

 private:
  OStatus Note(const OLifecycleEvent& event, int operation) {
    calledOperations.push_back(operation);
    events.push_back(event);
    return answer[operation];
  }
};

extern TestObject testObject;
// Entries 4 to 7: 4 returns to its invoker, the others end with ExitEntry.
extern int plainEntryRuns;
void ReturningEntry(const void* message);
void ExitingEntry(const void* message);
