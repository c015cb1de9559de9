// The image's application unit: the object, then its entry table.
#include "runtime/entry_rows.h"
#include "vector_recorder.h"

VectorRecorder vectorRecorder;

namespace {

const OEntryTableFill fillEntryTable{EntryRows(
    LifecycleRows<vectorRecorder>(),
    {{VectorRecorder::kConnectEntry, &MessageEntry<vectorRecorder, &VectorRecorder::OnConnect>},
     {VectorRecorder::kNotifyEntry, &MessageEntry<vectorRecorder, &VectorRecorder::OnNotify>}})};

}  // namespace
