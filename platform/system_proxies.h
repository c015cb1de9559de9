// The image's two static system object proxies, built with the runtime's statics (object
// manager first) and destroyed in the reverse order. Neither looks anything up when built.
#pragma once

#include "platform/object_manager_proxy.h"
#include "platform/service_manager_proxy.h"

extern OObjectManagerProxy objectManagerProxy;
extern OServiceManagerProxy serviceManagerProxy;
