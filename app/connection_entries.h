// The four connection entries of the blinker's image (selectors 4 to 7). They carry control
// and ready messages to lampPulser's subject, connect and notify messages to its observer,
// and each ready message on to lampPulser.OnReady. Each ends the message with ExitEntry,
// except a control message from this very object (a same-object call), which returns to its
// invoker.
#pragma once

void SubjectControlEntry(const void* message);
void SubjectReadyEntry(const void* message);
void ObserverConnectEntry(const void* message);
void ObserverNotifyEntry(const void* message);
