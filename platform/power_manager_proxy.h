// OPowerManagerProxy: the client of "OPowerManager". It knows 25 entries of the power manager,
// one per kind of request; only entry 3 (selector 7, the switch request) is used. The one
// instance is PowerManagerProxy(), made on first use and destroyed at program exit. Not
// found: StatusUnavailable, nothing sent, and every entry reads -1. This proxy never logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system_object_proxy.h"
#include "runtime/entry_address.h"

inline constexpr int32_t kPowerSwitchType = 1031;

// To entry 3, 8 bytes: type 1031, the switch value in byte 4, bytes 5-7 padding.
struct OPowerSwitchRequest {
  int32_t type;
  uint8_t value;
  uint8_t padding[3];
};
static_assert(sizeof(OPowerSwitchRequest) == 8);
static_assert(offsetof(OPowerSwitchRequest, type) == 0);
static_assert(offsetof(OPowerSwitchRequest, value) == 4);

class OPowerManagerProxy : public OSystemObjectProxy {
 public:
  static constexpr int kEntryCount = 25;
  static constexpr int kSwitchEntry = 3;
  // The power manager's selector behind each entry.
  static constexpr int32_t kSelectors[kEntryCount] = {
      4, 5, 6, 7, 8, 9, 30, 10, 11, 12, 13, 14, 31, 15, 20, 21, 16, 17, 22, 23, 18, 19, 24, 25, 34};
  static constexpr int32_t kSwitchSelector = kSelectors[kSwitchEntry];

  OStatus Resolve() override;
  OStatus SetPowerSwitch(uint8_t value);

  const OEntryAddress& Entry(int i) const { return entryAddresses[i]; }

 private:
  OEntryAddress entryAddresses[kEntryCount];
};

OPowerManagerProxy& PowerManagerProxy();

namespace ZEMRA {

// Sends the switch value (cut to 8 bits) to the power manager; its status, or StatusFailed
// when the Call fails, or StatusUnavailable when it is not found.
OStatus SetPowerSwitch(uint32_t value);

}  // namespace ZEMRA
