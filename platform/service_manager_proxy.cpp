/*
 * Turns each service manager operation into one fixed-layout message and a synchronous Call. The
 * public methods fill in their request and pass it to Request, which looks the OID up if it is
 * missing, sends the message and returns the status from the reply.
 */
#include "platform/service_manager_proxy.h"

#include <cstring>

#include "platform/system_log.h"
#include "runtime/kernel.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"

OStatus OServiceManagerProxy::Resolve() {
  if (FindObjectByName("OServiceManager", &oid) != 0) {
    // Request takes any other value as found, so a failed lookup must not leave one behind.
    oid = kNoOID;
    return StatusNoSystemObject;
  }
  return StatusOk;
}

OStatus OServiceManagerProxy::Request(const char* method, int32_t selector, const void* request,
                                      uint32_t size) {
  if (oid == kNoOID) {
    OStatus status = Resolve();
    if (status != StatusOk) return status;
  }
  OStatusReply reply;
  int32_t result = Call(oid, selector, request, size, &reply, sizeof reply);
  if (result != 0) {
    SystemLog(1, "%s : %s %d", method, "Call() error", result);
    return StatusFailed;
  }
  return reply.status;
}

OStatus OServiceManagerProxy::RegisterServiceEntry(const OEntryAddress& entry, const char* name) {
  // strnlen stops at 128, so that result means no terminator within the field: 127 characters
  // pass, 128 do not. The strcpy below relies on this.
  if (name == nullptr || strnlen(name, kNameFieldBytes) == kNameFieldBytes) {
    return StatusInvalidArgument;
  }
  ORegisterServiceEntryRequest request{kRegisterServiceEntryType, entry.oid, entry.selector, {}};
  std::strcpy(request.name, name);
  return Request("OServiceManagerProxy::RegisterServiceEntry()", kRegisterSelector, &request,
                 sizeof request);
}

OStatus OServiceManagerProxy::CleanUpServiceEntriesOf(OID owner) {
  OCleanUpServiceEntriesRequest request{kCleanUpServiceEntriesType, owner};
  return Request("OServiceManagerProxy::CleanUpServiceEntriesOf()", kCleanUpSelector, &request,
                 sizeof request);
}

OStatus OServiceManagerProxy::Connect() {
  uint8_t request[4];
  // The array starts uninitialised; this one word fills its four bytes.
  WriteWord(request, 0, 0);
  return Request("OServiceManagerProxy::Connect()", kConnectSelector, request, sizeof request);
}

OStatus OServiceManagerProxy::Disconnect() {
  uint8_t request[4];
  WriteWord(request, 0, 0);
  return Request("OServiceManagerProxy::Disconnect()", kDisconnectSelector, request,
                 sizeof request);
}
