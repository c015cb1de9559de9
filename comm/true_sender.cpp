/*
 * Looks the sender up by one of two routes; a lookup that fails counts as a match.
 */
#include "comm/true_sender.h"

#include "comm/self_call.h"
#include "runtime/kernel.h"

bool NamedSenderIsTrueSender(const void* message, OID named) {
  OID sender = kNoOID;
  int32_t result = IsSelfCallMessage(message) ? GetOwnOID(&sender) : GetMessageSender(&sender);
  if (result != 0) return true;
  return sender == named;
}
