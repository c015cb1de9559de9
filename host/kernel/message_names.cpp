// The system objects' requests are named before the communication library's types, since a
// type word means something else at each receiver (12 is a log message to the logger and a
// control message to anyone else).
#include "host/kernel/message_names.h"

#include <charconv>

#include "host/link/host_services.h"
#include "runtime/lifecycle_event.h"
#include "runtime/wire.h"

namespace zemra::kernel {

namespace {

// A request of a system object, or null. type is 0 for a message shorter than a word. The
// file system's request selectors start at 1, so only others' messages there are requests.
const char* SystemRequestName(std::string_view receiver, bool fromKernel, int32_t selector,
                              uint32_t type) {
  if (receiver == "OServiceManager") {
    if (selector == 4 && type == 9) return "RegisterServiceEntry";
    if (selector == 5 && type == 4) return "CleanUpServiceEntriesOf";
    if (selector == 6) return "Connect";
    if (selector == 7) return "Disconnect";
  } else if (receiver == "OVirtualRobot") {
    if (selector == 4 && type == 1024) return "OpenPrimitive";
  } else if (receiver == "OPowerManager") {
    if (type == 1031) return "SetPowerSwitch";
  } else if (receiver == "OSystemLogger") {
    if (type == 12) return "LogMessage";
  } else if (receiver == "FileSystemManager" && !fromKernel) {
    static const char* const kFileRequests[] = {"FsOpen",  "FsClose", "FsRead",
                                                "FsWrite", "FsStat",  "FsSeek"};
    if (selector >= 1 && selector <= 6) return kFileRequests[selector - 1];
  }
  return nullptr;
}

}  // namespace

const char* LifecycleStepName(int32_t selector) {
  switch (selector) {
    case kInitializeSelector:
      return "initialize";
    case kStartSelector:
      return "start";
    case kStopSelector:
      return "stop";
    case kDestroySelector:
      return "destroy";
    default:
      return "lifecycle";
  }
}

std::string_view MessageNameIn(MessageNameRoom& room, std::string_view receiver, bool fromKernel,
                               int32_t selector, std::span<const uint8_t> message) {
  static const char* const kSteps[] = {"Initialize", "Start", "Stop", "Destroy"};
  static_assert(kStartSelector == kInitializeSelector + 1 &&
                kStopSelector == kInitializeSelector + 2 &&
                kDestroySelector == kInitializeSelector + 3);
  uint32_t type = message.size() >= 4 ? ReadWord(message.data(), 0) : 0;
  if (fromKernel && type == kTimerMessageType) return "Timer";
  if (fromKernel && type == kObjectEndedMessageType) return "ObjectEnded";
  if (fromKernel && selector >= kInitializeSelector && selector <= kDestroySelector) {
    return kSteps[selector - kInitializeSelector];
  }
  if (const char* request = SystemRequestName(receiver, fromKernel, selector, type)) {
    return request;
  }
  if (message.size() < 4) return "empty";
  switch (type) {
    case 2:
      return "MsgStatusReply";
    case 6:
      return "MsgConnect";
    case 12:
      return "MsgControl";
    case 13:
      return "MsgControlReply";
    case 14:
      return "MsgReadyV10";
    case 15:
      return "MsgNotifyV10";
    case 256:
      return "MsgControlV21";
    case 258:
      return "MsgReadyV21";
    case 261:
      return "MsgReady";
    case 262:
      return "MsgNotify";
    default: {
      constexpr std::string_view kType = "type ";
      kType.copy(room.data(), kType.size());
      char* end = std::to_chars(room.data() + kType.size(), room.data() + room.size(), type).ptr;
      return std::string_view(room.data(), end - room.data());
    }
  }
}

std::string MessageName(std::string_view receiver, bool fromKernel, int32_t selector,
                        std::span<const uint8_t> message) {
  MessageNameRoom room;
  return std::string(MessageNameIn(room, receiver, fromKernel, selector, message));
}

}  // namespace zemra::kernel
