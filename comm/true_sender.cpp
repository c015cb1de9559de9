#include "comm/true_sender.h"

#include "comm/self_call.h"
#include "runtime/kernel.h"

bool NamedSenderIsTrueSender(OID named) {
  OID sender = kNoOID;
  int32_t result = InsideSelfCall() ? GetOwnOID(&sender) : GetMessageSender(&sender);
  if (result != 0) return true;
  return sender == named;
}
