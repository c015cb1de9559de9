// The power manager system object ("OPowerManager"). It answers the switch request at
// selector 7 ({1031, value byte}) with {2, 0}, keeps the robot's power state and publishes
// each change to the views. Its other request selectors answer {2, StatusUnknownCommand}; a
// switch request of another type answers {2, StatusWrongMessage}.
#pragma once

#include <cstdint>

#include "platform/power_manager_proxy.h"
#include "runtime/object.h"

namespace zemra::sysobj {

inline constexpr int32_t kPowerSwitchSelector = OPowerManagerProxy::kSwitchSelector;

class PowerManager : public OObject {
 public:
  // The answer to one request, as its status; publishes a change of state.
  OStatus Switch(const void* message);
  bool PowerOn() const { return powerOn_; }

 private:
  bool powerOn_ = false;
};

extern PowerManager powerManager;

// The answer to the requests this power manager does not take: StatusUnknownCommand.
OStatus UnsupportedPowerRequest(const void* message);

}  // namespace zemra::sysobj
