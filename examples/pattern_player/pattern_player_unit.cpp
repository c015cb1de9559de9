// The image's application unit: the object, then its entry table (the lifecycle rows 0 to 3,
// the subject's two entries, and the end row that EntryRows adds).
#include "pattern_player.h"
#include "runtime/entry_rows.h"

PatternPlayer patternPlayer;

namespace {

const OEntryTableFill fillEntryTable{EntryRows(
    LifecycleRows<patternPlayer>(),
    {{PatternPlayer::kControlEntry, &MessageEntry<patternPlayer, &PatternPlayer::OnControl>},
     {PatternPlayer::kReadyEntry, &MessageEntry<patternPlayer, &PatternPlayer::OnReady>}})};

}  // namespace
