/*
 * Fills the whole entry table from one name lookup and sends the switch request through one of its
 * entries, looking the object up when that entry is still empty.
 */
#include "platform/power_manager_proxy.h"

#include "runtime/kernel.h"
#include "runtime/status_reply.h"

OStatus OPowerManagerProxy::Resolve() {
  OID oid = kNoOID;
  if (FindObjectByName("OPowerManager", &oid) != 0) {
    for (OEntryAddress& entry : entryAddresses) entry = OEntryAddress{};
    return StatusUnavailable;
  }
  for (int i = 0; i < kEntryCount; ++i) entryAddresses[i] = OEntryAddress{oid, kSelectors[i]};
  return StatusOk;
}

OStatus OPowerManagerProxy::SetPowerSwitch(uint8_t value) {
  // A failed lookup leaves the entry empty, so the next request tries again. A found address is
  // kept, even if a later Call fails.
  if (entryAddresses[kSwitchEntry].oid == kNoOID) {
    if (OStatus status = Resolve(); status != StatusOk) return status;
  }
  // The empty braces zero the padding, so bytes 5 to 7 go out as 0.
  OPowerSwitchRequest request{kPowerSwitchType, value, {}};
  OStatusReply reply;
  const OEntryAddress& entry = entryAddresses[kSwitchEntry];
  if (Call(entry.oid, entry.selector, &request, sizeof request, &reply, sizeof reply) != 0) {
    return StatusFailed;
  }
  return reply.status;
}

OPowerManagerProxy& PowerManagerProxy() {
  static OPowerManagerProxy proxy;
  return proxy;
}

namespace ZEMRA {

OStatus SetPowerSwitch(uint32_t value) {
  return PowerManagerProxy().SetPowerSwitch(static_cast<uint8_t>(value));
}

}  // namespace ZEMRA
