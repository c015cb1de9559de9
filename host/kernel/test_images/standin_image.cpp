// A stand-in for a system object, for running a real image on the kernel before the system
// objects exist: lifecycle steps answer {2, 0}; a request on any other selector from 4 to 15
// is answered {2, 0, n} (n counts the requests, so an opened primitive gets its own id) when
// its sender waits for an answer.
#include <cstdint>

#include "runtime/entry_table.h"
#include "runtime/kernel.h"
#include "runtime/lifecycle_entries.h"
#include "runtime/wire.h"

namespace {

class StandIn : public OObject {};

StandIn standIn;
uint32_t requests = 0;

void DestroyEntry(const void* message) {
  OLifecycleEvent event = OLifecycleEvent::FromMessage(message);
  ReplyStatus(standIn.OnDestroy(event));
  ExitEntry();
}

void RequestEntry(const void*) {
  uint8_t answer[16] = {};
  WriteWord(answer, 0, 2);
  WriteWord(answer, 2, ++requests);
  Reply(answer, sizeof answer);  // fails harmlessly for a message sent without a reply
  ExitEntry();
}

struct StandInTable {
  OEntryPoint rows[4 + 12 + 1];
  StandInTable() {
    rows[0] = {0, &LifecycleEntry<standIn, &OObject::HandleInitialize>};
    rows[1] = {1, &LifecycleEntry<standIn, &OObject::HandleStart>};
    rows[2] = {2, &LifecycleEntry<standIn, &OObject::HandleStop>};
    rows[3] = {3, &DestroyEntry};
    for (int32_t i = 0; i < 12; ++i) rows[4 + i] = {4 + i, &RequestEntry};
    rows[16] = {-1, &StartupEntry};
  }
} table;

}  // namespace

// The table has more rows than the runtime's own; the runtime registers this one instead.
extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  *rows = 17;
  return table.rows;
}
