// A record's turn in the object host.
#include "host/objhost/direct_turns.h"

#include "host/objhost/direct_call.h"
#include "host/objhost/direct_road.h"
#include "host/objhost/link_table.h"

namespace zemra::objhost {

TurnTaken TakeTurn(const link::TurnWords& turn, link::DirectRecord* record) {
  const bool taken = TakeNumbered(turn.sender, turn.pairSeq, record);
  if ((turn.flags & link::kTurnSkip) != 0) return TurnTaken::Skipped;
  // The clock stands for the whole entry, as under a Deliver in virtual time.
  const bool call = taken && record->call;
  TakeDeliver({taken ? record->selector : 0, turn.sender,
               link::kDeliverClockStands | (call ? link::kDeliverWantsReply : 0u), turn.nowLow,
               turn.nowHigh, turn.pairSeq});
  if (call) BeginDirectCall(turn.sender, *record);
  return taken ? TurnTaken::Run : TurnTaken::Missing;
}

}  // namespace zemra::objhost
