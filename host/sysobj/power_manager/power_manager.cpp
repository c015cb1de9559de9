/*
 * Compares a switch request with the stored state, so that a repeated value is answered StatusOk
 * but neither printed nor published.
 */
#include "host/sysobj/power_manager/power_manager.h"

#include <iostream>

#include "host/link/host_services.h"
#include "platform/power_manager_proxy.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

namespace zemra::sysobj {

OStatus PowerManager::Switch(const void* message) {
  auto request = LoadLayout<OPowerSwitchRequest>(message);
  if (request.type != kPowerSwitchType) return StatusWrongMessage;
  // Any nonzero byte means on: 7 after 0 is a change, 7 after 1 is not.
  bool on = request.value != 0;
  if (on != powerOn_) {
    powerOn_ = on;
    std::cout << "power " << (on ? "on" : "off") << std::endl;
    if (const ZemraHostServices* services = HostServices()) services->PublishPower(on ? 1 : 0);
  }
  return StatusOk;
}

OStatus UnsupportedPowerRequest(const void*) {
  return StatusUnknownCommand;
}

}  // namespace zemra::sysobj
