// This host's part in the count of direct records over all hosts (host/link/busy_page.h),
// in the order that ends_page.h writes down. Until the kernel hands the page over, nothing is
// counted, and a host that runs out of direct records wakes a watching kernel itself.
#pragma once

#include <cstdint>

namespace zemra::objhost {

// A BusyPage frame's memory file (closed by the caller).
void TakeBusyPage(int fd);
bool HasBusyPage();

// Sender: before a record is published, and when a counted record was not published after
// all (then true when the kernel is to be woken, as for RecordsFinished).
void CountRecord();
bool UncountRecord();
// Receiver: the entries of `records` records have ended, before the host lowers its held count
// by as many. True when the kernel is to be woken, once held is lowered: these were the last
// unfinished records, and the kernel watches.
bool RecordsFinished(uint32_t records);

// The step token (ends_page.h): whether it is up, and taking it (true for its one taker).
// Without the page a host never has it.
bool StepTokenUp();
bool TakeStepToken();

}  // namespace zemra::objhost
