// Same-object calls: how an object runs one of its own entry functions in-process and collects
// the answer, where a kernel message would have to wait for the object to finish the message
// that caused it. The caller's SendToSelf runs the entry; the handler answers with ReplyToSelf
// instead of the kernel's Reply; the caller picks the answer up with ReceiveFromSelf or gives
// up with CancelSelfCall. Calls nest; ReplyToSelf always answers the innermost waiting call.
// Nothing here prints; every failure is the returned status. Single thread of control only.
#pragma once

#include <cstdint>
#include <list>

#include "runtime/status.h"
#include "runtime/types.h"

enum SelfCallState : int32_t {
  SelfCallPending = 0,
  SelfCallReplied = 1,
  SelfCallAbandoned = 2,
  SelfCallNoMemory = 3,
};

struct SelfCallRecord {
  uint8_t* replyData = nullptr;  // heap copy of the answer, owned by the record
  uint32_t replySize = 0;
  SelfCallState state = SelfCallPending;
};

// Waiting calls at the back in the order they were started (innermost last); answered calls
// at the front until they are picked up. Built and torn down with the image's statics.
extern std::list<SelfCallRecord*> selfCalls;

// Runs the entry function of `selector` with `message` (null when size is 0). An entry that
// ends the message with ExitEntry instead of returning never comes back here; its record is
// released then (and every call it ran inside). On success the entry answered and *record names the
// answer. 5 for a null record, 16 when the table holds no such entry, 19 when the entry returned
// without answering (then *record is null).
OStatus SendToSelf(int32_t selector, const void* message, uint32_t size, SelfCallRecord** record);
// In place of the kernel's Reply inside an entry reached through SendToSelf.
OStatus ReplyToSelf(const void* reply, uint32_t size);
// Copies the answer out and releases the record; 24 keeps the record for a larger buffer.
OStatus ReceiveFromSelf(SelfCallRecord* record, void* buffer, uint32_t size,
                        uint32_t* replySizeOut);
OStatus CancelSelfCall(SelfCallRecord* record);
OStatus CallSelf(int32_t selector, const void* message, uint32_t size, void* buffer,
                 uint32_t bufferSize);

// True when `message` is one that SendToSelf is running an entry function with: it then comes
// from this very object, whatever the kernel says about the message that caused it. Keyed by
// the message rather than by a depth, so that an entry that ends its message with ExitEntry
// inside a same-object call cannot leave later messages taken for this object's own.
bool IsSelfCallMessage(const void* message);
