// Who sent the message a system object is handling, as the kernel knows it. System objects
// trust this, never a sender named inside a message.
#pragma once

#include "runtime/kernel.h"
#include "runtime/types.h"

namespace zemra::sysobj {

// The true sender, or kNoOID when no message is being handled.
inline OID MessageSender() {
  OID sender = kNoOID;
  if (GetMessageSender(&sender) != 0) return kNoOID;
  return sender;
}

}  // namespace zemra::sysobj
