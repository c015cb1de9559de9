// A stand-in for a system object, for running a real image on the kernel before the system
// objects exist: lifecycle steps answer {2, 0}; a request on any other selector from 4 to 15
// is answered {2, 0, n} (n counts the requests, so an opened primitive gets its own id) when
// its sender waits for an answer.
#include <cstdint>

#include <array>

#include "runtime/entry_rows.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace {

class StandIn : public OObject {};

StandIn standIn;
uint32_t requests = 0;

void Answer(const void*) {
  uint8_t answer[16] = {};
  WriteWord(answer, 0, 2);
  WriteWord(answer, 2, ++requests);
  Reply(answer, sizeof answer);  // fails harmlessly for a message sent without a reply
}

constexpr std::array<OEntryPoint, 12> RequestRows() {
  std::array<OEntryPoint, 12> rows{};
  for (int32_t i = 0; i < 12; ++i) rows[i] = {4 + i, &MessageEntry<&Answer>};
  return rows;
}

constinit auto table = EntryRows(LifecycleRows<standIn, ODestroy::kLocal>(), RequestRows());

}  // namespace

// The table has more rows than the runtime's own; the runtime registers this one instead.
extern "C" OEntryPoint* ZemraImageEntryTable(int32_t* rows) {
  return OwnEntryTable(table, rows);
}
