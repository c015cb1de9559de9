// Names of messages for the trace and for problem lines, decoded from the selector and the
// type word at offset 0: the lifecycle steps the kernel sends, timers, and the message types
// of the communication library. Anything else is "type N".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zemra::kernel {

// fromKernel: the kernel itself sent it (lifecycle messages carry no type word of interest).
std::string MessageName(bool fromKernel, int32_t selector, std::span<const uint8_t> message);

// "initialize", "start", "stop", "destroy" for selectors 0 to 3.
const char* LifecycleStepName(int32_t selector);

}  // namespace zemra::kernel
