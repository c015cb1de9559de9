// A record's turn in the object host.
#include "host/objhost/direct_turns.h"

#include "host/objhost/direct_road.h"
#include "host/objhost/link_table.h"

namespace zemra::objhost {

TurnTaken TakeTurn(const link::TurnWords& turn, link::DirectRecord* record) {
  const bool taken = TakeNumbered(turn.sender, turn.pairSeq, record);
  if ((turn.flags & link::kTurnSkip) != 0) return TurnTaken::Skipped;
  // The clock stands for the whole entry, as under a Deliver in virtual time.
  TakeDeliver({taken ? record->selector : 0, turn.sender, link::kDeliverClockStands, turn.nowLow,
               turn.nowHigh, turn.pairSeq});
  return taken ? TurnTaken::Run : TurnTaken::Missing;
}

}  // namespace zemra::objhost
