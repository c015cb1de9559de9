// Names of messages for the trace and for problem lines, decoded from the receiver, the
// selector and the type word at offset 0: the lifecycle steps, timers and end notices that
// the kernel sends, the requests of the system objects (known by the receiver's name), and
// the message types of the communication library. Anything else is "type N".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zemra::kernel {

// receiver: the name of the object the message went to. fromKernel: the kernel itself sent
// it (its selectors 0 to 3 are lifecycle steps, whatever the message holds).
std::string MessageName(std::string_view receiver, bool fromKernel, int32_t selector,
                        std::span<const uint8_t> message);

// Room for the longest name that is not a fixed one: "type 4294967295".
using MessageNameRoom = std::array<char, 16>;

// The same name without a string made for it, for the sinks that name every message: a fixed
// name, or "type N" written into room. Valid while room is and holds nothing else.
std::string_view MessageNameIn(MessageNameRoom& room, std::string_view receiver, bool fromKernel,
                               int32_t selector, std::span<const uint8_t> message);

// "initialize", "start", "stop", "destroy" for selectors 0 to 3.
const char* LifecycleStepName(int32_t selector);

}  // namespace zemra::kernel
