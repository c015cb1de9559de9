/*
 * Looks the name up afresh on each call; a failed lookup discards any earlier address.
 */
#include "platform/object_manager_proxy.h"

#include "runtime/kernel.h"

OStatus OObjectManagerProxy::Resolve() {
  OID oid = kNoOID;
  if (FindObjectByName("OObjectManager", &oid) != 0) {
    target = OEntryAddress{};
    return StatusNoSystemObject;
  }
  target = OEntryAddress{oid, 4};
  return StatusOk;
}
