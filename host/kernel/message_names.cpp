#include "host/kernel/message_names.h"

#include "host/objhost/host_services.h"
#include "runtime/wire.h"

namespace zemra::kernel {

const char* LifecycleStepName(int32_t selector) {
  switch (selector) {
    case 0:
      return "initialize";
    case 1:
      return "start";
    case 2:
      return "stop";
    case 3:
      return "destroy";
    default:
      return "lifecycle";
  }
}

std::string MessageName(bool fromKernel, int32_t selector, std::span<const uint8_t> message) {
  uint32_t type = message.size() >= 4 ? ReadWord(message.data(), 0) : 0;
  if (fromKernel && type == kTimerMessageType) return "Timer";
  if (fromKernel && selector >= 0 && selector <= 3) {
    std::string step = LifecycleStepName(selector);
    step[0] = static_cast<char>(step[0] - 'a' + 'A');
    return step;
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
    default:
      return "type " + std::to_string(type);
  }
}

}  // namespace zemra::kernel
