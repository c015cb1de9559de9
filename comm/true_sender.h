// Who really sent the message being handled, for the handlers that check a sender named in a
// message: this object itself inside a same-object call, else what the kernel reports. When
// nobody can tell (a handler run outside any delivery), the named sender is taken as true.
#pragma once

#include "runtime/types.h"

// False when the true sender of `message` (the one being handled) is known and is not `named`.
bool NamedSenderIsTrueSender(const void* message, OID named);
